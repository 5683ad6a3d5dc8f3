// The USB modem port driver: one QcUsbDevice per attached module, one
// UsbSerialPort per serial function (QCC control, VDU data, QCN requests),
// and the driver-wide tables that find them again.
#pragma once

#include <atomic>

#include <windows.h>
#include <serial.h>
#include <usbdi.h>

#include "comm_event_list.h"
#include "idle_suspend.h"
#include "ring_buffer.h"
#include "usb_pipe.h"

constexpr DWORD kQcDeviceSignature = 0x51434452u;  // "QCDR", stored as the bytes "RDCQ"
constexpr DWORD kMaxPorts = 32;
constexpr DWORD kInterfaceSlots = 4;
constexpr DWORD kOpenSlots = 4;
constexpr BYTE kNoInterface = 255;
constexpr DWORD kBindWaitMs = 2000;
constexpr DWORD kRequestWaitMs = 2000;
constexpr DWORD kPortsCloseWaitMs = 5000;
constexpr DWORD kDetachWaitMs = 10000;
constexpr USHORT kModemVendor = 0x0681;

enum PortType : DWORD { kPortQcc = 0, kPortVdu = 1, kPortQcn = 2 };

#define QC_CLIENT_KEY u"Drivers\\USB\\ClientDrivers\\Brannick\\QCModules"
#define QC_DRIVER_ID u"QCModules"
#define QC_DETACH_EVENT u"BrannickQcUsbDetachEvent"

class UsbSerialPort;

struct QcUsbDevicePart {
    UsbSerialPort* ports[kMaxPorts];
    CRITICAL_SECTION portsLock;
    CRITICAL_SECTION lock;  // recursive: a port's Init binds under the attach thread's hold
    std::atomic<bool> active;
    USB_HANDLE usb;
    LPCUSB_FUNCS funcs;
    HANDLE drivers[kMaxPorts];  // activated port drivers, 0 = free
    UsbPipe defaultPipe;
    HANDLE bindDone;    // manual reset
    HANDLE noPortOpen;  // manual reset, set while no port is open
    USB_ENDPOINT_DESCRIPTOR qcnInterrupt;  // the interface at index 1's interrupt IN endpoint
    bool hasQcnInterrupt;
    const USB_INTERFACE* bindingInterface;
    UsbSerialPort* bindingPort;
    BYTE currentInterface;
    BYTE acmCapabilities;
    BYTE interface1Number;
    LONG openPorts;
    IdleSuspend idle;
    HANDLE detachEvent;
    LONG references;  // the attach's own and one per port constructed on it
};

struct QcUsbDevice {
    DWORD signature;
    QcUsbDevicePart part;
};

// A QCN read or write: the buffer handed to Read or Write (length 4).
struct QcnRequest {
    BYTE* data;
    DWORD length;
    LONG result;  // octets moved, or -1
    HANDLE event; // set when the result is there
};

// Driver-wide state.
struct QcDriver {
    CRITICAL_SECTION attachLock;
    CRITICAL_SECTION portLock;
    CRITICAL_SECTION refLock;
    struct InterfaceEntry {
        BYTE number;
        UsbSerialPort* port;
    } interfaces[kInterfaceSlots];
    UsbSerialPort* openTable[kOpenSlots];
    QcUsbDevicePart* mostRecent;
    QcUsbDevice* live[16];  // devices not yet freed, for LookupDeviceByClientInfo
    bool loaded;
};
QcDriver& Driver();

// Attach side (usb_attach.cpp).
BOOL QcDllEntry(HINSTANCE, DWORD reason, LPVOID);
BOOL QcUSBInstallDriver(LPCWSTR driverLibFile);
BOOL QcUSBUnInstallDriver();
BOOL QcUSBDeviceAttach(USB_HANDLE usb, LPCUSB_FUNCS funcs, LPCUSB_INTERFACE itf, LPCWSTR id, LPBOOL accept,
                       LPCUSB_DRIVER_SETTINGS settings, DWORD reserved);
BOOL QcDeviceNotify(LPVOID context, DWORD code, LPDWORD, LPDWORD);
QcUsbDevicePart* LookupDeviceByClientInfo(LPCWSTR activeKey);
BOOL BindPortInterface(QcUsbDevicePart* device, UsbSerialPort* port);
// The ACM capabilities byte of an interface: the fourth octet of its first
// class-specific descriptor of type 0x24 and subtype 0x02, 0 when none. The
// walk ends at a descriptor shorter than 2 octets or running past the bytes.
BYTE AcmCapabilities(const USB_INTERFACE& itf);
void ReleaseDevice(QcUsbDevicePart* device);
void HoldDevice(QcUsbDevicePart* device);
void RegisterInterface(BYTE number, UsbSerialPort* port);
UsbSerialPort* LookupInterface(BYTE number);
void RemoveInterface(UsbSerialPort* port);
void AddDevicePort(QcUsbDevicePart* device, UsbSerialPort* port);
void RemoveDevicePort(QcUsbDevicePart* device, UsbSerialPort* port);

class UsbSerialPort {
public:
    // Builds the pipes, rings and events, sets the defaults and binds.
    BOOL Construct(DWORD type, QcUsbDevicePart* device);
    void Destruct();

    BOOL Open();
    BOOL Close(bool force);
    DWORD Read(BYTE* buffer, DWORD length);
    DWORD Write(const BYTE* buffer, DWORD length);
    BOOL IoControl(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* returned);

    // Open, device active, not stopping.
    bool Usable();
    // Teardown of the device: stop, cancel the pipes, fail what waits.
    void MakeUnusable();
    // A notification for this port (status thread of a VDU port).
    void TakeNotification(const BYTE* n, DWORD length);

    // Set by the binding.
    DWORD type_ = kPortVdu;
    QcUsbDevicePart* device_ = nullptr;
    UsbPipe* classPipe_ = nullptr;
    UsbPipe bulkOut_, bulkIn_, interrupt_;
    BYTE interfaceNumber_ = kNoInterface;
    BYTE acmCapabilities_ = 0;
    bool bound_ = false;
    HANDLE driverHandle_ = nullptr;

private:
    friend BOOL BindPortInterface(QcUsbDevicePart*, UsbSerialPort*);
    static DWORD ReaderThread(LPVOID self);
    static DWORD WriterThread(LPVOID self);
    static DWORD StatusThread(LPVOID self);
    void ReaderVdu();
    void ReaderQcn();
    void WriterVdu();
    void WriterQcn();
    void StopThreads();
    void RaiseCommEvent(DWORD events);
    void ReleaseCommWaiters();
    void CompleteQueuedRequests(RingBuffer& ring);
    BOOL SendLineState();
    bool FailUnusable();
    // The control codes' steps (port_ioctl.cpp), one a group of codes.
    struct IoArgs {
        const BYTE* in;
        DWORD inSize;
        BYTE* out;
        DWORD outSize;
        DWORD* returned;
        bool NeedIn(DWORD size) const;
        bool NeedOut(DWORD size) const;
    };
    BOOL IoBreak(DWORD code, const IoArgs& a);
    BOOL IoLine(DWORD code, const IoArgs& a);
    BOOL IoWaitMask(DWORD code, const IoArgs& a);
    BOOL IoCommStatus(DWORD code, const IoArgs& a);
    BOOL IoModemStatus(DWORD code, const IoArgs& a);
    BOOL IoProperties(DWORD code, const IoArgs& a);
    BOOL IoTimeouts(DWORD code, const IoArgs& a);
    BOOL IoPurge(DWORD code, const IoArgs& a);
    BOOL IoQueueSize(DWORD code, const IoArgs& a);
    BOOL IoDcb(DWORD code, const IoArgs& a);
    DWORD ReadQcc(BYTE* buffer, DWORD length);
    DWORD WriteQcc(const BYTE* buffer, DWORD length);
    DWORD QueueQcn(BYTE* buffer, DWORD length, bool read);

    CRITICAL_SECTION lock_{};
    bool constructed_ = false;
    std::atomic<LONG> openCount_{0};
    DCB dcb_{};
    COMMTIMEOUTS timeouts_{};
    HANDLE reader_ = nullptr, writer_ = nullptr, status_ = nullptr;
    HANDLE stop_ = nullptr, rxSpace_ = nullptr, rxData_ = nullptr, txData_ = nullptr, txSpace_ = nullptr;
    HANDLE response_ = nullptr;
    RingBuffer rx_, tx_;
    CommEventList commEvents_{CommEventVariant::UsbPort};
    bool stateSeen_ = false;
    bool ring_ = false, cts_ = true, dsr_ = false, dcd_ = false;
    bool rts_ = false, dtr_ = false;
};
