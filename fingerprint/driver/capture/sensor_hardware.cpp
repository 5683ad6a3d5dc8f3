// Capture hardware: register windows, pins and SSP set-up, sensor power, the
// bit-banged command writer, capture memory and the DMA ping-pong ring.
#include "sensor_hardware.h"

#include <sysintr.h>

#include "board_io.h"
#include "object_names.h"

namespace {

// Shared by all functions here. The defaults are supply pin 13, a 10 ms pause after power-on and
// none after power-off. gpio and clock must be set through TheSensorBoard before ConfigureSspPins
// does anything.
SensorBoard board = {nullptr, nullptr, nullptr, 0, 13, 10, 0};

constexpr DWORD kCken = 4;
constexpr DWORD kGpsr0 = 0x18, kGpcr0 = 0x24;
constexpr DWORD kGpdr[4] = {0x0C, 0x10, 0x14, 0x10C};
constexpr DWORD kGpcr[4] = {0x24, 0x28, 0x2C, 0x124};
constexpr DWORD kGafrLow[4] = {0x54, 0x5C, 0x64, 0x6C};
constexpr DWORD kGafrHigh[4] = {0x58, 0x60, 0x68, 0x70};
constexpr DWORD kDataBit = 1u << kCommandDataPin;
constexpr DWORD kClockBit = 1u << kCommandClockPin;
constexpr DWORD kGpioMutexWaitMs = 30000;

constexpr DWORD kDmaChannel = 2;
constexpr DWORD kDmaInterruptSource = 0x03000002;
constexpr DWORD kDalgn = 0xA0;
constexpr DWORD kRun = 0x80000000u;
constexpr DWORD kEndInterruptBit = 0x4, kBusErrorBit = 0x1;

volatile ULONG* Reg(volatile BYTE* window, DWORD offset) {
    return reinterpret_cast<volatile ULONG*>(window + offset);
}

ULONG Read(volatile BYTE* window, DWORD offset) { return READ_REGISTER_ULONG(Reg(window, offset)); }
void Write(volatile BYTE* window, DWORD offset, ULONG value) { WRITE_REGISTER_ULONG(Reg(window, offset), value); }

struct PortPins {
    int outputs[2];
    int outputCount;
    int inputs[3];
    int functions[3];
    DWORD clockBit;
    DWORD request;
};

constexpr PortPins kSsp1Pins = {{25, 27}, 2, {23, 24, 26}, {2, 2, 1}, 0x800000, 13};
constexpr PortPins kSsp2Pins = {{13, 19}, 2, {11, 14, 22}, {2, 2, 3}, 0x8, 15};
constexpr PortPins kSsp3Pins = {{81, 0}, 1, {39, 52, 82}, {3, 2, 1}, 0x10, 66};

// A base other than the first two is taken as port 3, with that port's pins, clock bit and DMA
// request.
const PortPins& PinsOf(DWORD sspBase) {
    if (sspBase == kSsp1Base) return kSsp1Pins;
    if (sspBase == kSsp2Base) return kSsp2Pins;
    return kSsp3Pins;
}

// Direction and function of one pin; the caller holds "GPIO--MUTEX".
void SetPin(volatile BYTE* gpio, int pin, bool output, int function) {
    // A bank has 32 pins, a function register 16 pins of two bits each. Pin 82 gives bank 2, n 18,
    // the register at 0x68 and shift 4.
    int bank = pin / 32, n = pin % 32;
    ULONG bit = 1u << n;
    // Clearing the level first makes a pin that turns into an output start low instead of driving
    // whatever its latch held.
    if (output) Write(gpio, kGpcr[bank], bit);
    ULONG dir = Read(gpio, kGpdr[bank]);
    Write(gpio, kGpdr[bank], output ? (dir | bit) : (dir & ~bit));
    DWORD gafr = n < 16 ? kGafrLow[bank] : kGafrHigh[bank];
    int shift = 2 * (n % 16);
    ULONG f = Read(gpio, gafr) & ~(3u << shift);
    Write(gpio, gafr, f | (ULONG(function) << shift));
}

// "DMA_CHANNEL_%d" of the channel.
void DmaEventName(DWORD channel, WCHAR (&name)[32]) { FormatObjectName(u"DMA_CHANNEL_", channel, nullptr, name, 32); }

BYTE* PageAt(SensorHardware* hw, DWORD page) { return hw->captureMemory + page * hw->pageSize; }

}  // namespace

SensorBoard& TheSensorBoard() { return board; }

PVOID MapRegisterWindow(DWORD interfaceType, DWORD physical, DWORD length, DWORD* staticAddress) {
    PHYSICAL_ADDRESS bus{};
    bus.LowPart = physical;
    PHYSICAL_ADDRESS translated{};
    ULONG space = 0;
    if (!HalTranslateBusAddress(INTERFACE_TYPE(interfaceType), 0, bus, &space, &translated)) return nullptr;
    if (space == 1) {
        if (staticAddress != nullptr) *staticAddress = translated.LowPart;
        return reinterpret_cast<PVOID>(uintptr_t(translated.LowPart));
    }
    PVOID mapped = MmMapIoSpace(translated, length, FALSE);
    if (mapped == nullptr) return nullptr;
    if (staticAddress != nullptr) {
        PVOID kernel = nullptr;
        ULONG staticSpace = 0;
        if (!TransBusAddrToStatic(INTERFACE_TYPE(interfaceType), 0, bus, length, &staticSpace, &kernel)) {
            // The caller gets both addresses or neither: the new mapping is undone, so a null
            // result leaves nothing to unmap.
            MmUnmapIoSpace(mapped, length);
            return nullptr;
        }
        *staticAddress = DWORD(reinterpret_cast<uintptr_t>(kernel));
    }
    return mapped;
}

// Works from the pins to the port clock to the port itself, because the SSP registers need their
// clock before they are written. The supply pin and both command lines end at level 0, so the
// sensor stays off until SensorPowerOn.
void ConfigureSspPins(SensorHardware* hw) {
    if (hw == nullptr || board.gpio == nullptr || board.clock == nullptr || hw->sspRegisters == nullptr) return;
    const PortPins& port = PinsOf(hw->sspBase);
    volatile BYTE* gpio = board.gpio;
    // Direction and function are read-modify-write: serialised with every
    // other deliverable; a holder that never lets go is waited out.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"GPIO--MUTEX");
    DWORD wait = mutex != nullptr ? WaitForSingleObject(mutex, kGpioMutexWaitMs) : WAIT_FAILED;
    for (int i = 0; i < port.outputCount; i++) SetPin(gpio, port.outputs[i], true, 0);
    for (int i = 0; i < 3; i++) SetPin(gpio, port.inputs[i], false, port.functions[i]);
    // The command lines are GPIO 25 and 27 whatever the port.
    SetPin(gpio, kCommandDataPin, true, 0);
    SetPin(gpio, kCommandClockPin, true, 0);
    // An abandoned mutex also belongs to this thread after the wait and is released too; after a
    // timeout there is nothing to release.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
    if (mutex != nullptr) CloseHandle(mutex);

    Write(board.clock, kCken, Read(board.clock, kCken) | port.clockBit);
    const int power = int(board.powerGpio & 0xFF);
    SetGpioModeLocked(const_cast<BYTE*>(gpio), power, 1, 0);
    Write(gpio, kGpcr0, kClockBit);
    Write(gpio, kGpcr0, kDataBit);
    SetGpioLevel(const_cast<BYTE*>(gpio), power, 0);
    // The port is set up while disabled; 0x07 and 0x87 differ only in bit 7, the enable bit.
    Write(hw->sspRegisters, kSscr0, kSscr0Off);
    Write(hw->sspRegisters, kSscr1, kSscr1Value);
    Write(hw->sspRegisters, kSssr, kSssrClearAll);
    Sleep(10);
    Write(hw->sspRegisters, kSscr0, kSscr0On);
}

// Returns at once in D0, so WriteSensorCommand can call it for each command without paying the
// pause again.
void SensorPowerOn(SensorDevice* device) {
    if (device == nullptr || device->hardware == nullptr || device->powerState == kPowerD0) return;
    SensorHardware* hw = device->hardware;
    SetGpioLevel(const_cast<BYTE*>(board.gpio), int(board.powerGpio & 0xFF), 1);
    device->powerState = kPowerD0;
    Sleep(board.pausePowerOn);
    // Errors are cleared and the receive FIFO is read empty, so that bytes from before or during
    // power-up are not taken for image data.
    Write(hw->sspRegisters, kSssr, kSssrClearErrors);
    Write(hw->sspRegisters, kSscr0, kSscr0On);
    while (Read(hw->sspRegisters, kSssr) & kSssrNotEmpty) Read(hw->sspRegisters, kSsdr);
}

void SensorPowerOff(SensorDevice* device) {
    if (device == nullptr || device->hardware == nullptr || device->powerState == kPowerD4) return;
    // The command lines go low before the supply is switched off, so neither keeps driving an
    // unpowered sensor.
    Write(board.gpio, kGpcr0, kClockBit);
    Write(board.gpio, kGpcr0, kDataBit);
    SetGpioLevel(const_cast<BYTE*>(board.gpio), int(board.powerGpio & 0xFF), 0);
    Write(device->hardware->sspRegisters, kSscr0, kSscr0Off);
    device->powerState = kPowerD4;
    Sleep(board.pausePowerOff);
}

// Returns count when sent, 0 when the command is refused and -1 without a device. 510 bytes pass,
// 511 are refused whole. A count of 0 also returns 0, yet powers the sensor on.
int WriteSensorCommand(SensorDevice* device, const BYTE* bytes, int count) {
    if (device == nullptr || device->hardware == nullptr) return -1;
    if (count > kMaxCommandBytes) return 0;
    if (count < 0 || (count > 0 && bytes == nullptr)) return 0;
    // Held for the whole command, so that the bits of two commands cannot mix on the shared lines.
    EnterCriticalSection(&device->lock);
    SensorPowerOn(device);
    for (int i = 0; i < count; i++)
        for (int bit = 7; bit >= 0; bit--) {
            // Bits go highest first: 0x82 is sent as 1 0 0 0 0 0 1 0. The data line changes while
            // the clock is high and must be in place before it falls.
            Write(board.gpio, kGpsr0, kClockBit);
            Write(board.gpio, (bytes[i] >> bit) & 1 ? kGpsr0 : kGpcr0, kDataBit);
            Write(board.gpio, kGpcr0, kClockBit);  // the sensor takes the bit here
        }
    Write(board.gpio, kGpcr0, kDataBit);
    LeaveCriticalSection(&device->lock);
    return count;
}

// Returns 0 on success and 1 on failure, the reverse of the BOOL functions below. The DMA window
// is mapped once and then reused.
int RequestDmaInterrupt(DWORD* channel) {
    if (channel == nullptr) return 1;
    DWORD source = kDmaInterruptSource;
    DWORD sysIntr = 0;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &source, sizeof source, &sysIntr, sizeof sysIntr, nullptr))
        return 1;
    board.dmaSysIntr = sysIntr;
    *channel = kDmaChannel;
    if (board.dma == nullptr)
        board.dma = static_cast<volatile BYTE*>(MapRegisterWindow(Internal, kDmaPhysicalBase, kDmaWindowLength, nullptr));
    return board.dma == nullptr ? 1 : 0;
}

// A failure returns at once and leaves what was obtained in the records. ReleaseCaptureDma tests
// each part separately, so it can also undo a partial set-up.
BOOL SetupCaptureDma(SensorDevice* device) {
    if (device == nullptr || device->hardware == nullptr) return FALSE;
    SensorHardware* hw = device->hardware;
    device->dmaChannel = kNoDmaChannel;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    ULONG physical = 0;
    // The two pages are physically contiguous, so the second starts pageSize after the first for
    // the DMA controller too. They are uncached because the CPU reads what the controller writes
    // behind its cache.
    hw->captureMemory = static_cast<BYTE*>(
        AllocPhysMem(2 * info.dwPageSize, PAGE_READWRITE | PAGE_NOCACHE, 0, 0, &physical));
    if (hw->captureMemory == nullptr) return FALSE;
    hw->capturePhysical = physical;
    hw->pageSize = info.dwPageSize;
    DWORD channel = 0;
    if (RequestDmaInterrupt(&channel) != 0) return FALSE;
    device->dmaChannel = channel;
    WCHAR name[32];
    DmaEventName(channel, name);
    device->dmaEvent = CreateEventW(nullptr, FALSE, FALSE, name);
    if (device->dmaEvent == nullptr || !InterruptInitialize(board.dmaSysIntr, device->dmaEvent, nullptr, 0))
        return FALSE;
    device->dmaRequest = PinsOf(hw->sspBase).request;
    return TRUE;
}

BOOL ReleaseCaptureDma(SensorDevice* device) {
    if (device == nullptr || device->hardware == nullptr) return FALSE;
    SensorHardware* hw = device->hardware;
    if (device->dmaChannel != 0 && device->dmaChannel != kNoDmaChannel) {
        // The channel stops before anything else is released: while running it would keep writing
        // to the pages freed below and raising interrupts for the event closed below.
        HaltDmaChannel(device->dmaChannel);
        device->dmaChannel = kNoDmaChannel;
    }
    if (board.dmaSysIntr != 0) {
        InterruptDisable(board.dmaSysIntr);
        board.dmaSysIntr = 0;
    }
    if (device->dmaEvent != nullptr) {
        CloseHandle(device->dmaEvent);
        device->dmaEvent = nullptr;
    }
    if (hw->captureMemory != nullptr) {
        hw->pageSize = 0;
        FreePhysMem(hw->captureMemory);
        hw->captureMemory = nullptr;
        hw->capturePhysical = 0;
    }
    return TRUE;
}

// Zero bytesPerBlock halts the channel and clears both pages; otherwise the ring is started and
// its event returned. Null therefore stands for a stop as well as for a refused start.
HANDLE StartDmaCapture(SensorDevice* device, WORD bytesPerBlock, DWORD blocks) {
    if (device == nullptr || device->hardware == nullptr) return nullptr;
    SensorHardware* hw = device->hardware;
    EnterCriticalSection(&device->lock);
    // Counted on every call that gets this far, even one that starts nothing, because the pages
    // may change in either case.
    InterlockedIncrement(&hw->captureGeneration);
    HANDLE result = nullptr;
    if (device->dmaChannel == 0 || device->dmaChannel == kNoDmaChannel || hw->captureMemory == nullptr ||
        board.dma == nullptr) {
        hw->bytesPerBlock = 0;
    } else {
        // The channel must stand still before the pages are touched: each page holds its
        // descriptor in its first 16 bytes, and the ring fetches it again on every turn.
        HaltDmaChannel(device->dmaChannel);
        if (bytesPerBlock == 0) {
            for (DWORD i = 0; i < 2 * hw->pageSize; i++) hw->captureMemory[i] = 0;
            hw->bytesPerBlock = 0;
        } else {
            if (blocks == 0) blocks = 1;
            hw->blocksPerPage = blocks;
            hw->pageIndex = 0;
            hw->bytesPerBlock = bytesPerBlock;
            // Unsigned and wide: a total that does not fit a page never
            // reaches the channel.
            const ULONGLONG length = ULONGLONG(bytesPerBlock) * blocks;
            // The descriptor takes 16 bytes of each page, so a 4096-byte page leaves 4080: 102
            // blocks of 40 bytes fit, 103 do not. The other bound is the 13-bit length field.
            const DWORD limit = hw->pageSize - 16 < kMaxDmaLength ? hw->pageSize - 16 : kMaxDmaLength;
            if (length > limit) {
                hw->bytesPerBlock = 0;
            } else {
                volatile BYTE* ssp = hw->sspRegisters;
                // After an overrun or bit-count error the port is switched off and on around the
                // clearing; otherwise reading the FIFO empty keeps old bytes out of the new
                // capture.
                if (Read(ssp, kSssr) & (kSssrOverrun | kSssrBitCount)) {
                    Write(ssp, kSscr0, kSscr0Off);
                    Write(ssp, kSssr, kSssrClearErrors);
                    Write(ssp, kSscr0, kSscr0On);
                    Sleep(0);
                } else {
                    while (Read(ssp, kSssr) & kSssrNotEmpty) Read(ssp, kSsdr);
                }
                DmaCommand command{};
                command.length = DWORD(length);
                command.width = 1;
                command.burstSize = 1;
                // Both descriptors get this flag, so an interrupt comes as each page fills. Only
                // the target address advances, since the source is a single FIFO register.
                command.endInterrupt = 1;
                command.flowSource = 1;
                command.incrementTarget = 1;
                // These are physical addresses for the controller; da and db are the CPU's
                // pointers to the same pages. Each page names the other as next, so the ring runs
                // until it is halted.
                const DWORD a = hw->capturePhysical, b = hw->capturePhysical + hw->pageSize;
                auto* da = reinterpret_cast<volatile DmaDescriptor*>(PageAt(hw, 0));
                auto* db = reinterpret_cast<volatile DmaDescriptor*>(PageAt(hw, 1));
                FillDmaDescriptor(da, b, 0, 0, hw->sspBase + kSsdr, a + 16, command);
                FillDmaDescriptor(db, a, 0, 0, hw->sspBase + kSsdr, b + 16, command);
                ProgramDmaChannel(a, device->dmaChannel, device->dmaRequest, 0);
                // The interrupt is acknowledged before the run bit is set, because the kernel
                // delivers no further one while an earlier one is outstanding.
                InterruptDone(board.dmaSysIntr);
                RunDmaChannel(device->dmaChannel);
                result = device->dmaEvent;
            }
        }
    }
    LeaveCriticalSection(&device->lock);
    return result;
}

// Each field is cut to its width so that it cannot spill into its neighbours. The settings of
// StartDmaCapture with length 100 give 0x60214064.
DWORD DmaCommandWord(const DmaCommand& c) {
    return (c.length & kMaxDmaLength) | (c.width & 3) << 14 | (c.burstSize & 3) << 16 | (c.bit18 & 1) << 18 |
           (c.bit19 & 1) << 19 | (c.bit20 & 1) << 20 | (c.endInterrupt & 1) << 21 | (c.startInterrupt & 1) << 22 |
           (c.addressMode & 1) << 23 | (c.compareEnable & 1) << 25 | (c.flowTarget & 1) << 28 |
           (c.flowSource & 1) << 29 | (c.incrementTarget & 1) << 30 | (c.incrementSource & 1u) << 31;
}

void FillDmaDescriptor(volatile DmaDescriptor* d, DWORD next, DWORD stop, DWORD branch, DWORD source, DWORD target,
                       const DmaCommand& command) {
    // Descriptors are 16-byte aligned, which frees the low address bits for flags: bit 0 is stop,
    // bit 1 is branch.
    d->ddadr = (next & ~0xFu) + 2 * (branch & 1) + (stop & 1);
    d->dsadr = source;
    d->dtadr = target;
    d->dcmd = DmaCommandWord(command);
}

// Only loads the first descriptor; RunDmaChannel must follow. On channel 2, request 13 writes 0x82
// at 0x134 and request 66 at 0x1108; 99 and numbers from 128 up leave the request mapping
// untouched.
void ProgramDmaChannel(DWORD descriptor, DWORD channel, DWORD request, DWORD alignment) {
    if (board.dma == nullptr || channel >= 32) return;
    if (alignment == 1) Write(board.dma, kDalgn, Read(board.dma, kDalgn) | (1u << channel));
    if (request != 99 && request < 128)
        Write(board.dma, request < 64 ? 0x100 + 4 * request : 0x1100 + 4 * (request - 64), 0x80 | channel);
    Write(board.dma, 0x200 + 16 * channel, descriptor);
}

void RunDmaChannel(DWORD channel) {
    if (board.dma == nullptr || channel >= 32) return;
    // The sticky bits are write-one-to-clear: keep them out of the write.
    Write(board.dma, 4 * channel, (Read(board.dma, 4 * channel) & ~(kEndInterruptBit | kBusErrorBit | 0x2)) | kRun);
}

void HaltDmaChannel(DWORD channel) {
    if (board.dma == nullptr || channel >= 32) return;
    // Stops the channel and clears its end and bus-error bits, so that a
    // restart does not begin with a stale interrupt.
    Write(board.dma, 4 * channel, kEndInterruptBit | kBusErrorBit);
}

int HostLink::Send(const BYTE* bytes, int count) { return WriteSensorCommand(device_, bytes, count); }

HANDLE HostLink::StartRead(WORD bytesPerBlock, DWORD blocks, DWORD) {
    return StartDmaCapture(device_, bytesPerBlock, blocks);
}
