// Swipe selection: one-bit planes of the top pixel bit, registration of the
// current frame against the reference in both directions, the direction
// learnt by votes, and the kept frames with their measured shifts.
#include "swipe_select.h"

#include <bit>
#include <cstring>

#include "sensor_records.h"

// Picks from a stream of frames those that together cover a swipe, and records the shift between
// them. SelectSwipeFrame takes one frame per call and keeps everything in the view buffer: header,
// frame slots and, in the last slots, the working state. A frame becomes bit planes, RegisterFrame
// finds its shift against the reference, and TrackSwipe decides its fate. KeepFrame writes a frame
// to the slot at count without advancing count, so it stays pending and replaceable until Promote
// commits it and makes it the reference. At the end the state moves to just behind the kept
// frames.
const SwipeGeometry kSwipeFamilyA = {1705, 16, 1, 2, 1636, 1640, 14};
const SwipeGeometry kSwipeFamilyB = {665, 8, 2, 3, 596, 600, 6};

namespace {

constexpr int kPlaneLines = 128;
constexpr DWORD kLowestBinCount = 1538;  // family A: low 7 bits, then the high bits
// Lines 0 to 4 and 123 to 127 are left out of the distance.
constexpr DWORD kDistanceMask[4] = {0x07FFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFE0};
constexpr int kStartDistance = 56;

FrameViewHeader* Header(BYTE* view) { return reinterpret_cast<FrameViewHeader*>(view); }

LONG Abs(LONG v) { return v < 0 ? -v : v; }

BYTE* Slot(const SwipeGeometry& g, BYTE* view, DWORD slot) { return view + kViewHeaderBytes + slot * g.frameSize; }

SwipeState* StateOf(const SwipeGeometry& g, BYTE* view) {
    DWORD slot = Header(view)->capacity - static_cast<DWORD>(g.recordSlots);
    return reinterpret_cast<SwipeState*>(view + SwipeStateOffset(g, slot));
}

// Toward higher line numbers: bit 31 of group g + 1 takes bit 0 of group g.
void ShiftDown(PlaneSet& p, int width) {
    // Group 3 goes first because each group needs bit 0 of the one before it as it was before the
    // shift. ShiftUp runs the other way for the same reason.
    for (int j = 0; j < width; j++) {
        for (int g = 3; g > 0; g--) p[g][j] = (p[g][j] >> 1) | (p[g - 1][j] << 31);
        p[0][j] >>= 1;
    }
}

void ShiftUp(PlaneSet& p, int width) {
    for (int j = 0; j < width; j++) {
        for (int g = 0; g < 3; g++) p[g][j] = (p[g][j] << 1) | (p[g + 1][j] >> 31);
        p[3][j] <<= 1;
    }
}

int ColumnPairDistance(const PlaneSet& moving, int m, const PlaneSet& fixed, int f) {
    int d = 0;
    for (int g = 0; g < 4; g++) {
        // Each column counts 118 lines. The five lines left out at both ends match the largest row
        // shift, so zeros shifted in at the edges don't add to the distance.
        d += std::popcount((moving[g][m] ^ fixed[g][f]) & kDistanceMask[g]);
        d += std::popcount((moving[g][m + 1] ^ fixed[g][f + 1]) & kDistanceMask[g]);
    }
    return d;
}

void Restart(FrameViewHeader* h) {
    // With count 0 the next frame starts a new swipe, and SelectSwipeFrame then clears the state
    // as well.
    h->count = 0;
    h->fingerCount = 0;
}

void ReplaceFirstFrame(const SwipeGeometry& g, BYTE* view, BYTE* frame, SwipeState* s) {
    FrameViewHeader* h = Header(view);
    // Makes KeepFrame write to slot 0. The frame then counts as pending and is the reference too,
    // which AtWindowEdge detects by the equal frame numbers.
    h->count = 0;
    KeepFrame(g, view, frame, s);
    h->count = 1;
    s->previousReferenceNumber = s->referenceNumber;
    s->referenceNumber = s->pendingNumber;
    std::memcpy(s->reference, s->pendingPlanes, sizeof(PlaneSet));
}

void Promote(SwipeState* s, FrameViewHeader* h) {
    s->pending = 0;
    h->count++;
    s->columnTravel += s->pendingColumnShift;
    s->travelMagnitude = static_cast<DWORD>(Abs(s->columnTravel));
    std::memcpy(s->reference, s->pendingPlanes, sizeof(PlaneSet));
    s->previousReferenceNumber = s->referenceNumber;
    s->referenceNumber = s->pendingNumber;
    // The next search starts at column 0, as the new reference is closer than the old one.
    s->columnShift = 0;
    // Eight or more frames between two references mark a slow stretch, for which TrackSwipe allows
    // one more column of shift. The previous number has to be saved before this.
    s->far = s->pendingNumber - s->previousReferenceNumber >= 8 ? 1 : 0;
}

// A shift on the search's last column, with the direction known and a frame
// of its own pending since the reference.
bool AtWindowEdge(const SwipeState* s, int width) {
    return s->direction != 0 && s->pending && s->pendingNumber != s->referenceNumber &&
           Abs(s->columnShift) >= width - 2;
}

}  // namespace

DWORD SwipeStateOffset(const SwipeGeometry& g, DWORD slot) {
    // Rounds down to a multiple of 16 and adds 16, so the result is aligned within the view and 1
    // to 16 bytes past the slot's start: 1000 gives 1008, and 1008 gives 1024.
    return ((kViewHeaderBytes + slot * g.frameSize) & ~15u) + 16;
}

int BuildPlanes(const BYTE* frame, PlaneSet& planes, int width) {
    std::memset(planes, 0, sizeof(PlaneSet));
    int lineBytes = width / 2;
    // Skips the leading byte; a frame of width 16 also skips its first 32 lines.
    const BYTE* lines = frame + (width == 16 ? 1 + 32 * lineBytes : 1);
    int set = 0;
    for (int line = 0; line < kPlaneLines; line++) {
        DWORD bit = 1u << (31 - line % 32);
        DWORD* group = planes[line / 32];
        for (int k = 0; k < lineBytes; k++) {
            BYTE b = lines[line * lineBytes + k];
            if (b & 0x08) group[2 * k] |= bit, set++;
            if (b & 0x80) group[2 * k + 1] |= bit, set++;
        }
    }
    if (width == 16) {
        int lowest = frame[kLowestBinCount] + 128 * frame[kLowestBinCount + 1];
        if (lowest > 896 || lowest < 64) return 0;
    }
    return set > 100 ? 1 : 0;
}

// Tries row shifts from 5 to -5 and column shifts upward from the last one found, comparing one
// pair of columns. The current frame is the one shifted by rows in both directions; direction only
// swaps which side supplies the earlier column, and so the sign of columnShift. Returns 0 and
// leaves distance alone when no match is at 55 or less.
int SearchShift(SwipeState* s, int direction) {
    int w = static_cast<int>(s->width);
    PlaneSet work;
    std::memcpy(work, s->current, sizeof(PlaneSet));
    for (int i = 0; i < 5; i++) ShiftDown(work, w);
    int c0 = Abs(s->columnShift);
    if (c0 > w / 2) c0 = 0;
    int best = kStartDistance;
    const PlaneSet& fixed = direction ? work : s->reference;
    const PlaneSet& moving = direction ? s->reference : work;
    for (int k = 0; k <= 10; k++) {
        int rowShift = 5 - k;
        for (int c = c0; c <= w - 2; c++) {
            // A row shift may not exceed the column shift, so column 0 is tried with row shift 0
            // alone.
            if (Abs(rowShift) > c) continue;
            // Keeps f - m equal to c. At width 16, c = 3 pairs columns 9 and 12, while c = 14
            // would make m negative and so pairs 0 and 14, with column 15 the last one read.
            int m = w - 4 - c, f = w - 4;
            if (m < 0) m = 0, f = c;
            int d = ColumnPairDistance(moving, m, fixed, f);
            if (d > best) continue;
            // On a tie the smaller row shift wins.
            if (d == best && Abs(rowShift) >= Abs(s->rowShift)) continue;
            s->rowShift = rowShift;
            best = d;
            s->columnShift = direction ? c : -c;
        }
        if (k == 4)
            std::memcpy(work, s->current, sizeof(PlaneSet));
        else if (k < 10)
            ShiftUp(work, w);
    }
    if (best > 55) return 0;
    s->distance = best;
    return 1;
}

int RegisterFrame(SwipeState* s) {
    if (s->direction == 1) return SearchShift(s, 1);
    if (s->direction == -1) return SearchShift(s, 0);
    // With the direction unknown, both are searched, each from its own last shift, and the smaller
    // distance earns a vote; a tie goes to forward. This path returns 1 even without a match, with
    // columnShift 0.
    s->columnShift = s->startShiftForward;
    if (!SearchShift(s, 1)) {
        s->columnShift = s->startShiftBackward;
        s->startShiftForward = 0;
        int found = SearchShift(s, 0);
        s->startShiftBackward = s->columnShift;
        if (!found) {
            s->columnShift = 0;
            s->startShiftBackward = 0;
            return 1;
        }
        s->votes--;
        return 1;
    }
    LONG row1 = s->rowShift, column1 = s->columnShift, distance1 = s->distance;
    s->startShiftForward = column1;
    s->columnShift = s->startShiftBackward;
    if (SearchShift(s, 0)) {
        s->startShiftBackward = s->columnShift;
        // Two poor matches say nothing about the direction, so neither gets a vote and the frame
        // counts as unmoved.
        if (distance1 > 32 && s->distance > 32) {
            s->columnShift = 0;
            return 1;
        }
        // Forward shifts are never negative and backward ones never positive, so they are equal
        // only when both are 0: no movement, no vote.
        if (column1 == s->columnShift) return 1;
        if (s->distance < distance1) {
            s->votes--;
            return 1;
        }
    }
    s->rowShift = row1;
    s->columnShift = column1;
    s->distance = distance1;
    s->votes++;
    return 1;
}

void KeepFrame(const SwipeGeometry& g, BYTE* view, BYTE* frame, SwipeState* s) {
    // The shifts are written into the caller's frame first, so that the copy in the slot carries
    // them.
    frame[g.rowShiftByte] = static_cast<BYTE>(s->rowShift);
    frame[g.columnShiftByte] = static_cast<BYTE>(s->columnShift);
    std::memmove(Slot(g, view, Header(view)->count), frame, g.frameSize);
    std::memcpy(s->pendingPlanes, s->current, sizeof(PlaneSet));
    s->pendingNumber = s->framesSeen;
    s->pendingRowShift = s->rowShift;
    s->pendingColumnShift = s->columnShift;
    s->pending = 1;
}

void StoreSwipeState(const SwipeGeometry& g, BYTE* view, const SwipeState* s) {
    FrameViewHeader* h = Header(view);
    // Source and target lie in the same view and may overlap, hence memmove. The offset uses count
    // before the record's slots are added.
    std::memmove(view + SwipeStateOffset(g, h->count), s, sizeof(SwipeState));
    h->count = static_cast<WORD>(h->count + g.recordSlots);
}

void TrackSwipe(const SwipeGeometry& g, BYTE* view, BYTE* frame, SwipeState* s) {
    FrameViewHeader* h = Header(view);
    int w = g.width;
    for (;;) {
        // At width 16 the limit is 4 columns while the direction is open, then 8, or 9 after a
        // slow stretch.
        int limit = s->direction == 0 ? w / 4 : (s->far ? w / 2 + 1 : w / 2);
        bool registered = RegisterFrame(s) != 0;
        if (registered && AtWindowEdge(s, w)) {
            // The finger may already have moved past what the search sees:
            // keep the frame before this one and measure this one from it.
            Promote(s, h);
            continue;
        }
        if (registered) {
            if (s->columnShift != 0)
                KeepFrame(g, view, frame, s);
            else if (h->count == 1)
                ReplaceFirstFrame(g, view, frame, s);
            // A smaller shift leaves the frame pending, and a later one may replace it. From the
            // limit on, the frame is committed below.
            if (Abs(s->columnShift) < limit) return;
        }
        // Reached only when registration failed, since a frame registered at or beyond the limit
        // has just been made pending.
        if (!s->pending) {
            if (s->travelMagnitude > static_cast<DWORD>(2 * w)) {
                // Far enough: a new reference from this frame.
                s->far = 0;
                s->referenceNumber = s->previousReferenceNumber = s->framesSeen;
                // Takes the travel so far before columnTravel is set back to one frame width.
                s->travelMagnitude = static_cast<DWORD>(Abs(s->columnTravel));
                s->columnTravel = w;
                KeepFrame(g, view, frame, s);
                h->count++;
                std::memcpy(s->reference, s->current, sizeof(PlaneSet));
                s->columnShift = 0;
            } else {
                Restart(h);
            }
            return;
        }
        if (s->direction == 0) {
            // Takes a lead of three votes. Until then a large shift is not trusted, and the frame
            // becomes the new first frame.
            if (s->votes > 2) {
                s->direction = 1;
            } else if (s->votes < -2) {
                s->direction = -1;
            } else {
                ReplaceFirstFrame(g, view, frame, s);
                return;
            }
        }
        Promote(s, h);
        // A registered frame was itself the pending one and is done. Otherwise an earlier frame
        // was promoted, and this one is measured again from it; with nothing pending now, a second
        // failure ends in the branch above.
        if (registered) return;
    }
}

int SelectSwipeFrame(const SwipeGeometry& g, BYTE* view, BYTE* frame, int last) {
    if (view == nullptr || frame == nullptr) return kSwipeNoFrame;
    FrameViewHeader* h = Header(view);
    int limit = h->capacity - g.doneMargin;
    if (h->count >= limit) return kSwipeComplete;
    frame[g.rowShiftByte] = 0;
    frame[g.columnShiftByte] = 0;
    SwipeState* s = StateOf(g, view);
    // Count becomes 1 only if the planes have enough content, so a poor frame in slot 0 is
    // overwritten by the next call.
    if (h->count == 0) {
        std::memmove(Slot(g, view, 0), frame, g.frameSize);
        std::memset(s, 0, sizeof(SwipeState));
        s->familyValue = g.familyValue;
        s->marker = kSwipeMarker;
        s->marker12 = 0xFF00;
        s->columnTravel = g.width;
        s->width = static_cast<DWORD>(g.width);
        if (BuildPlanes(frame, s->reference, g.width)) {
            s->travelMagnitude = static_cast<DWORD>(g.width);
            h->count = 1;
            h->flags |= kViewSwipeStarted;
        }
        return kSwipeGoOn;
    }
    s->framesSeen++;
    // A poor frame discards a swipe of fewer than five frames; a longer one goes on and tries to
    // register it.
    if (!BuildPlanes(frame, s->current, g.width) && h->count < 5) {
        Restart(h);
        return kSwipeGoOn;
    }
    TrackSwipe(g, view, frame, s);
    h->fingerCount = h->count;
    if (!last && h->count < limit) return kSwipeGoOn;
    // Commits the last pending frame, which no later frame can promote any more, if there is still
    // room.
    if (s->pending && h->count < limit) {
        h->count++;
        h->fingerCount = h->count;
        s->travelMagnitude = static_cast<DWORD>(Abs(s->pendingColumnShift) + Abs(s->columnTravel));
    }
    StoreSwipeState(g, view, s);
    return kSwipeComplete;
}
