// Swipe frame selection: which capture frames stay in the shared frame
// memory while a finger is swiped over the sensor.
//
// Glossary: here a "line" is one of the sensor's long-axis positions (192 in
// family A, 128 in family B) and a "column" one of the 16 or 8 positions
// along the swipe axis. The fingerprint library calls the same things
// columns and rows. In a frame, line k is W / 2 bytes; the low nibble of a
// byte is the even column.
#pragma once

#include <windows.h>

#include <cstddef>

constexpr DWORD kSwipeMarker = 0xBEEFFACE;

// One-bit planes of 128 lines: group g covers lines 32g to 32g + 31, word j
// of a group is column j, and line 32g + r is bit 31 - r.
typedef DWORD PlaneSet[4][16];

// The selector's record, kept in the last frame slot(s) during the swipe
// and appended after the kept frames at its end.
struct SwipeState {
    signed char direction;  // 0 not known yet, 1 or -1
    BYTE zero1[11];
    WORD marker12;  // 0xFF00
    WORD zero14;
    BYTE zero16[8];
    DWORD marker;  // kSwipeMarker
    DWORD width;
    DWORD framesSeen;  // after the first
    DWORD referenceNumber;
    DWORD previousReferenceNumber;
    DWORD pendingNumber;
    LONG pendingRowShift;
    LONG pendingColumnShift;
    LONG columnTravel;  // starts at W
    DWORD travelMagnitude;
    DWORD zero64;
    LONG rowShift;  // of the last search
    LONG columnShift;
    LONG distance;  // bits, of the last successful search
    LONG startShiftForward;   // starting column shift for direction 1
    LONG startShiftBackward;  // for direction -1
    DWORD familyValue;        // 14 family A, 6 family B
    BYTE zero92[8];
    LONG votes;
    DWORD pending;  // a pending frame waits
    DWORD far;      // the pending frame is 8 or more frames after the reference
    PlaneSet reference;
    PlaneSet current;
    PlaneSet pendingPlanes;
};
static_assert(sizeof(SwipeState) == 880, "swipe record is 880 bytes");
static_assert(offsetof(SwipeState, marker) == 24 && offsetof(SwipeState, familyValue) == 88, "swipe record layout");
static_assert(offsetof(SwipeState, votes) == 100 && offsetof(SwipeState, reference) == 112, "swipe record layout");
static_assert(offsetof(SwipeState, pendingPlanes) == 624, "swipe record layout");

struct SwipeGeometry {
    DWORD frameSize;
    int width;           // columns
    int recordSlots;     // slots the record takes at the end
    int doneMargin;      // the capture completes at capacity - margin
    DWORD rowShiftByte;  // where a kept frame carries its measured shift
    DWORD columnShiftByte;
    DWORD familyValue;
};
extern const SwipeGeometry kSwipeFamilyA;
extern const SwipeGeometry kSwipeFamilyB;

constexpr int kSwipeGoOn = 0;
constexpr int kSwipeNoFrame = 1;
constexpr int kSwipeComplete = 2;

// 0 go on, 2 capture complete, 1 no view or frame. The view is the shared
// frame memory (16-byte aligned); the frame's shift bytes are written.
int SelectSwipeFrame(const SwipeGeometry& g, BYTE* view, BYTE* frame, int last);
// 1 when the frame is usable.
int BuildPlanes(const BYTE* frame, PlaneSet& planes, int width);
void TrackSwipe(const SwipeGeometry& g, BYTE* view, BYTE* frame, SwipeState* s);
int RegisterFrame(SwipeState* s);
// Direction 1 searches the current frame against the reference, 0 the
// reference against the current frame. 1 on a match.
int SearchShift(SwipeState* s, int direction);
void KeepFrame(const SwipeGeometry& g, BYTE* view, BYTE* frame, SwipeState* s);
void StoreSwipeState(const SwipeGeometry& g, BYTE* view, const SwipeState* s);
// Where the record lies for a slot: its start rounded down to 16, plus 16.
DWORD SwipeStateOffset(const SwipeGeometry& g, DWORD slot);
