// The capture hardware of the swipe sensor: the SSP port that receives its
// image stream, the two GPIO lines that carry commands to it, its supply pin,
// and the DMA ring that fills two uncached pages in turn.
#pragma once

#include <windows.h>

#include <ceddk.h>

// Physical addresses of the blocks the driver maps.
constexpr DWORD kGpioPhysicalBase = 0x40E00000;
constexpr DWORD kGpioWindowLength = 0x14C;
constexpr DWORD kClockPhysicalBase = 0x41300000;
constexpr DWORD kClockWindowLength = 16;
constexpr DWORD kDmaPhysicalBase = 0x40000000;
constexpr DWORD kDmaWindowLength = 8192;
constexpr DWORD kSsp1Base = 0x41000000;
constexpr DWORD kSsp2Base = 0x41700000;

constexpr DWORD kPowerD0 = 0;
constexpr DWORD kPowerD4 = 4;
constexpr DWORD kNoDmaChannel = 255;
constexpr int kCommandDataPin = 25;
constexpr int kCommandClockPin = 27;
constexpr int kMaxCommandBytes = 510;

struct SensorHardware {
    DWORD interfaceType;
    DWORD sspBase;
    DWORD sspLength;
    DWORD arrayIndex;
    DWORD openAccess;
    volatile BYTE* sspRegisters;
    DWORD gpioStatic;
    DWORD clockStatic;
    DWORD openCount;
    DWORD readTimeouts[5];
    BYTE* captureMemory;
    DWORD capturePhysical;
    DWORD pageIndex;
    DWORD bytesPerBlock;
    DWORD pageSize;
    DWORD blocksPerPage;
    // Counts the captures started and stopped (under the device lock): a
    // page taken from one capture is stale once another has begun, which
    // may have cleared it or be filling it again.
    LONG volatile captureGeneration;
};

struct SensorDevice;
class SensorChip;

// What the sensor chip classes reach the hardware through.
class HostLinkBase {
public:
    virtual ~HostLinkBase() = default;
    virtual int Send(const BYTE* bytes, int count) = 0;
    virtual int Reserved() = 0;
    virtual HANDLE StartRead(WORD bytesPerBlock, DWORD blocks, DWORD unused) { (void)bytesPerBlock; (void)blocks; (void)unused; return reinterpret_cast<HANDLE>(1); }
    virtual SensorDevice* Owner() = 0;
};

class HostLink : public HostLinkBase {
public:
    explicit HostLink(SensorDevice* device) : device_(device) {}
    int Send(const BYTE* bytes, int count) override;
    int Reserved() override { return 0; }
    HANDLE StartRead(WORD bytesPerBlock, DWORD blocks, DWORD unused) override;
    SensorDevice* Owner() override { return device_; }

private:
    SensorDevice* device_;
};

// The fields of the device record that the capture hardware owns.
struct SensorDevice {
    SensorHardware* hardware;
    CRITICAL_SECTION lock;
    HANDLE dmaEvent;
    DWORD stopCapture;
    DWORD powerState;
    DWORD dmaChannel;
    DWORD dmaRequest;
    HostLink* link;

    // The stream driver's part (fgs_device.h).
    DWORD instance;  // 0: the record is free
    HANDLE captureThread;
    HANDLE workerThread;
    HANDLE workerQueue;  // write end, opened by the capture thread
    DWORD captureThreadId;
    LONG volatile frameFlag;  // 1: the shared frame memory is held for the reader
    HANDLE memoryEvent;
    HANDLE mappingFile;
    HANDLE mapping;
    BYTE* view;
    DWORD sharedSize;
    DWORD navigationDelay;
    WCHAR fileName[16];
    WCHAR mappingName[16];
    DWORD chipId;
    SensorChip* chip;
    HANDLE captureReady;      // set once the capture thread has its view, its queue and the worker
    BYTE* captureView;        // the capture thread's own view
    DWORD managerPowerState;  // what the power manager asked for: 0 D0, else off
};

// Driver-wide: the mapped windows, the DMA channel's system interrupt and the
// power settings.
struct SensorBoard {
    volatile BYTE* gpio;
    volatile BYTE* clock;
    volatile BYTE* dma;
    DWORD dmaSysIntr;  // 0: none
    DWORD powerGpio;
    DWORD pausePowerOn;
    DWORD pausePowerOff;
};
SensorBoard& TheSensorBoard();

PVOID MapRegisterWindow(DWORD interfaceType, DWORD physical, DWORD length, DWORD* staticAddress);
void ConfigureSspPins(SensorHardware* hw);
void SensorPowerOn(SensorDevice* device);
void SensorPowerOff(SensorDevice* device);
int WriteSensorCommand(SensorDevice* device, const BYTE* bytes, int count);
int RequestDmaInterrupt(DWORD* channel);
BOOL SetupCaptureDma(SensorDevice* device);
BOOL ReleaseCaptureDma(SensorDevice* device);
HANDLE StartDmaCapture(SensorDevice* device, WORD bytesPerBlock, DWORD blocks);

// The DMA command word's fields, each at its bit position.
struct DmaCommand {
    DWORD length;  // bits 0-12
    DWORD width, burstSize;
    DWORD bit18, bit19, bit20;
    DWORD endInterrupt, startInterrupt, addressMode, compareEnable;
    DWORD flowTarget, flowSource, incrementTarget, incrementSource;
};
DWORD DmaCommandWord(const DmaCommand& command);

struct DmaDescriptor {
    DWORD ddadr;
    DWORD dsadr;
    DWORD dtadr;
    DWORD dcmd;
};
static_assert(sizeof(DmaDescriptor) == 16, "DMA descriptor is 16 bytes");

void FillDmaDescriptor(volatile DmaDescriptor* descriptor, DWORD next, DWORD stop, DWORD branch, DWORD source,
                       DWORD target, const DmaCommand& command);
void ProgramDmaChannel(DWORD descriptor, DWORD channel, DWORD request, DWORD alignment);
void RunDmaChannel(DWORD channel);
void HaltDmaChannel(DWORD channel);

// SSP register offsets and values.
constexpr DWORD kSscr0 = 0x00, kSscr1 = 0x04, kSssr = 0x08, kSsdr = 0x10;
constexpr DWORD kSscr0Off = 0x07, kSscr0On = 0x87, kSscr1Value = 0x13D01C10;
constexpr DWORD kSssrNotEmpty = 0x8, kSssrOverrun = 0x80, kSssrBitCount = 0x800000;
constexpr DWORD kSssrClearAll = 0xFC0080, kSssrClearErrors = 0x800080;
constexpr DWORD kDmaCommandFlags = 0x60214000;
constexpr DWORD kMaxDmaLength = 0x1FFF;
