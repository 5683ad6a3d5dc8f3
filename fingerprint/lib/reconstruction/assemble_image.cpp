// The finger image of a swipe: the new rows of every recorded frame placed
// into up to five strips of 96 rows, each frame's columns moved by the
// skew its speed gives, then each strip cut to its content and centred in
// 192 columns.
#include "fq_memory.h"
#include "reconstruction.h"

namespace ridgemx {
namespace {

// Passing -1 finds the first record that is not skipped; the -1 returned at the end is what stops
// the loops built on it.
int NextPlaced(const SegmentList* records, int i) {
    for (int j = i + 1; j < records->count; j++)
        if (!Skipped(PairAt(records, j))) return j;
    return -1;
}

// Inserts a length into a list kept longest first, dropping the last entry: 50 into 60, 40, 20, 0,
// 0 gives 60, 50, 40, 20, 0. Lengths of 0 or less never enter, as the list starts at zeros.
void Keep(int16_t length, int16_t (&lengths)[kStrips]) {
    if (length > kStripSpan) length = kStripSpan;
    for (int i = 0; i < kStrips; i++)
        if (length > lengths[i]) {
            for (int j = kStrips - 1; j > i; j--) lengths[j] = lengths[j - 1];
            lengths[i] = length;
            return;
        }
}

// Pixels start at cell row 1, so the first one sets used to at least 2, 0 means untouched, and the
// content has used - 1 rows.
struct StripState {
    int used;  // rows in use, counted from cell row 0
};

}  // namespace

// Walks the placed records and measures each run from its start to the last row of its closing
// frame, cutting it when it outgrows a strip. AssembleImage uses only the longest entry, to judge
// whether a strip may be given up.
void StripLengths(const SegmentList* records, int rows, int16_t (&lengths)[kStrips]) {
    for (int16_t& l : lengths) l = 0;
    int first = NextPlaced(records, -1);
    if (first < 0) return;
    int start = PositionY(PairAt(records, first));
    for (int i = first; i >= 0; i = NextPlaced(records, i)) {
        FramePairRecord* r = PairAt(records, i);
        const int y = PositionY(r);
        const int next = NextPlaced(records, i);
        if (OpenFlag(r) == 0) {
            Keep(static_cast<int16_t>(y - start + rows), lengths);
            // After a closed run the next one is measured from position 0, not from its first
            // record's position.
            start = 0;
        } else if (next < 0) {
            Keep(static_cast<int16_t>(y - start + rows), lengths);
        } else if (rows + (y - start) > kStripSpan) {
            // The length exceeds kStripSpan here, so Keep stores a full strip, and measuring
            // restarts at the next placed record.
            Keep(static_cast<int16_t>(rows - start + y), lengths);
            start = PositionY(PairAt(records, next));
        }
    }
    for (int16_t& l : lengths)
        if (l < 0) l = 0;
}

// Allocates working grids, places the frames in them, measures each strip's x range, then replaces
// each grid by its cut image. The slots must already hold SlotImage objects, workWidth must exceed
// 1, and minX and maxX must bound the records' x positions, as columns are not checked. It also
// writes each placed record's Strip.
FqStatus AssembleImage(const SwipeLayout& layout, SegmentList* records, ReconstructionSet* set) {
    const SwipeGeometry& g = layout.geometry;
    const int R = g.rows, W = g.width, G = g.offset, Wp = g.workWidth;
    // This value also marks a cell as still empty during placing.
    const uint8_t background = g.type == kFrameFull ? 254 : 128;
    int16_t lengths[kStrips];
    StripLengths(records, R, lengths);
    const int longest = lengths[0];
    // Room for a frame at any x position, rounded up to a multiple of 8: width 128 with x from -5
    // to 6 needs 139 and gets 144.
    const int stripWidth = (Wp - layout.minX + layout.maxX + 7) / 8 * 8;
    const int strips = set->slots.count < kStrips ? set->slots.count : kStrips;
    auto slot = [&](int s) { return static_cast<SlotImage*>(set->slots.data[s]); };
    // Every failure empties the slot array and reports lack of memory, including a frame that
    // cannot be unpacked.
    auto fail = [&] {
        ClearPtrArray(&set->slots);
        return FQ_ERR_NO_MEMORY;
    };

    StripState state[kStrips] = {};
    for (int s = 0; s < strips; s++) {
        if (AllocGreyImage(static_cast<int16_t>(stripWidth), kStripCells, 1, &slot(s)->image) != FQ_OK) return fail();
        FillGreyImage(background, &slot(s)->image);
        slot(s)->continuesStrip = 1;
    }

    // Placing: every record but the last, a new strip at the start and
    // after the end of each run.
    int current = -1, base = 0;
    bool needStrip = true;
    UnpackedFrame u;
    for (int i = 0; i + 1 < records->count; i++) {
        FramePairRecord* r = PairAt(records, i);
        if (Skipped(r)) continue;
        if (needStrip) {
            // Leaves room above the first frame for its skew when rows move up. Speed 300 reserves
            // 2 rows, and the last column moves up by 1.
            base = PositionY(r) - (Speed(r) + 255) / 256;
            int chosen = -1;
            // Takes the first strip that is untouched or holds clearly less than the longest run;
            // a shorter run found there is given up for the new one.
            for (int s = 0; s < strips && chosen < 0; s++)
                if (state[s].used < longest - 1) chosen = s;
            if (chosen < 0) break;
            if (state[chosen].used > 0) {
                FillGreyImage(background, &slot(chosen)->image);
                state[chosen].used = 0;
                // Records of the run given up must lose their strip number, or their x positions
                // would widen the cut of the new content.
                for (int j = 0; j < records->count; j++)
                    if (Strip(PairAt(records, j)) == chosen) Strip(PairAt(records, j)) = -1;
                if (chosen > 0) slot(chosen - 1)->continuesStrip = 0;
            }
            current = chosen;
            needStrip = false;
        }
        // This is the strip where the run began, even if the frame's rows run over into a later
        // one.
        Strip(r) = static_cast<int16_t>(current);
        if (UnpackFrameRecord(layout.buffer, layout.size, r->laterFrame, W, &u, layout.turn) != FQ_OK) return fail();
        int rows = R;
        const int next = NextPlaced(records, i);
        if (OpenFlag(r) != 0 && next >= 0) {
            FramePairRecord* n = PairAt(records, next);
            const int gap = Speed(r) > Speed(n) ? Speed(r) - Speed(n) : Speed(n) - Speed(r);
            // Only the rows before the next frame begins are needed, plus the difference in skew
            // and one spare. With the next frame 3 rows on and speeds 512 and 1100, that is 2 + 3
            // + 1 = 6.
            const int fit = gap / 256 - PositionY(r) + PositionY(n) + 1;
            if (fit < rows) rows = fit;
        }
        const int column = PositionX(r) - layout.minX;
        const int y = PositionY(r) - base;
        for (int c = 0; c < Wp; c++) {
            // Speed is the skew across the full width in 1/256 row, growing from 0 at the first
            // column. Speed 600 at the middle column gives 300: one whole row and, from the
            // remaining 44, one eighth.
            const int t = Speed(r) * c / (Wp - 1);
            const int whole = t / 256, f = (t % 256) / 32;
            for (int fr = 0; fr < rows; fr++) {
                const int at = layout.turn ? y - whole + fr : y + whole + fr;
                // Speeds come from the sensor's counters: a position off
                // the strips is left out.
                if (at < 0) continue;
                // Rows past the end of a strip continue at the top of the next one.
                const int s = current + at / kStripSpan;
                if (s >= strips) continue;
                const int row = at % kStripSpan;
                uint8_t* cell = slot(s)->image.pixels + (row + 1) * stripWidth + column + c;
                // The first frame to reach a cell keeps it, so the order of records decides
                // overlaps.
                if (*cell != background) continue;
                const int p = u.pixels[fr * W + c + G];
                // The fraction of the skew blends in the neighbouring row, the next one when
                // turned and the previous one otherwise; at the frame's edge the pixel blends with
                // itself. With p = 80, nb = 160 and f = 2 the cell gets 100.
                int nb = p;
                if (layout.turn && fr + 1 < R) nb = u.pixels[(fr + 1) * W + c + G];
                if (!layout.turn && fr > 0) nb = u.pixels[(fr - 1) * W + c + G];
                *cell = static_cast<uint8_t>((nb * f + p * (8 - f)) / 8);
                if (state[s].used < row + 2) state[s].used = row + 2;
            }
        }
        if (OpenFlag(r) == 0) needStrip = true;
    }

    // All flags began at 1; the last possible strip and untouched strips have nothing to continue
    // into.
    for (int s = 0; s < strips; s++)
        if (s == kStrips - 1 || state[s].used == 0) slot(s)->continuesStrip = 0;

    // Each strip's span of x positions, and the widest content.
    int smallest[kStrips], largest[kStrips];
    bool any[kStrips] = {};
    int widest = 0;
    for (int s = 0; s < strips; s++) {
        smallest[s] = 0x7FFF;
        largest[s] = -0x7FFF;
    }
    for (int i = 0; i < records->count; i++) {
        FramePairRecord* r = PairAt(records, i);
        const int s = Strip(r);
        // Records of a run that was given up carry -1 and are left out.
        if (Skipped(r) || s < 0 || s >= strips) continue;
        const int x = PositionX(r) - layout.minX;
        any[s] = true;
        if (x < smallest[s]) smallest[s] = x;
        if (x > largest[s]) largest[s] = x;
    }
    for (int s = 0; s < strips; s++)
        if (any[s] && W - smallest[s] + largest[s] + 1 > widest) widest = W - smallest[s] + largest[s] + 1;

    for (int s = 0; s < strips; s++) {
        if (state[s].used < 2) continue;
        // A strip filled only by rows running over from the one before has no records of its own,
        // so it takes the widest content, from column 0.
        int cw = any[s] ? W - smallest[s] + largest[s] + 1 : widest;
        if (cw > 192) cw = 192;
        if (cw > stripWidth) cw = stripWidth;
        int from = any[s] ? smallest[s] : 0;
        // Moves the window left so that it ends inside the grid: width 144, cw 140 and from 10
        // give from = 4.
        if (from + cw > stripWidth) from = stripWidth - cw;
        const int at = (192 - cw) / 2;
        GreyImage image;
        if (CreateGreyImage(192, static_cast<int16_t>(state[s].used - 1), 1, &image) != FQ_OK) {
            // The new image is not in a slot yet, so clearing the slots would not reach it.
            ClearGreyImage(&image);
            return fail();
        }
        FillGreyImage(background, &image);
        const GreyImage& cells = slot(s)->image;
        for (int row = 1; row < state[s].used; row++)
            for (int c = 0; c < cw; c++)
                image.pixels[(row - 1) * 192 + at + c] = cells.pixels[row * stripWidth + from + c];
        // The grid is released before the slot takes over the new image's pixels; image must not
        // be cleared afterwards.
        ClearGreyImage(&slot(s)->image);
        slot(s)->image = image;
        // Adding stripColumn to an output column gives the grid column: from 4 and at 26 store
        // -22, and column 26 maps back to 4.
        slot(s)->stripColumn = static_cast<int16_t>(from - at);
    }

    // Strips end at the first one without rows.
    for (int s = 0; s < strips; s++)
        if (state[s].used == 0) {
            // Everything from the first untouched strip on is dropped, even a later strip with
            // rows, so the strips that remain have no gap.
            for (int t = s; t < set->slots.count; t++) DeletePtrArrayItem(static_cast<int16_t>(t), &set->slots);
            set->slots.count = static_cast<int16_t>(s);
            break;
        }
    return FQ_OK;
}

}  // namespace ridgemx
