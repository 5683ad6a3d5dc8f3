// The multiplexer device "MPXn:": its context, the reservation that keeps
// the parent port quiet while suspended, and the stream entry points.
#pragma once

#include <windows.h>

#include "mux_engine.h"

// Kind of the 32-bit token IOCTL_MUX_ACQUIRE hands out for the engine.
constexpr DWORD kMuxEngineToken = 0x4D555845u;

#define IOCTL_MUX_ACQUIRE 0x08170004u
#define IOCTL_MUX_RELEASE 0x08170008u
#define IOCTL_MUX_FORCE_OFF 0x0817000Cu
#define IOCTL_REGISTER_POWER_RELATIONSHIP 0x00321018u

class CReservation {
public:
    CReservation();
    ~CReservation();
    bool Ready() const { return m_allowed != nullptr && m_unreserved != nullptr; }
    // Waits while reservations are barred; false (nothing taken) when `stop`
    // is set first: a stopping multiplexer waits for no resume.
    bool Reserve(HANDLE stop = nullptr);
    void Release();
    void Block();
    void Unblock();
    BOOL WaitForUnreserved(DWORD timeoutMs);

private:
    CRITICAL_SECTION m_lock;
    DWORD m_count = 0;
    HANDLE m_allowed = nullptr;
    HANDLE m_unreserved = nullptr;
};

struct CBasePort {
    CReservation reservation;
    CRITICAL_SECTION deviceLock;
    CRITICAL_SECTION engineLock;
    DWORD powerState = 0;
    DWORD users = 0;
    DWORD channels = 0;
    DWORD m_dwTxQueueSize = 0;
    WCHAR registryPath[261] = {};
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE receiveThread = nullptr, drainThread = nullptr, resyncThread = nullptr, workThread = nullptr;
    HANDLE stopEvent = nullptr;
    HANDLE resultEvent = nullptr;
    HANDLE workSemaphore = nullptr;
    MuxEngineContext* engine = nullptr;
    DWORD engineToken = 0;
    DWORD usableChannels = 0;
    DWORD engineChannels = 0;
    DWORD switchOffTime = 0;
    DWORD startResult = 0;
    DWORD drainThreshold = 0;
    DWORD rtsFlow = 1;
    DWORD forcedOff = 0;
    DWORD initialised = 0;
    DWORD suspended = 0;

    BOOL SetPowerState(DWORD state);
    BOOL Suspend();
    BOOL Resume();
    static DWORD MuxDevSendData(MuxEngineContext* engine, void* user, const BYTE* data, DWORD length);
    static DWORD MuxDevGetFreeTxBytes(MuxEngineContext* engine, void* user);
    static void MuxDevSetQueueSizes(MuxEngineContext* engine, void* user, DWORD rxSize, DWORD txSize);
};

// Settings of the device's key, read at each use.
bool ReadDword(LPCWSTR path, LPCWSTR name, DWORD* value);
bool ReadString(LPCWSTR path, LPCWSTR name, WCHAR* out, DWORD chars);

// The AT dialogue (at_commands.cpp).
bool ModuleAlive(CBasePort* p);
BOOL SendAtCommand(CBasePort* p, const char* text, DWORD timeoutMs, DWORD repetitions, char* answer,
                   DWORD answerSize);
BOOL RunInitCommands(CBasePort* p, DWORD baud);
BOOL RunDeinitCommands(CBasePort* p);
BOOL SwitchOffModule(CBasePort* p);
void ChanplexPrint(const char* format, ...);

extern "C" {
DWORD_PTR MPX_Init(LPCWSTR activeKey, LPCVOID);
BOOL MPX_Deinit(DWORD_PTR context);
DWORD_PTR MPX_Open(DWORD_PTR context, DWORD access, DWORD share);
BOOL MPX_Close(DWORD_PTR open);
DWORD MPX_Read(DWORD_PTR open, LPVOID buffer, DWORD bytes);
DWORD MPX_Write(DWORD_PTR open, LPCVOID buffer, DWORD bytes);
DWORD MPX_Seek(DWORD_PTR open, LONG distance, DWORD method);
void MPX_PowerUp(DWORD_PTR context);
void MPX_PowerDown(DWORD_PTR context);
BOOL MPX_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);
}
