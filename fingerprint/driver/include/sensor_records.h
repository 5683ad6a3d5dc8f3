// The records the sensor chips share with the rest of the driver and with
// the fingerprint library: the flag word of the block handlers, the header
// of the shared frame memory, the status reply and the motion curve table;
// the command packet and the control codes are in fgs_interface.h.
// Little-endian; the device and the host agree.
#pragma once

#include <windows.h>

#include <cstddef>

#include "fgs_interface.h"

// Flags returned by every block handler.
constexpr DWORD kResultStop = 1;          // send the stop sequence, mode 0
constexpr DWORD kResultViewComplete = 2;  // fill the header, set the ready bit
constexpr DWORD kResultFrameAdded = 4;    // count the frame
constexpr DWORD kResultFingerFrame = 8;   // the added frame showed the finger

// View kinds (header byte 10).
constexpr BYTE kViewRaw = 1;
constexpr BYTE kViewNarrow = 2;
constexpr BYTE kViewFull = 3;
constexpr BYTE kViewNavigation = 4;
constexpr BYTE kViewDetection = 7;
constexpr BYTE kViewCaptureB = 8;

// Header byte 11.
constexpr BYTE kViewReady = 0x01;
constexpr BYTE kViewSwipeStarted = 0x02;

// The first 24 bytes of the shared frame memory.
struct FrameViewHeader {
    BYTE format;           // 1 modes 1 and 5, 6 mode 2, 0 mode 3
    BYTE navigationKind;   // mode 3: 16, or 1 (family B with option 0x40)
    BYTE one;
    BYTE zero;
    BYTE identity9F;
    BYTE identity9D;
    BYTE gainIdentification[2];
    BYTE unused8;
    BYTE errorCode;        // family B
    BYTE kind;
    BYTE flags;
    WORD count;            // frames (capture), bytes (raw); results in detection and navigation
    WORD fingerCount;      // frames stored when the last finger frame was added
    WORD frameCounter;     // the chip's frame counter at completion
    WORD capacity;         // frames
    DWORD patternWord;
};
static_assert(sizeof(FrameViewHeader) == 24, "view header is 24 bytes");
static_assert(offsetof(FrameViewHeader, kind) == 10 && offsetof(FrameViewHeader, count) == 12, "view header layout");
static_assert(offsetof(FrameViewHeader, capacity) == 18 && offsetof(FrameViewHeader, patternWord) == 20, "view header layout");

constexpr DWORD kViewHeaderBytes = 24;
constexpr DWORD kRawDataOffset = 14;

struct SensorStatusReply {
    WORD size;  // 152
    BYTE mode;
    BYTE chipId;
    DWORD options;
    BYTE zero8[120];
    BYTE fingerState;
    signed char viewState;  // -1, 0 capturing with the finger on, 1 a ready view in mode 0
    WORD viewCount;
    WORD viewFingerCount;
    BYTE zero134[2];
    BYTE captureVariant;
    BYTE zero137[3];
    DWORD patternWord;
    BYTE settings[5];  // plus one: click release, hold, move limit, x curve row, y curve row
    BYTE zero149[3];
};
static_assert(sizeof(SensorStatusReply) == 152, "status reply is 152 bytes");
static_assert(offsetof(SensorStatusReply, fingerState) == 128 && offsetof(SensorStatusReply, viewCount) == 130,
              "status reply layout");
static_assert(offsetof(SensorStatusReply, captureVariant) == 136 && offsetof(SensorStatusReply, settings) == 144,
              "status reply layout");

// Table-load bytes, from packet byte 3 on: the x and y selectors, then the
// x curve at 2 and the y curve at 258.
constexpr DWORD kTableLoadXCurve = 2;
constexpr DWORD kTableLoadYCurve = 258;
constexpr DWORD kTableLoadBytes = kTableLoadYCurve + 20;

// Seven rows of four groups (comparison candidates 0 to 3) of five steps
// (absolute displacement 0 to 4). Setting value r + 1 selects row r.
constexpr int kCurveRows = 7;
constexpr int kDefaultCurveRow = 6;
extern const signed char MotionCurveTable[kCurveRows][20];
