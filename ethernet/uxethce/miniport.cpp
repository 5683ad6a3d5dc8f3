// The miniport's registration, Initialize and Halt, the link watch, power and
// the chip changes that OID sets ask for.
#include <systoken.h>

#include "uxethce.h"

namespace uxethce {
namespace {

// Registers the miniport with NDIS, builds an adapter with its two threads, and takes it down
// again. DriverEntry hands NDIS the handlers; UsbNicInitialize finds the USB device, builds the
// ring, the pool and the events, and starts the threads last. UsbNicHalt works the other way:
// threads joined, transfers aborted and drained, memory freed. OID sets reach the chip through
// UsbNicApplyChanges and UsbNicSetPower, and UsbNicCheckForHang passes link changes on.
int ThreadPriority() {
    int priority = kDefaultPriority;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, UXE_PRIORITY_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD value = 0, size = sizeof value, type = 0;
        // The value counts only as a REG_DWORD of exactly four bytes; a missing key, another type
        // or another size leaves kDefaultPriority in force.
        if (RegQueryValueExW(key, u"Priority256", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof value)
            priority = static_cast<int>(value);
        RegCloseKey(key);
    }
    return priority;
}

// The USB device and function table the attach left for this very instance.
bool FindDevice(NDIS_HANDLE configurationContext, USB_HANDLE* usb, LPCUSB_FUNCS* funcs) {
    NDIS_STATUS s;
    NDIS_HANDLE config = nullptr;
    NdisOpenConfiguration(&s, &config, configurationContext);
    if (s != NDIS_STATUS_SUCCESS) return false;
    NDIS_STRING handleName = NDIS_STRING_CONST("UsbHandle"), funcsName = NDIS_STRING_CONST("UabFuncs");
    PNDIS_CONFIGURATION_PARAMETER p = nullptr;
    DWORD handleToken = 0, funcsToken = 0;
    // The configuration holds tokens, not addresses; CeResolveToken turns them into pointers
    // below. The parameter block belongs to the configuration handle, so each integer is copied
    // out before NdisCloseConfiguration.
    NdisReadConfiguration(&s, &p, config, &handleName, NdisParameterInteger);
    if (s == NDIS_STATUS_SUCCESS) handleToken = p->ParameterData.IntegerData;
    NdisReadConfiguration(&s, &p, config, &funcsName, NdisParameterInteger);
    if (s == NDIS_STATUS_SUCCESS) funcsToken = p->ParameterData.IntegerData;
    NdisCloseConfiguration(config);
    *usb = static_cast<USB_HANDLE>(CeResolveToken(handleToken, kUsbHandleTokenKind));
    *funcs = static_cast<LPCUSB_FUNCS>(CeResolveToken(funcsToken, kUsbFuncsTokenKind));
    return *usb != nullptr && *funcs != nullptr;
}

void CloseIfOpen(HANDLE* h) {
    if (*h != nullptr) CloseHandle(*h);
    *h = nullptr;
}

// Frees only the events, the locks and the block itself, so the device, the ring and the pool must
// be gone already. Null events are skipped, which lets the early failure paths of UsbNicInitialize
// use it.
void FreeAdapter(UsbNicAdapter* a) {
    CloseIfOpen(&a->rxEvent);
    CloseIfOpen(&a->txEvent);
    CloseIfOpen(&a->drained);
    NdisFreeSpinLock(&a->rxLock);
    NdisFreeSpinLock(&a->lock);
    NdisFreeMemory(a, sizeof(UsbNicAdapter), 0);
}

// Stops a thread that runs (its stop flag set, its event signalled) and joins it.
void Join(HANDLE* thread) {
    if (*thread == nullptr) return;
    WaitForSingleObject(*thread, INFINITE);
    CloseHandle(*thread);
    *thread = nullptr;
}

}  // namespace

// Returns false when the thread should end. Several signals before the wait collapse into one
// wake-up, so a caller must look for all the work it can do, not for one item per call.
bool UsbNicWaitForWork(HANDLE event, volatile LONG* stop) {
    WaitForSingleObject(event, INFINITE);
    // Reset before the flag is read: a stop set after the read signals again, so
    // neither a stop nor any work is ever lost to the reset.
    ResetEvent(event);
    return *stop == 0;
}

NDIS_STATUS DriverEntry(PVOID driverObject, PVOID registryPath) {
    NDIS_HANDLE wrapper = nullptr;
    NdisMInitializeWrapper(&wrapper, driverObject, registryPath, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS c;
    // Handlers not set below stay null, which NDIS reads as not provided.
    NdisZeroMemory(&c, sizeof c);
    c.MajorNdisVersion = 5;
    c.MinorNdisVersion = 0;
    c.CheckForHangHandler = UsbNicCheckForHang;
    c.HaltHandler = UsbNicHalt;
    c.InitializeHandler = UsbNicInitialize;
    c.QueryInformationHandler = UsbNicQueryInformation;
    c.ResetHandler = UsbNicReset;
    c.SendHandler = UsbNicSend;
    c.SetInformationHandler = UsbNicSetInformation;
    c.ReturnPacketHandler = UsbNicReturnPacket;
    return NdisMRegisterMiniport(wrapper, &c, sizeof c);
}

// NDIS does not call Halt for an adapter whose Initialize failed, so each failure path here undoes
// what was built up to that point.
NDIS_STATUS UsbNicInitialize(PNDIS_STATUS, PUINT selectedMedium, PNDIS_MEDIUM media, UINT mediaCount,
                             NDIS_HANDLE handle, NDIS_HANDLE configurationContext) {
    const int priority = ThreadPriority();
    UINT medium = 0;
    while (medium < mediaCount && media[medium] != NdisMedium802_3) medium++;
    if (medium == mediaCount) return NDIS_STATUS_UNSUPPORTED_MEDIA;
    *selectedMedium = medium;

    UsbNicAdapter* a = nullptr;
    if (NdisAllocateMemoryWithTag(reinterpret_cast<PVOID*>(&a), sizeof(UsbNicAdapter), kPoolTag) !=
        NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_RESOURCES;
    // The cleanup functions tell by a null pointer or handle what was never created, so the block
    // has to start as zeroes.
    NdisZeroMemory(a, sizeof(UsbNicAdapter));
    a->handle = handle;
    NdisAllocateSpinLock(&a->lock);
    NdisAllocateSpinLock(&a->rxLock);
    // From here NDIS passes the adapter as context to the handlers. DESERIALIZE means NDIS does
    // not serialize calls into the driver, so the ring and the pool need their own locks.
    NdisMSetAttributesEx(handle, a, 0, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceInternal);

    USB_HANDLE usb = nullptr;
    LPCUSB_FUNCS funcs = nullptr;
    a->device = FindDevice(configurationContext, &usb, &funcs) ? UsbNicDeviceCreate() : nullptr;
    if (a->device == nullptr) {
        FreeAdapter(a);
        return NDIS_STATUS_FAILURE;
    }
    a->device->adapter = a;
    if (UsbNicDeviceInit(a->device, usb, funcs, a->station) != NDIS_STATUS_SUCCESS) {
        UsbNicDeviceFree(a->device);
        FreeAdapter(a);
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS s = UsbNicInitTxRing(a);
    if (s == NDIS_STATUS_SUCCESS) {
        s = UsbNicInitRxPool(a);
        // UsbNicInitRxPool cleans up after itself when it fails, so only the ring is left to undo.
        if (s != NDIS_STATUS_SUCCESS) UsbNicFreeTxRing(a);
    }
    if (s != NDIS_STATUS_SUCCESS) {
        UsbNicDeviceFree(a->device);
        FreeAdapter(a);
        return s;
    }
    // The events and the state the threads use exist before the threads run.
    a->rxEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    a->txEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    a->drained = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    a->halting = 0;
    // The first Send trades this 1 for 0 and kicks the sender. Starting from 0, that Send would
    // queue its frame and wake nobody.
    a->senderIdle = 1;
    a->framesSent = 0;
    a->framesReceived = 0;
    a->changes = 0;
    a->txInFlight = 0;
    a->powerState = NdisDeviceStateD0;
    if (a->rxEvent != nullptr && a->txEvent != nullptr && a->drained != nullptr) {
        a->txThread = CreateThread(nullptr, 0, UsbNicTxThread, a, 0, nullptr);
        if (a->txThread != nullptr) a->rxThread = CreateThread(nullptr, 0, UsbNicRxThread, a, 0, nullptr);
    }
    // A null rxThread stands for every failure above: a missing event, no sender or no receiver.
    // The sender may already run, so it is joined before the ring it uses is freed.
    if (a->rxThread == nullptr) {
        a->halting = 1;
        a->rxStop = 1;
        InterlockedExchange(&a->txStop, 1);
        if (a->txThread != nullptr) SetEvent(a->txEvent);
        Join(&a->txThread);
        UsbNicFreeRxPool(a);
        UsbNicFreeTxRing(a);
        UsbNicDeviceFree(a->device);
        FreeAdapter(a);
        return NDIS_STATUS_RESOURCES;
    }
    CeSetThreadPriority(a->txThread, priority);
    CeSetThreadPriority(a->rxThread, priority);
    return NDIS_STATUS_SUCCESS;
}

VOID UsbNicHalt(NDIS_HANDLE context) {
    auto* a = static_cast<UsbNicAdapter*>(context);
    a->halting = 1;
    InterlockedExchange(&a->rxStop, 1);
    InterlockedExchange(&a->txStop, 1);
    // Signalled only after the flags are set: a thread woken earlier would find its flag clear, go
    // back to sleep and leave Join waiting.
    SetEvent(a->txEvent);
    SetEvent(a->rxEvent);
    Join(&a->txThread);
    Join(&a->rxThread);
    // Every transfer is aborted, and each completion has run, before anything goes.
    ResetEvent(a->drained);
    UsbNicCancelAll(a);
    // The count also drops to 0 in normal running and leaves drained signalled, hence the reset
    // before the aborts. With nothing in flight no completion would come to signal it, hence the
    // test.
    if (a->transfers != 0) WaitForSingleObject(a->drained, INFINITE);
    UsbNicDeviceCloseEvent(a->device);
    UsbNicDeviceFree(a->device);
    a->device = nullptr;
    UsbNicFreeRxPool(a);
    UsbNicFreeTxRing(a);
    FreeAdapter(a);
}

NDIS_STATUS UsbNicReset(PBOOLEAN, NDIS_HANDLE) { return NDIS_STATUS_NOT_RESETTABLE; }

BOOLEAN UsbNicCheckForHang(NDIS_HANDLE context) {
    auto* a = static_cast<UsbNicAdapter*>(context);
    UsbNicPollLink(a->device);
    // The sign carries the link state: zero or above is connected, below zero is not.
    const NDIS_STATUS status = a->device->linkStatus;
    if (status != a->linkIndicated) {
        NdisMIndicateStatus(a->handle, status >= 0 ? NDIS_STATUS_MEDIA_CONNECT : NDIS_STATUS_MEDIA_DISCONNECT,
                            nullptr, 0);
        NdisMIndicateStatusComplete(a->handle);
        a->linkIndicated = status;
    }
    // FALSE tells NDIS the adapter is not hung, so no reset is asked for; UsbNicReset would refuse
    // one.
    return FALSE;
}

// Bit 1 asks for the hash, bit 2 for the filter; with 3 both are written, hash first, even if the
// hash write fails. Each bit is cleared before its write, so a failure is reported once and not
// retried by a later call.
NDIS_STATUS UsbNicApplyChanges(UsbNicAdapter* a) {
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    if ((a->changes & 1) != 0) {
        a->changes &= ~1u;
        if (UsbNicWriteHash(a->device) != NDIS_STATUS_SUCCESS) s = NDIS_STATUS_FAILURE;
    }
    if ((a->changes & 2) != 0) {
        a->changes &= ~2u;
        if (UsbNicSetPacketFilter(a->device) != NDIS_STATUS_SUCCESS) s = NDIS_STATUS_FAILURE;
    }
    return s;
}

void UsbNicSetPower(UsbNicAdapter* a, DWORD state) {
    // On the way down this goes up before the device changes state, so Send and UsbNicPostReceive
    // already turn new work away. D0 gives 0, D1 to D3 give 1.
    a->lowPower = state > NdisDeviceStateD0 ? 1 : 0;
    a->powerState = state;
    UsbNicDeviceSetPower(a->device, state);
    if (state == NdisDeviceStateD0) {
        InterlockedExchange(&a->senderIdle, 1);
        // Back in D0: the receiver tops its transfers up and the sender looks again.
        SetEvent(a->rxEvent);
        UsbNicKickSender(a);
    }
}

}  // namespace uxethce
