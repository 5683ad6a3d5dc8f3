// The USB client side: install, attach, the interface walk, port activation
// and binding, and the teardown at detach.
#include <cstddef>
#include <cstring>
#include <new>

#include <systoken.h>

#include "cdc_acm_regs.h"
#include "qc_driver.h"

// Installs the USB client and turns each accepted modem into a reference-counted device record,
// with an activated port driver per usable interface plus a QCC port. QcUSBDeviceAttach builds the
// record and walks the interfaces; each activation leads to BindPortInterface, which opens the
// port's pipes and sets bindDone for the waiting walk. The one QcDriver object carries the live
// records, the interface table and the locks: attachLock serialises attach and detach, refLock
// guards the counts and the live list. QcDllEntry has to set these up first. Teardown undoes an
// attach, and the last reference frees the record.
QcDriver& Driver() {
    static QcDriver driver;
    return driver;
}

namespace {

bool ProductTaken(USHORT product) {
    for (USHORT taken : cdc::kModemProducts)
        if (product == taken) return true;
    return false;
}

// Matches on the vendor alone: USB_NO_INFO leaves a field out of the match, so AttachModemDevice
// has to check the product itself. Install and uninstall both take their settings from here, which
// keeps the two entries equal.
USB_DRIVER_SETTINGS ClientSettings() {
    USB_DRIVER_SETTINGS s;
    s.dwCount = sizeof s;
    s.dwVendorId = kModemVendor;
    s.dwProductId = s.dwReleaseNumber = USB_NO_INFO;
    s.dwDeviceClass = s.dwDeviceSubClass = s.dwDeviceProtocol = USB_NO_INFO;
    s.dwInterfaceClass = s.dwInterfaceSubClass = s.dwInterfaceProtocol = USB_NO_INFO;
    return s;
}

// Fills the first empty live slot or clears the one that holds the record.
// LookupDeviceByClientInfo and QcDeviceNotify compare a pointer with this list before they read
// through it.
void Track(QcUsbDevice* d, bool add) {
    QcDriver& g = Driver();
    EnterCriticalSection(&g.refLock);
    for (QcUsbDevice*& slot : g.live) {
        if (add && slot == nullptr) {
            slot = d;
            break;
        }
        if (!add && slot == d) {
            slot = nullptr;
            break;
        }
    }
    LeaveCriticalSection(&g.refLock);
}

// A new device record; 0 when one of its objects cannot be made.
QcUsbDevice* NewDevice() {
    void* memory = LocalAlloc(LPTR, sizeof(QcUsbDevice));
    if (memory == nullptr) return nullptr;
    auto* d = new (memory) QcUsbDevice();
    d->signature = kQcDeviceSignature;
    QcUsbDevicePart& p = d->part;
    InitializeCriticalSection(&p.portsLock);
    InitializeCriticalSection(&p.lock);
    p.currentInterface = kNoInterface;
    p.interface1Number = kNoInterface;
    // This first reference belongs to the attach: QcUSBDeviceAttach drops it on failure,
    // QcDeviceNotify at detach. Each port adds its own.
    p.references = 1;
    p.bindDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    p.noPortOpen = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // Creating a named event opens the existing object if there is one, so records alive at the
    // same time share it. That is how a new attach can wait for an older record's teardown.
    p.detachEvent = CreateEventW(nullptr, TRUE, TRUE, QC_DETACH_EVENT);
    const BOOL pipe = p.defaultPipe.Create();
    const BOOL idle = p.idle.Create();
    // Tracked before the check so that a failure can go through ReleaseDevice, whose FreeDevice
    // untracks the record and copes with null events.
    Track(d, true);
    if (p.bindDone == nullptr || p.noPortOpen == nullptr || p.detachEvent == nullptr || !pipe || !idle) {
        ReleaseDevice(&p);
        return nullptr;
    }
    return d;
}

void FreeDevice(QcUsbDevice* d) {
    Track(d, false);
    QcUsbDevicePart& p = d->part;
    p.idle.Destroy();
    p.defaultPipe.Destroy();
    if (p.bindDone != nullptr) CloseHandle(p.bindDone);
    if (p.noPortOpen != nullptr) CloseHandle(p.noPortOpen);
    if (p.detachEvent != nullptr) CloseHandle(p.detachEvent);
    DeleteCriticalSection(&p.portsLock);
    DeleteCriticalSection(&p.lock);
    d->signature = 0;
    d->~QcUsbDevice();
    LocalFree(d);
}

// Steps back from the embedded part to the record around it: if part lay at offset 8, a part at
// 0x1008 would give a record at 0x1000.
QcUsbDevice* Outer(QcUsbDevicePart* part) {
    return reinterpret_cast<QcUsbDevice*>(reinterpret_cast<BYTE*>(part) - offsetof(QcUsbDevice, part));
}

}  // namespace

// Walks the class-specific descriptors and returns the capability octet of the first ACM one, or 0
// when there is none or it is too short. With 9 octets that hold descriptors of 5 and 4, the walk
// visits offsets 0 and 5 and ends at 9.
BYTE AcmCapabilities(const USB_INTERFACE& itf) {
    const BYTE* b = itf.lpbExtended;
    const DWORD size = b == nullptr ? 0 : itf.dwExtendedSize;
    for (DWORD at = 0; at + 2 <= size;) {
        const BYTE length = b[at];
        // A length of 0 would loop forever, and one past the end would read outside the buffer.
        if (length < 2 || length > size - at) break;
        if (b[at + cdc::kDescriptorTypeAt] == cdc::kCsInterface && length > cdc::kDescriptorSubtypeAt &&
            b[at + cdc::kDescriptorSubtypeAt] == cdc::kAcmDescriptor)
            return length > cdc::kAcmCapabilitiesAt ? b[at + cdc::kAcmCapabilitiesAt] : 0;
        at += length;
    }
    return 0;
}

namespace {

// Sets the prefix for the next activation of this key, so it has to run before each one. type
// indexes the table unchecked and must be 0 to 2.
BOOL WritePrefix(DWORD type) {
    static const WCHAR* const kPrefixes[] = {u"QCC", u"VDU", u"QCN"};
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QC_CLIENT_KEY, 0, 0, &key) != ERROR_SUCCESS) return FALSE;
    // Three letters and the terminator are 4 WCHARs of 2 octets each, hence 8.
    const LONG r = RegSetValueExW(key, u"Prefix", 0, REG_SZ, reinterpret_cast<const BYTE*>(kPrefixes[type]), 8);
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

// Runs under the device lock, which it gives up while the port binds.
BOOL ActivatePortDriver(QcUsbDevicePart* d, DWORD type) {
    if (!WritePrefix(type)) return FALSE;
    // Cleared before the activation, because the bind may set it while ActivateDeviceEx is still
    // running; clearing it later would lose that signal.
    ResetEvent(d->bindDone);
    HANDLE handle = nullptr;
    UsbSerialPort* loaded = d->currentInterface != kNoInterface ? LookupInterface(d->currentInterface) : nullptr;
    if (loaded != nullptr) {
        // Its interface came back after a re-enumeration: bind it again here.
        handle = loaded->driverHandle_;
        QcUsbDevicePart* old = loaded->device_;
        loaded->bulkOut_.Close();
        loaded->bulkIn_.Close();
        loaded->interrupt_.Close();
        // Moves the port from its old record to this one. The handle leaves the old record's list
        // so that its teardown does not deactivate a driver now in use here, and the port's
        // reference moves along.
        if (old != d) {
            if (old != nullptr) {
                EnterCriticalSection(&old->lock);
                for (HANDLE& slot : old->drivers)
                    if (slot == handle) slot = nullptr;
                LeaveCriticalSection(&old->lock);
                RemoveDevicePort(old, loaded);
                ReleaseDevice(old);
            }
            HoldDevice(d);
            loaded->device_ = d;
            AddDevicePort(d, loaded);
        }
        BindPortInterface(d, loaded);
    } else {
        handle = ActivateDeviceEx(QC_CLIENT_KEY, nullptr, 0, Outer(d));
        if (handle == nullptr) return FALSE;
        if (d->bindingPort != nullptr) d->bindingPort->driverHandle_ = handle;
    }
    bool recorded = false;
    for (HANDLE& slot : d->drivers)
        if (slot == nullptr) {
            slot = handle;
            recorded = true;
            break;
        }
    if (!recorded) return FALSE;
    // BindPortInterface takes this lock, so it is given up during the wait. bindDone is also set
    // by a failed bind and by Teardown, so TRUE means that the attempt ended in time, not that the
    // pipes are open.
    LeaveCriticalSection(&d->lock);
    const DWORD w = WaitForSingleObject(d->bindDone, kBindWaitMs);
    EnterCriticalSection(&d->lock);
    return w == WAIT_OBJECT_0;
}

BOOL EnumerateModemInterfaces(QcUsbDevicePart* d, LPCUSB_DEVICE info) {
    const USB_CONFIGURATION* config = info->lpActiveConfig;
    if (config == nullptr) return FALSE;
    d->hasQcnInterrupt = false;

    DWORD delay = IdleSuspend::kNever;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QC_CLIENT_KEY, 0, 0, &key) == ERROR_SUCCESS) {
        DWORD type = 0, value = 0, size = sizeof value;
        if (RegQueryValueExW(key, u"SuspendDelay", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof value)
            delay = value;
        RegCloseKey(key);
    }
    const DWORD count = config->lpInterfaces == nullptr ? 0 : config->dwNumInterfaces;
    d->idle.Configure(d->usb, d->funcs, count, delay);
    if (!d->defaultPipe.Open(d->usb, d->funcs, nullptr, &d->idle)) return FALSE;

    // Pass 0 takes every interface except index 1, as VDU ports; pass 1 takes index 1 alone, as
    // the QCN port. With three interfaces the order is 0, 2, 1. The QCC port comes after both,
    // because it opens the interrupt endpoint that the QCN bind has stored.
    for (int pass = 0; pass < 2; ++pass) {
        for (DWORD i = 0; i < count; ++i) {
            if ((pass == 0) == (i == 1)) continue;
            const USB_INTERFACE& itf = config->lpInterfaces[i];
            const BYTE endpoints = itf.Descriptor.bNumEndpoints;
            if (endpoints != 2 && endpoints != 3) continue;
            if (itf.lpEndpoints == nullptr) continue;
            if (pass == 1) d->interface1Number = itf.Descriptor.bInterfaceNumber;
            d->acmCapabilities = AcmCapabilities(itf);
            d->currentInterface = itf.Descriptor.bInterfaceNumber;
            d->bindingInterface = &itf;
            if (!d->active || !ActivatePortDriver(d, pass == 0 ? kPortVdu : kPortQcn)) return FALSE;
        }
    }
    d->currentInterface = kNoInterface;
    d->acmCapabilities = 0;
    d->bindingInterface = nullptr;
    if (!d->active || !ActivatePortDriver(d, kPortQcc)) return FALSE;

    if ((config->Descriptor.bmAttributes & USB_CONFIG_REMOTE_WAKEUP) != 0) {
        // With no completion routine the request has ended when the call returns, so its status
        // can be read at once.
        USB_TRANSFER t = d->funcs->lpSetFeature(d->usb, nullptr, nullptr, USB_SEND_TO_DEVICE,
                                                USB_FEATURE_REMOTE_WAKEUP, 0);
        if (t == nullptr) return FALSE;
        DWORD bytes = 0, error = USB_NOT_COMPLETE_ERROR;
        d->funcs->lpGetTransferStatus(t, &bytes, &error);
        d->funcs->lpCloseTransfer(t);
        if (error != USB_NO_ERROR) return FALSE;
    }
    return TRUE;
}

// Makes every port of the device unusable, waits (bounded) for them to be
// closed and deactivates each port driver still recorded here.
BOOL Teardown(QcUsbDevicePart* d) {
    QcDriver& g = Driver();
    ResetEvent(d->detachEvent);
    EnterCriticalSection(&d->lock);
    d->active = false;
    // Ends a wait in ActivatePortDriver, as BindPortInterface refuses an inactive device from here
    // on.
    SetEvent(d->bindDone);
    LeaveCriticalSection(&d->lock);
    d->idle.Stop();

    EnterCriticalSection(&d->portsLock);
    for (UsbSerialPort* port : d->ports)
        if (port != nullptr) port->MakeUnusable();
    LeaveCriticalSection(&d->portsLock);
    // The last port to close sets noPortOpen. The wait is bounded, so a client that keeps its
    // handle only delays the detach.
    WaitForSingleObject(d->noPortOpen, kPortsCloseWaitMs);

    HANDLE handles[kMaxPorts];
    EnterCriticalSection(&d->lock);
    // The handles are taken out under the lock so that a second pass finds none; the deactivations
    // run without it.
    for (DWORD i = 0; i < kMaxPorts; ++i) {
        handles[i] = d->drivers[i];
        d->drivers[i] = nullptr;
    }
    LeaveCriticalSection(&d->lock);
    BOOL ok = TRUE;
    for (HANDLE h : handles)
        if (h != nullptr && !DeactivateDevice(h)) ok = FALSE;

    EnterCriticalSection(&d->lock);
    d->defaultPipe.Close();
    d->usb = nullptr;
    d->funcs = nullptr;
    if (g.mostRecent == d) g.mostRecent = nullptr;
    LeaveCriticalSection(&d->lock);
    SetEvent(d->detachEvent);
    return ok;
}

// A refused module returns FALSE without a teardown, as nothing has been started yet. Any later
// failure goes through Teardown, which also deactivates the ports already brought up; it runs with
// the lock released because it waits for ports to close.
BOOL AttachModemDevice(QcUsbDevicePart* d, USB_HANDLE usb, LPCUSB_FUNCS funcs) {
    // An earlier device's teardown ends first (bounded: a stuck one does not
    // keep every later module out).
    WaitForSingleObject(d->detachEvent, kDetachWaitMs);
    EnterCriticalSection(&d->lock);
    LPCUSB_DEVICE info = usb != nullptr && funcs != nullptr ? funcs->lpGetDeviceInfo(usb) : nullptr;
    if (info == nullptr || d->active || !ProductTaken(info->Descriptor.idProduct)) {
        LeaveCriticalSection(&d->lock);
        return FALSE;
    }
    d->active = true;
    d->usb = usb;
    d->funcs = funcs;
    BOOL ok = EnumerateModemInterfaces(d, info);
    if (ok) {
        Driver().mostRecent = d;
        ok = funcs->lpRegisterNotificationRoutine(usb, QcDeviceNotify, Outer(d));
        if (ok) d->idle.Activity();
    }
    LeaveCriticalSection(&d->lock);
    if (!ok) Teardown(d);
    return ok;
}

}  // namespace

void HoldDevice(QcUsbDevicePart* d) {
    EnterCriticalSection(&Driver().refLock);
    ++d->references;
    LeaveCriticalSection(&Driver().refLock);
}

void ReleaseDevice(QcUsbDevicePart* d) {
    EnterCriticalSection(&Driver().refLock);
    // Kept in a local, because once the lock is left another thread may free the record. Only the
    // caller that saw 0 frees it, and none may touch the record after its own release.
    const LONG left = --d->references;
    LeaveCriticalSection(&Driver().refLock);
    if (left == 0) FreeDevice(Outer(d));
}

void AddDevicePort(QcUsbDevicePart* d, UsbSerialPort* port) {
    EnterCriticalSection(&d->portsLock);
    for (UsbSerialPort*& slot : d->ports)
        if (slot == nullptr) {
            slot = port;
            break;
        }
    LeaveCriticalSection(&d->portsLock);
}

void RemoveDevicePort(QcUsbDevicePart* d, UsbSerialPort* port) {
    EnterCriticalSection(&d->portsLock);
    for (UsbSerialPort*& slot : d->ports)
        if (slot == port) slot = nullptr;
    LeaveCriticalSection(&d->portsLock);
}

// Remembers which port serves an interface number, so that ActivatePortDriver can find it after a
// re-enumeration. A null port marks a free entry.
void RegisterInterface(BYTE number, UsbSerialPort* port) {
    for (auto& e : Driver().interfaces)
        if (e.port == nullptr) {
            e = {number, port};
            return;
        }
}

UsbSerialPort* LookupInterface(BYTE number) {
    for (auto& e : Driver().interfaces)
        if (e.port != nullptr && e.number == number) return e.port;
    return nullptr;
}

void RemoveInterface(UsbSerialPort* port) {
    for (auto& e : Driver().interfaces)
        if (e.port == port) e = {kNoInterface, nullptr};
}

// Opens the pipes for the port's type and sets bindDone whichever way it ends. VDU and QCN ports
// take their endpoints from bindingInterface; the QCC port uses the interrupt endpoint stored by
// the QCN bind. It is all or nothing: one failing pipe closes the others and leaves bound_ false.
BOOL BindPortInterface(QcUsbDevicePart* d, UsbSerialPort* port) {
    EnterCriticalSection(&d->lock);
    bool ok = d->active;
    if (ok && port->type_ != kPortQcc) {
        const USB_INTERFACE* itf = d->bindingInterface;
        ok = itf != nullptr && itf->lpEndpoints != nullptr;
        for (DWORD i = 0; ok && i < itf->Descriptor.bNumEndpoints; ++i) {
            const USB_ENDPOINT_DESCRIPTOR& ep = itf->lpEndpoints[i].Descriptor;
            const BYTE type = ep.bmAttributes & USB_ENDPOINT_TYPE_MASK;
            if ((ep.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0) {
                if (type == USB_ENDPOINT_TYPE_BULK) {
                    // Open answers 0 for a pipe that is already open, so a second bulk endpoint in
                    // the same direction fails the bind.
                    ok = port->bulkIn_.Open(d->usb, d->funcs, &ep, &d->idle) == 1;
                } else if (type == USB_ENDPOINT_TYPE_INTERRUPT) {
                    if (port->type_ == kPortQcn) {
                        // Copied, not opened: the descriptor has to outlast bindingInterface, and
                        // the pipe on it will belong to the QCC port.
                        d->qcnInterrupt = ep;
                        d->hasQcnInterrupt = true;
                    } else {
                        ok = port->interrupt_.Open(d->usb, d->funcs, &ep, &d->idle) == 1;
                    }
                }
            } else if (type == USB_ENDPOINT_TYPE_BULK) {
                ok = port->bulkOut_.Open(d->usb, d->funcs, &ep, &d->idle) == 1;
            }
        }
    } else if (ok) {
        ok = d->hasQcnInterrupt && port->interrupt_.Open(d->usb, d->funcs, &d->qcnInterrupt, &d->idle) == 1;
    }
    if (ok) {
        port->interfaceNumber_ = d->currentInterface;
        port->acmCapabilities_ = d->acmCapabilities;
        port->classPipe_ = &d->defaultPipe;
        port->bound_ = true;
        d->bindingPort = port;
    } else {
        port->bulkOut_.Close();
        port->bulkIn_.Close();
        port->interrupt_.Close();
        port->bound_ = false;
        d->bindingPort = nullptr;
        if (port->type_ == kPortQcn) d->hasQcnInterrupt = false;
    }
    SetEvent(d->bindDone);
    LeaveCriticalSection(&d->lock);
    return ok ? TRUE : FALSE;
}

// The record comes back without an added reference, so a caller that keeps it needs HoldDevice, as
// Construct does.
QcUsbDevicePart* LookupDeviceByClientInfo(LPCWSTR activeKey) {
    if (activeKey == nullptr) return nullptr;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKey, 0, 0, &key) != ERROR_SUCCESS) return nullptr;
    DWORD type = 0, token = 0, size = sizeof token;
    const LONG r = RegQueryValueExW(key, u"ClientInfo", nullptr, &type, reinterpret_cast<BYTE*>(&token), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof token) return nullptr;
    // The device manager's token, never an address: a stale or foreign one
    // resolves to nothing. Only a record this driver made and still holds is taken.
    void* resolved = CeResolveToken(token, CLIENT_INFO_TOKEN_KIND);
    if (resolved == nullptr) return nullptr;
    QcDriver& g = Driver();
    QcUsbDevicePart* found = nullptr;
    // A listed record cannot be freed while refLock is held, since FreeDevice first takes the same
    // lock to unlist it. So its signature can be read here.
    EnterCriticalSection(&g.refLock);
    for (QcUsbDevice* d : g.live)
        if (d != nullptr && d == resolved && d->signature == kQcDeviceSignature) found = &d->part;
    LeaveCriticalSection(&g.refLock);
    return found;
}

// The loaded flag keeps a repeated call from setting up or deleting the locks twice.
BOOL QcDllEntry(HINSTANCE, DWORD reason, LPVOID) {
    QcDriver& g = Driver();
    if (reason == DLL_PROCESS_ATTACH && !g.loaded) {
        InitializeCriticalSection(&g.portLock);
        InitializeCriticalSection(&g.attachLock);
        InitializeCriticalSection(&g.refLock);
        for (auto& e : g.interfaces) e = {kNoInterface, nullptr};
        for (auto& p : g.openTable) p = nullptr;
        for (auto& d : g.live) d = nullptr;
        g.mostRecent = nullptr;
        g.loaded = true;
    } else if (reason == DLL_PROCESS_DETACH && g.loaded) {
        DeleteCriticalSection(&g.portLock);
        DeleteCriticalSection(&g.attachLock);
        DeleteCriticalSection(&g.refLock);
        g.loaded = false;
    }
    return TRUE;
}

BOOL QcUSBInstallDriver(LPCWSTR driverLibFile) {
    if (driverLibFile == nullptr) return FALSE;
    if (!RegisterClientDriverID(QC_DRIVER_ID)) return FALSE;
    const USB_DRIVER_SETTINGS s = ClientSettings();
    if (!RegisterClientSettings(driverLibFile, QC_DRIVER_ID, nullptr, &s)) return FALSE;
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, QC_CLIENT_KEY, 0, nullptr, 0, 0, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
        // The size counts the terminator: a name of 8 characters gives (8 + 1) * 2 = 18 octets.
        RegSetValueExW(key, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(driverLibFile),
                       static_cast<DWORD>((wcslen(driverLibFile) + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
    }
    return TRUE;
}

// Both steps run even if the first fails; TRUE needs both.
BOOL QcUSBUnInstallDriver() {
    const USB_DRIVER_SETTINGS s = ClientSettings();
    const BOOL settings = UnRegisterClientSettings(QC_DRIVER_ID, nullptr, &s);
    const BOOL id = UnRegisterClientDriverID(QC_DRIVER_ID);
    return settings && id;
}

// On success the first reference stays until QcDeviceNotify drops it. On failure it is dropped
// here, and ports that still hold theirs keep the record alive.
BOOL QcUSBDeviceAttach(USB_HANDLE usb, LPCUSB_FUNCS funcs, LPCUSB_INTERFACE, LPCWSTR, LPBOOL accept,
                       LPCUSB_DRIVER_SETTINGS, DWORD) {
    QcDriver& g = Driver();
    if (accept == nullptr) return FALSE;
    *accept = FALSE;
    EnterCriticalSection(&g.attachLock);
    QcUsbDevice* d = NewDevice();
    BOOL ok = d != nullptr && AttachModemDevice(&d->part, usb, funcs);
    if (ok) *accept = TRUE;
    else if (d != nullptr) ReleaseDevice(&d->part);
    LeaveCriticalSection(&g.attachLock);
    return ok;
}

// The context is looked up in the live list before it is read, because it may point to a freed
// record. Only USB_CLOSE_DEVICE is acted on.
BOOL QcDeviceNotify(LPVOID context, DWORD code, LPDWORD, LPDWORD) {
    QcDriver& g = Driver();
    auto* d = static_cast<QcUsbDevice*>(context);
    bool known = false;
    EnterCriticalSection(&g.refLock);
    for (QcUsbDevice* live : g.live) known = known || (d != nullptr && live == d);
    LeaveCriticalSection(&g.refLock);
    if (!known || d->signature != kQcDeviceSignature) return FALSE;
    if (code != USB_CLOSE_DEVICE) return FALSE;
    EnterCriticalSection(&g.attachLock);
    Teardown(&d->part);
    ReleaseDevice(&d->part);
    LeaveCriticalSection(&g.attachLock);
    return TRUE;
}
