// The library's side of the swipe sensor: the session's module slots, the
// timer, the image records, "FGS1:" with its control codes and shared frame
// memory, the finger waits, the capture of one swipe, and the unpacking of
// raw frames. Everything runs on the thread of the exported operation,
// inside a session (session.h).
#pragma once

#include <cstdint>

#include "fq_status.h"

namespace ridgemx {

// ---- Module slots --------------------------------------------------------

constexpr int kModuleSlots = 17;  // numbered 1 to 17
constexpr int kSlotCallbacks = 1;
constexpr int kSlotMatcher = 6;
constexpr int kSlotSession = 9;
constexpr int kSlotSensor = 11;

struct ModuleSlotTable {
    void* blocks[kModuleSlots];
};

FqStatus CreateModuleSlots();
// Frees every block and the table.
void FreeModuleSlots();
// The block of `number`, allocated on first request and zeroed on every one.
FqStatus AllocModuleSlot(int number, uint32_t size);
// The block, or null (also when there is no table).
void* GetModuleSlot(int number);

template <typename T>
T* SlotBlock(int number) {
    return static_cast<T*>(GetModuleSlot(number));
}

// ---- Timer ---------------------------------------------------------------

void TimerStart();
uint32_t TimerElapsed();  // milliseconds since TimerStart
void SleepMs(uint16_t milliseconds);

// ---- Settings, sensor state, image records ------------------------------

struct SensorSettings {
    uint32_t clock;        // 500000
    uint32_t unknown256;   // 256
    uint16_t resolution;   // 500
    uint16_t unknown308;   // 308
    uint8_t frameWidth;    // 128
    uint8_t frameHeight;   // 8
    uint8_t unknown4;      // 4
    uint8_t zero;
};
// The library's one built-in settings block.
extern const SensorSettings kSensorSettings;

constexpr uint8_t kModeIdle = 0;
constexpr uint8_t kModeCapture = 2;
constexpr uint8_t kModeDetect = 5;

struct SensorState {
    const SensorSettings* settings;
    uint8_t* shared;      // the mapped shared frame memory, or null
    uint32_t sharedSize;  // 0 when not mapped
    uint8_t started;      // powered up by this session
    uint8_t mode;
};

constexpr uint16_t kImageRawFrames = 6;
constexpr uint16_t kImagePreview = 7;
constexpr uint32_t kRawFrameBufferBytes = 751474;
constexpr uint8_t kOperationNone = 0;
constexpr uint8_t kOperationEnrol = 1;
constexpr uint8_t kOperationVerify = 3;

struct ImageRecord {
    uint32_t zero;
    uint32_t pixelBytes;
    uint8_t* pixels;
    uint16_t kind;
    uint16_t width;
    uint16_t height;
    uint16_t bitsPerPixel;
    uint16_t resolution;
    uint8_t ownsRecord;
    uint8_t ownsPixels;
    uint8_t operation;
    uint8_t swipeNumber;
};

FqStatus CreateImageRecord(ImageRecord** out, uint16_t kind, uint8_t* pixels, uint32_t size);
FqStatus FreeImageRecord(ImageRecord** record);
// The session's capture record (null without a session or an open sensor).
ImageRecord* CaptureRecord();
void MarkCapture(uint8_t operation, uint8_t swipeNumber);

// ---- Device access -------------------------------------------------------

FqStatus SensorOpen(const char16_t* deviceName);
bool SensorMapBuffer();
FqStatus SensorClose();
FqStatus SensorPowerUp();
FqStatus SensorPowerDown();
constexpr uint32_t kHoldTake = 1;
constexpr uint32_t kHoldGive = 2;
FqStatus SensorHold(uint32_t code);
FqStatus SensorCommand(uint8_t mode, const uint32_t (&arguments)[4]);
FqStatus SensorRead(uint8_t* buffer, int32_t length, uint32_t* count, uint32_t timeoutMs);
// The device's hold count (for tests and the flows' checks).
uint32_t SensorHoldCount();

// ---- Sensor steps --------------------------------------------------------

FqStatus OpenSensor(const char16_t* deviceName, const SensorSettings* settings);
void CloseSensor();
FqStatus EnsureSensorStarted();
FqStatus PowerDownIfStarted();
FqStatus SetSensorMode(uint8_t mode);
FqStatus ReadSensorFrame(uint8_t* buffer, int32_t length, uint32_t* count);
constexpr FqStatus kNoFinger = 0;
constexpr FqStatus kFingerOn = 10;
FqStatus PollFinger();
FqStatus WaitFingerOn();
FqStatus WaitFingerOff();
FqStatus CaptureImage(ImageRecord** out);

constexpr uint16_t kMinimumSwipeFrames = 80;
constexpr uint32_t kPollPeriodMs = 25;
constexpr uint32_t kMaxPollReads = 100000;

// ---- Raw frames ----------------------------------------------------------

// The raw frame buffer as the driver fills it (little-endian).
constexpr uint32_t kRawHeaderBytes = 24;
constexpr uint32_t kRawTypeAt = 10;
constexpr uint32_t kRawStoredAt = 12;
constexpr uint32_t kRawSwipeAt = 14;
constexpr uint32_t kRawCarriedAt = 20;
constexpr uint8_t kFrameNarrow = 2;  // 192 x 16, 4-bit
constexpr uint8_t kFrameFull = 3;    // 192 x 16, 4-bit
constexpr uint8_t kFrameSmall = 8;   // 128 x 8, 4-bit
constexpr int kMaxFrameColumns = 192;
constexpr int kMaxFrameRows = 16;

typedef uint32_t (*CounterDifference)(uint32_t a, uint32_t b);
uint32_t CounterDifference14(uint32_t a, uint32_t b);
uint32_t CounterDifference16(uint32_t a, uint32_t b);

struct UnpackedFrame {
    CounterDifference difference;
    uint32_t type;
    uint32_t carried;
    uint32_t counterA;
    uint32_t counterB;
    uint8_t pixels[kMaxFrameColumns * kMaxFrameRows];  // row by row, the output width
};

// Frame geometry of a type: false for a type other than 2, 3 and 8.
bool FrameGeometry(uint8_t type, int* columns, int* rows, uint32_t* frameBytes);
uint16_t RawU16(const uint8_t* buffer, uint32_t at);
// The checked header of a raw frame buffer of `size` bytes: a known type,
// room for every stored frame, and no more swipe frames than stored.
bool RawFramesValid(const uint8_t* buffer, uint32_t size);
// The stored frame's first byte, or null when the index is not below the
// number stored or the buffer is not valid.
const uint8_t* FrameAddress(const uint8_t* buffer, uint32_t size, uint32_t storedIndex);
// Frame k of the swipe (0 the newest) cut to width W in the middle, turned
// by 180 degrees when `turn` is 0.
FqStatus UnpackFrameRecord(const uint8_t* buffer, uint32_t size, uint32_t k, int width, UnpackedFrame* out,
                           int turn);

}  // namespace ridgemx
