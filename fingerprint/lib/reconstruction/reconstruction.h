// Swipe reconstruction: how far the finger moved between consecutive frames
// of a swipe (on 1-bit planes of the frames), the finger image joined from
// the new rows of each frame into up to five strips, and the judgement of
// the swipe (too fast, too slow, too short, off to one side, too little
// pressure, a dirty sensor).
#pragma once

#include <cstdint>

#include "fq_status.h"
#include "images.h"
#include "sensor.h"

namespace ridgemx {

// A swipe without a frame of enough contact, or frames of an unknown type:
// a failure that is not a swipe fault.
constexpr FqStatus kNoStartFrame = 9;

constexpr int kMinDirectionFrames = 5;
constexpr uint32_t kBreakDistance = 72;  // a match distance above it is a break
constexpr int kMaxShift = 5;
constexpr int kStrips = 5;
constexpr int kStripCells = 97;  // rows of a strip while it is assembled
constexpr int kStripSpan = 96;
constexpr int kContactGrey = 192;     // a pixel darker than this touches
constexpr int kContactPixels = 192;   // pixels of a start frame

// The geometry of a frame type and the part of it that is matched.
struct SwipeGeometry {
    uint8_t type;
    int width;       // native columns
    int rows;
    int offset;      // columns left out of the matching at each side
    int workWidth;   // width - 2 x offset
};
bool SwipeGeometryOf(uint8_t type, SwipeGeometry* g);

constexpr int kPlaneWordsPerRow = 6;

// One frame of the swipe in the forms the matching uses. The bit planes
// hold the most significant bit of each pixel, leftmost column in the most
// significant bit: 16-row frames in rows of 6 words, 8-row frames in
// compact rows of 4 words. The grey form holds only the middle rows.
struct WorkingFrame {
    CounterDifference difference;
    uint32_t type;
    uint32_t carried;
    uint32_t counterA;
    uint32_t counterB;
    uint8_t grey[kMaxFrameColumns * kMaxFrameRows];
    uint32_t planes[kMaxFrameRows * kPlaneWordsPerRow];
    uint32_t greyForm;  // 1 when the grey area holds the grey form
    int32_t planesOf;   // the frame the planes were made from, -1 none
    int32_t greyOf;
};

enum class FrameForm { Planes, Grey };
void InitWorkingFrame(WorkingFrame* f);
// Frame k cut to the working width, turned by 180 degrees when `turn` is 0.
FqStatus PrepareFrameForm(const uint8_t* buffer, uint32_t size, const SwipeGeometry& g, uint32_t k, int turn,
                          FrameForm form, WorkingFrame* f);

struct OffsetMatch {
    uint32_t distance;
    int16_t shift;    // columns, the negated shift of b that matched
    int16_t overlap;  // rows the two frames share
};
// The best overlap and horizontal shift of frame b against frame a, on
// their bit planes; a's bottom rows against b's top rows.
OffsetMatch OffsetSearch(const uint32_t* planesA, const uint32_t* planesB, int indexA, int indexB,
                         const SwipeGeometry& g);

// 1 for frames as stored, 0 for frames turned by 180 degrees.
FqStatus DecideSwipeDirection(const uint8_t* buffer, uint32_t size, int* turn);
// The direction and the first frame of enough contact; kNoStartFrame when
// there is none.
FqStatus FindStartFrame(const uint8_t* buffer, uint32_t size, int* turn, int* start);

// The speed of a pair in 1/256 row of skew over the frame's width, or 0
// when the frame period lies outside the sensor's window.
uint16_t EstimateSpeed(const WorkingFrame& earlier, const WorkingFrame& later, int newRows, const SwipeGeometry& g);

struct FrameEdgeInfo {
    uint32_t dirtA;
    uint32_t dirtB;
    uint16_t leftMargin;
    uint16_t rightMargin;
};
// Needs both forms of the frame.
FrameEdgeInfo FrameEdges(const WorkingFrame& f, const SwipeGeometry& g);

// A frame-pair record is a SegmentRecord of the image side; its fields
// read as below.
typedef SegmentRecord FramePairRecord;
inline uint32_t& DirtA(FramePairRecord* r) { return r->value1; }
inline uint32_t& DirtB(FramePairRecord* r) { return r->value2; }
inline uint32_t& Skipped(FramePairRecord* r) { return r->zeroed; }
inline uint32_t& OpenFlag(FramePairRecord* r) { return r->one; }
inline int16_t& Strip(FramePairRecord* r) { return r->unset; }
inline uint16_t& Speed(FramePairRecord* r) { return r->shift; }
inline int16_t& PositionX(FramePairRecord* r) { return r->step; }
inline int16_t& PositionY(FramePairRecord* r) { return r->position; }
inline uint16_t& Distance(FramePairRecord* r) { return r->difference; }
inline uint16_t& LeftMargin(FramePairRecord* r) { return r->value3; }
inline uint16_t& RightMargin(FramePairRecord* r) { return r->value4; }
inline FramePairRecord* PairAt(const SegmentList* list, int i) { return static_cast<FramePairRecord*>(list->data[i]); }

void SmoothSpeeds(SegmentList* records);
// The five largest piece lengths, descending, each at most 96 (0 for none).
void StripLengths(const SegmentList* records, int rows, int16_t (&lengths)[kStrips]);

// What the assembly needs of the swipe besides its records.
struct SwipeLayout {
    const uint8_t* buffer;
    uint32_t size;
    SwipeGeometry geometry;
    int turn;
    int16_t minX, maxX;
};
// Joins the records' frames into the set's strips; FQ_ERR_NO_MEMORY leaves
// the set without strips.
FqStatus AssembleImage(const SwipeLayout& layout, SegmentList* records, ReconstructionSet* set);

FqStatus ClassifySwipe(uint32_t breaks, const uint8_t* buffer, uint32_t size, const SegmentList* records);

// Sets the set's parameters, makes its strips (as many as can be had) and
// reconstructs the swipe into them.
FqStatus RunReconstruction(const uint8_t* buffer, uint32_t size, ReconstructionSet* set);
FqStatus ReconstructSwipe(const uint8_t* buffer, uint32_t size, ReconstructionSet* set);

// Raises the event of a swipe fault; `raised` tells whether one went out.
FqStatus MapSwipeFault(FqStatus status, int* raised);

struct FaultFlags {
    uint32_t tooFast;
    uint32_t tooSlow;
    uint32_t farLeft;
    uint32_t farRight;
    uint32_t tooShort;
    uint32_t dirty;
    uint32_t lowPressure;
};
// Records a swipe fault and returns 0; any other status comes back with no
// flag set.
FqStatus MapFaultFlags(FqStatus status, FaultFlags* flags);

}  // namespace ridgemx
