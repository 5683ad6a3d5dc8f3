// The walk over a swipe's frames: runs of overlapping pairs, breaks where
// frames do not overlap, and skips over a frame that moved too little,
// each accepted pair recorded; then the speeds smoothed, the image joined
// and the swipe judged.
#include "fq_memory.h"
#include "reconstruction.h"

namespace ridgemx {
namespace {

// Turns a swipe's raw frames into joined strips and a verdict. RunReconstruction fills the set
// with empty strips and calls ReconstructSwipe, which clears them again when Reconstruct fails
// with anything but a swipe fault. Reconstruct finds the start frame, matches neighbouring frames
// through FrameCache and appends one record per accepted pair, with positions that restart in each
// run. Where two pairs together moved little, it also matches across their middle frame and may
// bypass it. The records must be complete before SmoothSpeeds, AssembleImage and ClassifySwipe use
// them, in that order.
constexpr int kWorkingFrames = 3;

// The three working frames, each holding one frame of the swipe in the
// forms made so far.
struct FrameCache {
    WorkingFrame* frames[kWorkingFrames];
    const uint8_t* buffer;
    uint32_t size;
    SwipeGeometry g;
    int turn;

    // Frame k with the form asked, reusing a working frame that holds it;
    // otherwise one that holds none of the frames in use.
    WorkingFrame* Get(int k, FrameForm form, int keep1, int keep2, FqStatus* status) {
        WorkingFrame* f = nullptr;
        for (WorkingFrame* w : frames)
            if (w->planesOf == k || w->greyOf == k) f = w;
        if (f == nullptr) {
            // With three working frames and at most two to keep, one can be given up. A pointer
            // from an earlier call stays good only while its frame is named in keep1 or keep2.
            for (WorkingFrame* w : frames) {
                // Both forms in a working frame come from the same k, because it is reset before
                // it is reused, so either index tells what it holds.
                const int held = w->planesOf >= 0 ? w->planesOf : w->greyOf;
                if (held < 0 || (held != keep1 && held != keep2)) {
                    f = w;
                    break;
                }
            }
            InitWorkingFrame(f);
        }
        const bool have = form == FrameForm::Planes ? f->planesOf == k : f->greyOf == k;
        *status = have ? FQ_OK : PrepareFrameForm(buffer, size, g, uint32_t(k), turn, form, f);
        return f;
    }
};

struct Position {
    int16_t x, y;
};

}  // namespace

// Works in place from the front, so prev is already the smoothed value of the record before. The
// last record is left as measured.
void SmoothSpeeds(SegmentList* records) {
    const int n = records->count;
    for (int i = 1; i + 1 < n; i++) {
        const int prev = Speed(PairAt(records, i - 1)), next = Speed(PairAt(records, i + 1));
        const int cur = Speed(PairAt(records, i));
        const int jump = cur > prev ? cur - prev : prev - cur;
        const int gap = prev > next ? prev - next : next - prev;
        // Speeds count 256 to the row. A lone jump of over one row is replaced if its neighbours
        // agree within two: 1000, 1600, 1100 becomes 1000, 1000, 1100, while 1000, 1600, 1600 is a
        // real change and stays.
        if (jump > 256 && gap < 513) Speed(PairAt(records, i)) = static_cast<uint16_t>(prev);
    }
    if (n >= 2) Speed(PairAt(records, 0)) = Speed(PairAt(records, 1));
}

FqStatus RunReconstruction(const uint8_t* buffer, uint32_t size, ReconstructionSet* set) {
    set->parameters[0] = 1000;
    set->parameters[1] = 0;
    set->parameters[2] = 3000;
    set->parameters[3] = 1000;
    // Strips already in the set count towards the five, and a failed allocation just leaves fewer
    // of them.
    while (set->slots.data != nullptr && set->slots.count < kStrips && set->slots.count < set->slots.capacity) {
        SlotImage* s = static_cast<SlotImage*>(MemAlloc(sizeof(SlotImage)));
        if (s == nullptr) break;
        InitSlotImage(s);
        set->slots.data[set->slots.count++] = s;
    }
    return ReconstructSwipe(buffer, size, set);
}

namespace {

FqStatus Reconstruct(const uint8_t* buffer, uint32_t size, ReconstructionSet* set) {
    SwipeGeometry g;
    // The size test must come first, since the type byte is read before RawFramesValid has checked
    // the buffer.
    if (buffer == nullptr || size <= kRawTypeAt || !SwipeGeometryOf(buffer[kRawTypeAt], &g)) return kNoStartFrame;
    // A view whose counts run past its buffer is not read.
    if (!RawFramesValid(buffer, size)) return FQ_ERR_PARAM;
    const int n = RawU16(buffer, kRawSwipeAt);
    const int R = g.rows;

    FrameCache cache{{nullptr, nullptr, nullptr}, buffer, size, g, 1};
    SegmentList list{};
    FqStatus status = FQ_OK;
    for (WorkingFrame*& f : cache.frames)
        if ((f = static_cast<WorkingFrame*>(MemAlloc(sizeof(WorkingFrame)))) == nullptr) status = FQ_ERR_NO_MEMORY;
        else InitWorkingFrame(f);
    // The list capacity is 16 bits signed, hence the cap at 32767. Each record brings in a new
    // later frame, so n places are enough below that.
    if (status == FQ_OK && CreateSegmentList(static_cast<int16_t>(n < 32767 ? n : 32767), &list) != FQ_OK)
        status = FQ_ERR_NO_MEMORY;

    int start = -1;
    if (status == FQ_OK) status = FindStartFrame(buffer, size, &cache.turn, &start);

    uint32_t breaks = 0;
    // The range starts at 0 because a run's first frame sits at column 0 and has no record of its
    // own.
    int16_t minX = 0, maxX = 0;
    // Appends the record of the pair (e, l) found by m, from positions p.
    auto accept = [&](int e, int l, const OffsetMatch& m, Position p) -> FqStatus {
        FqStatus s;
        WorkingFrame* fe = cache.Get(e, FrameForm::Grey, e, l, &s);
        if (s != FQ_OK) return s;
        WorkingFrame* fl = cache.Get(l, FrameForm::Grey, e, l, &s);
        if (s != FQ_OK) return s;
        const int newRows = R - m.overlap;
        const uint16_t speed = EstimateSpeed(*fe, *fl, newRows, g);
        // FrameEdges reads the planes as well as the grey row, so a pair must go through search
        // before it comes here.
        const FrameEdgeInfo edges = FrameEdges(*fl, g);
        const int16_t before = list.count;
        s = AppendSegmentRecord(&list, uint16_t(e), uint16_t(l), static_cast<uint16_t>(m.distance), p.x, p.y,
                                speed, edges.dirtA, edges.dirtB, edges.leftMargin, edges.rightMargin);
        if (s != FQ_OK) return FQ_ERR_NO_MEMORY;
        if (list.count == before) return FQ_ERR_NO_MEMORY;  // the list has room for every frame
        if (p.x < minX) minX = p.x;
        if (p.x > maxX) maxX = p.x;
        return FQ_OK;
    };
    auto breakHere = [&] {
        breaks++;
        // Clearing the flag on the last accepted record marks where its run ended. A break before
        // the first record is only counted.
        if (list.count > 0) OpenFlag(PairAt(&list, list.count - 1)) = 0;
    };
    // Both frames' planes, then their match.
    auto search = [&](int a, int b, int keep, OffsetMatch* m) -> FqStatus {
        FqStatus s;
        WorkingFrame* fa = cache.Get(a, FrameForm::Planes, a, keep, &s);
        if (s != FQ_OK) return s;
        // Frame a must be kept here, or loading b could overwrite the planes fa points to.
        WorkingFrame* fb = cache.Get(b, FrameForm::Planes, a, keep >= 0 ? keep : b, &s);
        if (s != FQ_OK) return s;
        *m = OffsetSearch(fa->planes, fb->planes, a, b, g);
        return FQ_OK;
    };

    int i = start;
    while (status == FQ_OK && i >= 0 && i + 1 < n) {
        // A run starts at i: positions count from its first frame.
        Position pos{0, 0};
        Position anchorPos{0, static_cast<int16_t>(R)};
        int anchor = i, cur = i + 1;
        OffsetMatch m;
        if ((status = search(i, cur, -1, &m)) != FQ_OK) break;
        if (m.distance > kBreakDistance) {
            breakHere();
            // Frame i joins nothing, so the next attempt pairs cur with the frame after it.
            i = cur;
            continue;
        }
        pos.x = static_cast<int16_t>(pos.x - m.shift);
        // The later frame lies further on by its new rows: with 16 rows, an overlap of 12 moves y
        // by 4.
        pos.y = static_cast<int16_t>(pos.y + R - m.overlap);
        if ((status = accept(i, cur, m, pos)) != FQ_OK) break;
        const int runFirst = list.count - 1;
        int lastNewRows = R - m.overlap;
        int next = -1;
        for (int k = cur + 1; k < n && status == FQ_OK; k++) {
            if ((status = search(cur, k, anchor, &m)) != FQ_OK) break;
            if (m.distance > kBreakDistance) {
                breakHere();
                next = k;
                break;
            }
            pos.x = static_cast<int16_t>(pos.x - m.shift);
            pos.y = static_cast<int16_t>(pos.y + R - m.overlap);
            if ((status = accept(cur, k, m, pos)) != FQ_OK) break;
            const int T = lastNewRows + (R - m.overlap);
            lastNewRows = R - m.overlap;
            bool skip = false;
            OffsetMatch m2{};
            // T is the advance from anchor to k over both pairs. OffsetSearch finds overlaps of 2
            // rows and more, so beyond R - 2 the two frames could not be matched directly.
            if (T <= R - 2 && list.count > 2) {
                FqStatus s;
                // The search above kept anchor, and accept found both its frames already held, so
                // all three frames are still here.
                WorkingFrame* fa = cache.Get(anchor, FrameForm::Planes, cur, k, &s);
                if (s == FQ_OK) {
                    WorkingFrame* fk = cache.Get(k, FrameForm::Planes, anchor, cur, &s);
                    if (s == FQ_OK) m2 = OffsetSearch(fa->planes, fk->planes, anchor, k, g);
                }
                if ((status = s) != FQ_OK) break;
                FramePairRecord* last = PairAt(&list, list.count - 1);
                // Right after a run start the earlier speed is that of the
                // record before the run.
                const int earlierAt = list.count - 1 == runFirst + 1 ? (runFirst > 0 ? runFirst - 1 : runFirst)
                                                                      : list.count - 2;
                const int earlier = Speed(PairAt(&list, earlierAt));
                const int advance = R - m2.overlap;
                const int off = advance - T;
                // Frame cur is bypassed only if the direct match is good, its advance agrees with
                // T within one row, and the drop in speed, rounded up to whole rows, is below the
                // overlap. A drop of 600 rounds up to 3 rows and needs an overlap of at least 4.
                skip = m2.distance <= kBreakDistance && off <= 1 && off >= -1 &&
                       earlier - int(Speed(last)) + 255 < int(m2.overlap) * 256;
                if (skip) {
                    // The bypassed pair stays in the list, flagged, and ClassifySwipe counts it.
                    // The last record now spans anchor to k, so its position is rebuilt from the
                    // anchor's.
                    Skipped(PairAt(&list, list.count - 2)) = 1;
                    last->earlierFrame = uint16_t(anchor);
                    pos.x = static_cast<int16_t>(anchorPos.x - m2.shift);
                    pos.y = static_cast<int16_t>(anchorPos.y + advance);
                    PositionX(last) = pos.x;
                    PositionY(last) = pos.y;
                    // A parameter of 0 or less falls back to 1000, which keeps the divisor from
                    // being zero.
                    Distance(last) = static_cast<uint16_t>(m2.distance / uint32_t(set->parameters[0] > 0 ? set->parameters[0] : 1000));
                    if (pos.x < minX) minX = pos.x;
                    if (pos.x > maxX) maxX = pos.x;
                    lastNewRows = advance;
                    cur = k;
                }
            }
            if (!skip) {
                // The record before the last one ends at cur, so its position becomes that of the
                // new anchor. It exists because a run's first pair is accepted before this loop
                // starts.
                FramePairRecord* held = PairAt(&list, list.count - 2);
                anchorPos = Position{PositionX(held), PositionY(held)};
                anchor = cur;
                cur = k;
            }
        }
        if (status != FQ_OK || next < 0) break;
        // The frame after the break opens the next run, with fresh positions.
        i = next;
    }

    if (status == FQ_OK) {
        if (list.count > 0) {
            SmoothSpeeds(&list);
            const SwipeLayout layout{buffer, size, g, cache.turn, minX, maxX};
            status = AssembleImage(layout, &list, set);
        } else {
            ClearPtrArray(&set->slots);
        }
        if (status == FQ_OK) status = ClassifySwipe(breaks, buffer, size, &list);
    }
    // Once the frames are allocated, errors leave the walk by break with status set, never by
    // return, so that this release is reached.
    for (WorkingFrame* f : cache.frames) MemFree(f);
    FreeSegmentList(&list);
    return status;
}

// A range test: it holds only while the fault codes lie together, with too fast the highest and
// low pressure the lowest.
bool IsSwipeFault(FqStatus s) { return s <= FQ_SWIPE_TOO_FAST && s >= FQ_SWIPE_LOW_PRESSURE; }

}  // namespace

FqStatus ReconstructSwipe(const uint8_t* buffer, uint32_t size, ReconstructionSet* set) {
    const FqStatus status = Reconstruct(buffer, size, set);
    // A failure leaves no strips behind; a swipe fault keeps its image.
    if (status != FQ_OK && !IsSwipeFault(status)) ClearPtrArray(&set->slots);
    return status;
}

}  // namespace ridgemx
