// The virtual COM port "VCAn:": one DLCI of the multiplexer as a serial port.
// Its first open acquires the engine from the multiplexer device and opens
// the DLCI; its last close closes the DLCI and releases the engine.
#pragma once

#include <serial.h>
#include <windows.h>

#include "comm_event_list.h"
#include "mux_engine.h"

class CMuxChannel {
public:
    CMuxChannel();
    ~CMuxChannel();
    CMuxChannel(const CMuxChannel&) = delete;
    CMuxChannel& operator=(const CMuxChannel&) = delete;

    bool Ready() const;
    BOOL Open();
    BOOL Close(BOOL force);
    DWORD Read(BYTE* buffer, DWORD count);
    DWORD Write(const BYTE* data, DWORD length);
    BOOL IoControl(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);

    // The engine's channel callbacks (engine thread, engine lock held).
    void OnOpenedOrClosed(DWORD status);
    void OnTxRoom();
    DWORD OnReceive(const BYTE* data, DWORD length);
    void OnSignals(MuxEngineContext* e, DWORD word);
    void OnResetClosed();
    // Ends and joins a running escape thread; under the port lock.
    void StopEscapeThread();

    CRITICAL_SECTION portLock, dcbLock, readLock, signalLock;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    WCHAR muxName[16] = {};
    HANDLE closedEvent = nullptr;
    HANDLE resultEvent = nullptr;
    HANDLE readDataEvent = nullptr;
    HANDLE writeRoomEvent = nullptr;
    HANDLE escapeCancelEvent = nullptr;
    HANDLE escapeThread = nullptr;
    MuxEngineContext* engine = nullptr;
    DWORD openCount = 0;
    DWORD m_dwDlci = 0xFFFFFFFFu;
    DWORD openResult = 0;
    DWORD escapeStart = 0;
    DWORD escapeCount = 0;
    struct PendingRead {
        BYTE* buffer;  // null: no read pending
        DWORD count;
        DWORD delivered;
        DWORD leftOver;  // octets the engine kept at the last delivery
        DWORD permissions;
    } read{};
    DWORD signals = 0;
    CommEventList events{CommEventVariant::VirtualPort};
    // One read at a time: the pending read is a single slot.
    CRITICAL_SECTION readerLock;

private:
    bool Usable();  // open and not closed by the engine; under the port lock
    bool OpenDlci();
    bool CloseDlci();
    void CountEscapeChars(const BYTE* data, DWORD length);
    static DWORD EscapeDetectThread(LPVOID self);
    BOOL SendLines(DWORD word);  // MuxSetV24Signals, outside the DCB and signal locks
    BOOL SetDcb(const DCB& value);
    BOOL SetLine(DWORD bit, bool on, DWORD control);
    // The control codes' steps (virtual_port_ioctl.cpp), one a group of codes.
    struct IoArgs {
        PBYTE in;
        DWORD inSize;
        PBYTE out;
        DWORD outSize;
        PDWORD returned;
    };
    BOOL IoDcb(DWORD code, const IoArgs& a);
    BOOL IoTimeouts(DWORD code, const IoArgs& a);
    BOOL IoGetWaitMask(DWORD code, const IoArgs& a);
    BOOL IoProperties(DWORD code, const IoArgs& a);
    BOOL IoLine(DWORD code, const IoArgs& a);
    BOOL IoSetWaitMask(DWORD code, const IoArgs& a);
    BOOL IoWaitOnMask(DWORD code, const IoArgs& a);
    BOOL IoCommStatus(DWORD code, const IoArgs& a);
    BOOL IoModemStatus(DWORD code, const IoArgs& a);
    BOOL IoPurge(DWORD code, const IoArgs& a);
    bool UsableNow();  // Usable() under the port lock
};

extern "C" {
DWORD_PTR VCA_Init(LPCWSTR activeKey, LPCVOID);
BOOL VCA_Deinit(DWORD_PTR context);
DWORD_PTR VCA_Open(DWORD_PTR context, DWORD access, DWORD share);
BOOL VCA_Close(DWORD_PTR open);
DWORD VCA_Read(DWORD_PTR open, LPVOID buffer, DWORD bytes);
DWORD VCA_Write(DWORD_PTR open, LPCVOID buffer, DWORD bytes);
DWORD VCA_Seek(DWORD_PTR open, LONG distance, DWORD method);
void VCA_PowerUp(DWORD_PTR context);
void VCA_PowerDown(DWORD_PTR context);
BOOL VCA_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);
}
