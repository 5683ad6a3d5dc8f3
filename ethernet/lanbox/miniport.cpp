// The NDIS side: driver entry with the board's settings, adapter
// initialisation from the NDIS configuration, registration with NDIS and
// the chip, halt, shutdown and reset.
#include "lanbox.h"
#include "pcnic.h"

namespace lanbox {
namespace {

// Brings adapters up and takes them down between NDIS and the chip. DriverEntry puts the registry
// settings in g_driver and registers the handlers; PcNicInitialize reads the configuration, then
// goes through PcNicRegisterAdapter for ports, chip and interrupt, MakeResources for packets and
// events, and the two threads. PcNicHalt undoes this with Unregister, then FreeResources. Adapters
// share g_driver and its lock, which is held here around register access and changes to the
// adapter list.
constexpr ULONG kTag = 0x584E4C50;  // "PLNX"
constexpr UINT kPorts = 32;
constexpr UINT kVectorBits = 0x01000500u;  // ORed into the interrupt number for vector and level
constexpr ULONG kLinkReads = 100000;  // a reset waits for the link at most this many reads

PcNicDriver g_driver;

// A value of another type or size counts as missing, so a string stored under the same name yields
// the fallback.
DWORD ReadDword(HKEY key, LPCWSTR name, DWORD fallback) {
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v)
        return fallback;
    return v;
}

// One configuration value, or the default when it cannot be read.
ULONG ReadParameter(NDIS_HANDLE config, NDIS_STRING name, NDIS_PARAMETER_TYPE type, ULONG fallback) {
    // Starting from failure and null means the fallback is used unless the call reports both
    // success and a parameter.
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PNDIS_CONFIGURATION_PARAMETER p = nullptr;
    NdisReadConfiguration(&status, &p, config, &name, type);
    return status == NDIS_STATUS_SUCCESS && p != nullptr ? p->ParameterData.IntegerData : fallback;
}

// Walks the links rather than the adapters, so removing the head needs no special case. An adapter
// not in the list changes nothing. Callers hold the lock.
void Unlink(PcNicAdapter* a) {
    for (PcNicAdapter** p = &g_driver.adapters; *p != nullptr; p = &(*p)->next)
        if (*p == a) {
            *p = a->next;
            break;
        }
}

void ReleasePorts(PcNicAdapter* a) {
    if (a->portMapping == nullptr) return;
    // The shared register pointer is cleared only while it is this adapter's mapping; another
    // adapter's window stays in use.
    if (g_driver.registers == a->portMapping) g_driver.registers = nullptr;
    NdisMDeregisterIoPortRange(a->miniportHandle, a->ioBase, kPorts, a->portMapping);
    a->portMapping = nullptr;
}

void Locked(void (*f)(PcNicAdapter*), PcNicAdapter* a) {
    EnterCriticalSection(&g_driver.lock);
    f(a);
    LeaveCriticalSection(&g_driver.lock);
}

// What Initialize made after the registration: threads, packets, buffers,
// their memory, pools and events. Safe on a partly made adapter.
void FreeResources(PcNicAdapter* a) {
    // The threads go first, because they are handed the adapter whose packets and events are freed
    // below.
    PcNicStopThreads(a);
    for (UINT i = 0; i < kPackets; i++) {
        if (a->buffers[i] != nullptr) NdisFreeBuffer(a->buffers[i]);
        if (a->memory[i] != nullptr) NdisFreeMemory(a->memory[i], kBufferBytes, 0);
        if (a->packets[i] != nullptr) NdisFreePacket(a->packets[i]);
        a->buffers[i] = nullptr;
        a->memory[i] = nullptr;
        a->packets[i] = nullptr;
    }
    // Pools follow the buffers and packets that were taken from them.
    if (a->bufferPool != nullptr) NdisFreeBufferPool(a->bufferPool);
    if (a->packetPool != nullptr) NdisFreePacketPool(a->packetPool);
    a->bufferPool = a->packetPool = nullptr;
    HANDLE* events[] = {&a->freeEvent, &a->txEvent, &a->rxEvent, &a->allocEvent};
    for (HANDLE* e : events) {
        if (*e != nullptr) CloseHandle(*e);
        *e = nullptr;
    }
}

// The chip and NDIS let go of the adapter: receiver off, interrupt, ports,
// the adapter list.
void Unregister(PcNicAdapter* a) {
    // Needs the register window, so it comes before ReleasePorts, which takes the mapping away.
    Locked([](PcNicAdapter*) { PcNicReceiverOff(); }, a);
    // The two held flags let this run on a half-registered adapter: PcNicRegisterAdapter calls it
    // when the chip fails to initialise, before an interrupt or shutdown handler exists.
    if (a->interruptHeld) NdisMDeregisterInterrupt(&a->interrupt);
    a->interruptHeld = FALSE;
    if (a->shutdownHeld) NdisMDeregisterAdapterShutdownHandler(a->miniportHandle);
    a->shutdownHeld = FALSE;
    // A quarter of a second, given in microseconds, between removing the interrupt and giving up
    // the ports.
    NdisStallExecution(250000);
    ReleasePorts(a);
    EnterCriticalSection(&g_driver.lock);
    Unlink(a);
    LeaveCriticalSection(&g_driver.lock);
}

// Stops at the first failure and frees nothing: whatever was made stays in the adapter's fields
// for FreeResources, which skips the null ones.
BOOL MakeResources(PcNicAdapter* a) {
    // The first three events are manual-reset and stay set until code resets them, so they can
    // mirror the state of a list. allocEvent resets itself, so one signal releases one wait.
    a->freeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    a->txEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    a->rxEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    a->allocEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!a->freeEvent || !a->txEvent || !a->rxEvent || !a->allocEvent) return FALSE;
    NDIS_STATUS s;
    NdisAllocatePacketPool(&s, &a->packetPool, kPackets, kHeaderBytes);
    if (s != NDIS_STATUS_SUCCESS) return FALSE;
    NdisAllocateBufferPool(&s, &a->bufferPool, kPackets);
    if (s != NDIS_STATUS_SUCCESS) return FALSE;
    for (UINT i = 0; i < kPackets; i++) {
        NdisAllocatePacket(&s, &a->packets[i], a->packetPool);
        if (s != NDIS_STATUS_SUCCESS) return FALSE;
        NDIS_SET_PACKET_HEADER_SIZE(a->packets[i], kHeaderBytes);
        PVOID memory = nullptr;
        if (NdisAllocateMemoryWithTag(&memory, kBufferBytes, kTag) != NDIS_STATUS_SUCCESS) return FALSE;
        a->memory[i] = static_cast<PUCHAR>(memory);
        NdisAllocateBuffer(&s, &a->buffers[i], a->bufferPool, memory, kBufferBytes);
        if (s != NDIS_STATUS_SUCCESS) return FALSE;
        NdisChainBufferAtFront(a->packets[i], a->buffers[i]);
        // Each packet is pushed at the head, so the list hands out the highest index first.
        NextOf(a->packets[i]) = a->freeList;
        a->freeList = a->packets[i];
    }
    // Set once the list is filled; from here TakeFree and PutFree keep the event in step with it.
    SetEvent(a->freeEvent);
    return TRUE;
}

}  // namespace

PcNicDriver& Driver() { return g_driver; }

NDIS_STATUS DriverEntry(PVOID driverObject, PVOID registryPath) {
    // The lock lasts until the module unloads, so a second call must not initialise it again.
    if (!g_driver.lockMade) {
        InitializeCriticalSection(&g_driver.lock);
        g_driver.lockMade = TRUE;
    }
    NdisMInitializeWrapper(&g_driver.wrapper, driverObject, registryPath, nullptr);
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, static_cast<LPCWSTR>(registryPath), 0, KEY_ALL_ACCESS, &key) !=
        ERROR_SUCCESS)
        return NDIS_STATUS_FAILURE;
    g_driver.regBase = ReadDword(key, u"RegBase", kDefaultRegBase);
    const LPCWSTR names[3] = {u"MAC0", u"MAC1", u"MAC2"};
    // A missing value gives 0, and only the low 16 bits of each are kept. PcNicInitialize replaces
    // all three words when NDIS supplies a network address.
    for (int i = 0; i < 3; i++) g_driver.overrideWords[i] = USHORT(ReadDword(key, names[i], 0));
    RegCloseKey(key);

    NDIS40_MINIPORT_CHARACTERISTICS c;
    // Handlers not assigned below must be null for NDIS to treat them as absent.
    NdisZeroMemory(&c, sizeof c);
    c.MajorNdisVersion = 4;
    c.MinorNdisVersion = 0;
    c.DisableInterruptHandler = PcNicDisableInterrupt;
    c.HaltHandler = PcNicHalt;
    c.HandleInterruptHandler = PcNicHandleInterrupt;
    c.InitializeHandler = PcNicInitialize;
    c.QueryInformationHandler = PcNicQueryInformation;
    c.ResetHandler = PcNicReset;
    c.SetInformationHandler = PcNicSetInformation;
    c.ReturnPacketHandler = PcNicReturnPacket;
    c.SendPacketsHandler = PcNicSendPackets;
    // The cast is needed because the parameter type is the general one; the version fields and the
    // size tell NDIS which layout it gets.
    if (NdisMRegisterMiniport(g_driver.wrapper, reinterpret_cast<PNDIS_MINIPORT_CHARACTERISTICS>(&c), sizeof c) !=
        NDIS_STATUS_SUCCESS) {
        NdisTerminateWrapper(g_driver.wrapper, nullptr);
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

// The module going: the windows mapped at the first detection go with it.
static void DriverUnload() {
    // MEM_RELEASE requires a size of 0 and gives back the whole reservation.
    if (g_driver.registerReservation != nullptr) VirtualFree(g_driver.registerReservation, 0, MEM_RELEASE);
    if (g_driver.attributeReservation != nullptr) VirtualFree(g_driver.attributeReservation, 0, MEM_RELEASE);
    if (g_driver.lockMade) DeleteCriticalSection(&g_driver.lock);
    // Also clears lockMade, so a later DriverEntry would create the lock afresh instead of
    // entering a deleted one.
    g_driver = PcNicDriver{};
}

BOOL DllEntry(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) DriverUnload();
    return TRUE;
}

NDIS_STATUS PcNicInitialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM media, UINT mediaCount, NDIS_HANDLE handle,
                            NDIS_HANDLE configContext) {
    UINT m = 0;
    while (m < mediaCount && media[m] != NdisMedium802_3) m++;
    if (m == mediaCount) return NDIS_STATUS_UNSUPPORTED_MEDIA;
    *selected = m;

    PVOID block = nullptr;
    if (NdisAllocateMemoryWithTag(&block, sizeof(PcNicAdapter), kTag) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_RESOURCES;
    // Cleanup depends on this: null pointers and false flags mark what has not been made yet.
    NdisZeroMemory(block, sizeof(PcNicAdapter));
    auto* a = static_cast<PcNicAdapter*>(block);
    a->miniportHandle = handle;
    NDIS_STATUS status;
    NDIS_HANDLE config = nullptr;
    NdisOpenConfiguration(&status, &config, configContext);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(a, sizeof *a, 0);
        return status;
    }
    a->cardType = ReadParameter(config, NDIS_STRING_CONST("CardType"), NdisParameterHexInteger, 0);
    const int txPriority = int(ReadParameter(config, NDIS_STRING_CONST("TxPriority"), NdisParameterInteger, 110));
    const int rxPriority = int(ReadParameter(config, NDIS_STRING_CONST("RxPriority"), NdisParameterInteger, 110));
    PVOID address = nullptr;
    UINT addressLength = 0;
    NdisReadNetworkAddress(&status, &address, &addressLength, config);
    if (status == NDIS_STATUS_SUCCESS && addressLength == 6 && address != nullptr) {
        const UCHAR* b = static_cast<const UCHAR*>(address);
        NdisMoveMemory(a->currentAddress, b, 6);
        // High byte first: an address 00 11 22 33 44 55 becomes 0x0011, 0x2233, 0x4455. The words
        // live in g_driver, not in the adapter, and replace those DriverEntry read.
        for (int i = 0; i < 3; i++) g_driver.overrideWords[i] = USHORT((b[2 * i] << 8) | b[2 * i + 1]);
    }
    // With more than one processor a single adapter is accepted: a non-empty list here means
    // another is registered already. The log entry carries the processor count.
    if (NdisSystemProcessorCount() > 1 && g_driver.adapters != nullptr) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 1, ULONG(NdisSystemProcessorCount()));
        NdisCloseConfiguration(config);
        NdisFreeMemory(a, sizeof *a, 0);
        return NDIS_STATUS_FAILURE;
    }
    a->busType = UCHAR(ReadParameter(config, NDIS_STRING_CONST("BusType"), NdisParameterHexInteger, 0));
    a->ioBase = ReadParameter(config, NDIS_STRING_CONST("IoBaseAddress"), NdisParameterHexInteger,
                              regs::kDefaultIoBase);
    const ULONG irq = ReadParameter(config, NDIS_STRING_CONST("InterruptNumber"), NdisParameterInteger, 26);
    const ULONG maxList = ReadParameter(config, NDIS_STRING_CONST("MaximumMulticastList"), NdisParameterInteger, 8);
    NdisCloseConfiguration(config);
    // The number goes out as a signed byte: only 0 to 127 name a pin.
    if (irq > 127) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 1, irq);
        NdisFreeMemory(a, sizeof *a, 0);
        return NDIS_STATUS_FAILURE;
    }
    a->interruptNumber = UCHAR(irq);
    // The configuration can lower the multicast limit but not raise it above kMaxMulticast.
    a->maxMulticast = maxList > kMaxMulticast ? kMaxMulticast : maxList;

    // A failed registration has already undone its own steps, so only the block is left to free.
    // Its exact status is not passed on.
    if (PcNicRegisterAdapter(a, FALSE, 0) != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(a, sizeof *a, 0);
        return NDIS_STATUS_FAILURE;
    }
    if (!MakeResources(a)) {
        FreeResources(a);
        Unregister(a);
        NdisFreeMemory(a, sizeof *a, 0);
        return NDIS_STATUS_RESOURCES;
    }
    a->txThread = CreateThread(nullptr, 0, PcNicTxThread, a, 0, nullptr);
    a->rxThread = CreateThread(nullptr, 0, PcNicRxThread, a, 0, nullptr);
    // One thread may be running while the other is missing; FreeResources stops it before the
    // adapter's memory goes.
    if (a->txThread == nullptr || a->rxThread == nullptr) {
        FreeResources(a);
        Unregister(a);
        NdisFreeMemory(a, sizeof *a, 0);
        return NDIS_STATUS_RESOURCES;
    }
    // Priorities are on the Windows CE scale of 0 to 255, where a lower number runs first; both
    // default to 110.
    CeSetThreadPriority(a->txThread, txPriority);
    CeSetThreadPriority(a->rxThread, rxPriority);
    return NDIS_STATUS_SUCCESS;
}

// With errorFlag set this only logs the code and fails. Otherwise it claims ports, finds and
// initialises the chip, and connects the interrupt. How much a failure must undo depends on
// whether the adapter is in the list yet.
NDIS_STATUS PcNicRegisterAdapter(PcNicAdapter* a, BOOL errorFlag, NDIS_ERROR_CODE errorCode) {
    if (errorFlag) {
        NdisWriteErrorLogEntry(a->miniportHandle, errorCode, 0);
        return NDIS_STATUS_FAILURE;
    }
    // Makes the adapter the context NDIS passes to the handlers. Being deserialized, the miniport
    // gets no serialization from NDIS, so the driver's own lock has to order register access.
    NdisMSetAttributesEx(a->miniportHandle, a, 0, NDIS_ATTRIBUTE_DESERIALIZE, NDIS_INTERFACE_TYPE(a->busType));
    if (NdisMRegisterIoPortRange(&a->portMapping, a->miniportHandle, a->ioBase, kPorts) != NDIS_STATUS_SUCCESS ||
        a->portMapping == nullptr) {
        a->portMapping = nullptr;
        return NDIS_STATUS_FAILURE;
    }
    EnterCriticalSection(&g_driver.lock);
    // Up to here only the ports are held, so ReleasePorts is enough; once the adapter is linked
    // below, failures go through Unregister.
    if (!PcNicDetectChip(a)) {
        LeaveCriticalSection(&g_driver.lock);
        NdisWriteErrorLogEntry(a->miniportHandle, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
        ReleasePorts(a);
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }
    a->rcrShadow = regs::kRcrShadowStart;
    PcNicReadMac(a);
    a->maskShadow = regs::kIntMaskShadowStart;
    a->next = g_driver.adapters;
    g_driver.adapters = a;
    SelectBank(regs::kBankTxRx);
    a->linkUp = (ReadReg(regs::kEphStatus) & regs::kEphLinkUp) ? 1 : 0;
    // The result is kept so that the lock can be dropped before Unregister, which stalls for a
    // quarter of a second.
    const int initialised = PcNicInitChip(a);
    LeaveCriticalSection(&g_driver.lock);
    if (!initialised) {
        NdisWriteErrorLogEntry(a->miniportHandle, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
        Unregister(a);
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }
    // Interrupt number 3 goes out as 0x01000503, the same value for vector and level.
    const NDIS_STATUS s = NdisMRegisterInterrupt(&a->interrupt, a->miniportHandle, a->interruptNumber | kVectorBits,
                                                 a->interruptNumber | kVectorBits, FALSE, FALSE, NdisInterruptLatched);
    if (s != NDIS_STATUS_SUCCESS) {
        NdisWriteErrorLogEntry(a->miniportHandle, NDIS_ERROR_CODE_INTERRUPT_CONNECT, 0);
        Unregister(a);
        return s;
    }
    a->interruptHeld = TRUE;
    NdisMRegisterAdapterShutdownHandler(a->miniportHandle, a, PcNicShutdown);
    a->shutdownHeld = TRUE;
    // Comes last, when the interrupt and the shutdown handler are both in place.
    Locked(PcNicEnable, a);
    return NDIS_STATUS_SUCCESS;
}

VOID PcNicHalt(NDIS_HANDLE context) {
    auto* a = static_cast<PcNicAdapter*>(context);
    // Must precede FreeResources: the interrupt handler fills packets from the free list, so it
    // has to be disconnected before they are freed.
    Unregister(a);
    FreeResources(a);
    // Unregister has already unlinked this adapter, so an empty list means it was the last one
    // using the wrapper.
    if (g_driver.adapters == nullptr) NdisTerminateWrapper(g_driver.wrapper, nullptr);
    NdisFreeMemory(a, sizeof *a, 0);
}

// Silences the receiver and marks the adapter, but frees nothing; ports, threads and memory stay
// as they are.
VOID PcNicShutdown(PVOID context) {
    auto* a = static_cast<PcNicAdapter*>(context);
    EnterCriticalSection(&g_driver.lock);
    a->shutDown = TRUE;
    PcNicReceiverOff();
    LeaveCriticalSection(&g_driver.lock);
}

namespace {

// The synchronised callback takes a single pointer, so this carries the adapter in and the chip's
// result out.
struct ResetCall {
    PcNicAdapter* a;
    int ok;
};

BOOLEAN ResetUnderLock(PVOID param) {
    auto* r = static_cast<ResetCall*>(param);
    EnterCriticalSection(&g_driver.lock);
    // Back to 0x3300, which also drops an allocation interrupt that was still being waited for.
    r->a->maskShadow = regs::kIntMaskShadowStart;
    r->ok = PcNicChipReset(r->a);
    SelectBank(regs::kBankTxRx);
    USHORT eph = 0;
    // Ends early once the link is up. Running out of reads does not fail the reset; it only leaves
    // linkUp at 0.
    for (ULONG i = 0; i < kLinkReads; i++) {
        eph = ReadReg(regs::kEphStatus);
        if (eph & regs::kEphLinkUp) break;
    }
    r->a->linkUp = (eph & regs::kEphLinkUp) ? 1 : 0;
    LeaveCriticalSection(&g_driver.lock);
    return TRUE;
}

}  // namespace

// Runs the reset through NDIS so it cannot overlap this adapter's interrupt. FALSE in
// addressingReset tells NDIS that it need not set the packet filter and multicast list again.
NDIS_STATUS PcNicReset(PBOOLEAN addressingReset, NDIS_HANDLE context) {
    if (addressingReset != nullptr) *addressingReset = FALSE;
    ResetCall r{static_cast<PcNicAdapter*>(context), 0};
    NdisMSynchronizeWithInterrupt(&r.a->interrupt, ResetUnderLock, &r);
    // The outcome comes from PcNicChipReset by way of r.ok, since the callback itself returns TRUE
    // in either case.
    return r.ok ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

}  // namespace lanbox
