// Motion estimation: candidates compared by XOR popcount, two displacement
// decoders combined by agreement, a direction memory against one-block
// reversals, then the acceleration curves.
#include "navigation.h"

#include <cstring>

namespace {

// Estimates how far the image moved between one-bit sub-frames and turns that into a pointer step.
// EstimateMotion takes three new sub-frames per block, tries pairs of them and of earlier ones,
// and skips pairs that hardly differ. DecodeMotion runs a nibble and a byte decoder on a pair and
// accepts a displacement only where their best or second candidates agree. The comparison state
// carries the last direction from call to call, and a ring of four slots keeps the last sub-frame
// of recent blocks. ResetNavigation has to come first, and the curves are filled elsewhere.
constexpr std::array<BYTE, 256> MakePopCount() {
    std::array<BYTE, 256> t{};
    for (int n = 0; n < 256; n++) {
        int bits = 0;
        for (int v = n; v != 0; v >>= 1) bits += v & 1;
        t[n] = static_cast<BYTE>(bits);
    }
    return t;
}

// Search order of both decoders, for r and for c.
constexpr int kOrder[9] = {0, 1, -1, 2, -2, 3, -3, 4, -4};

// Nibble decoder windows, indexed by r + 4, and nibble shifts by |c|.
constexpr int kNibbleStart[9] = {0, 0, 1, 1, 2, 2, 3, 3, 4};
constexpr int kNibbleEnd[9] = {28, 28, 29, 29, 30, 30, 31, 31, 32};
// Start minus offset equals r in each column, and the window is 28 bytes for every r. For r = -3,
// byte 0 of the first sub-frame meets byte 3 of the second.
constexpr int kNibbleOffset[9] = {4, 3, 3, 2, 2, 1, 1, 0, 0};
constexpr int kShift1[5] = {2, 1, 1, 0, 0};
// The two shifts differ by |c| and stay at 4 or less, so the nibble lies within the byte. For |c|
// = 3, bits 0 to 3 meet bits 3 to 6.
constexpr int kShift2[5] = {2, 2, 3, 3, 4};

// Byte decoder windows, indexed by r + 4.
constexpr int kByteStart[9] = {0, 0, 0, 0, 0, 1, 2, 3, 4};
// Here the window shrinks to 32 - |r| bytes, which uses all overlapping bytes; DecodeBytes allows
// for the varying size in its score.
constexpr int kByteEnd[9] = {28, 29, 30, 31, 32, 32, 32, 32, 32};
constexpr int kByteOffset[9] = {4, 3, 2, 1, 0, 0, 0, 0, 0};

int Sign(int v) { return (v > 0) - (v < 0); }
int Abs(int v) { return v < 0 ? -v : v; }

struct Best {
    int r, c, secondR, secondC;
};

bool Same(int r1, int c1, int r2, int c2) { return r1 == r2 && c1 == c2; }

// Curve entry for a decoded displacement; the decoders never report more
// than 4, and a sentinel must not index past the group.
signed char CurveStep(const signed char* curve, int row, int decoded) {
    int magnitude = Abs(decoded);
    if (magnitude > 4) magnitude = 4;
    // A decoded -3 in row 2 gives minus entry 13. Entry 0 of a group has no effect, since the sign
    // of 0 is 0.
    return static_cast<signed char>(Sign(decoded) * curve[row * 5 + magnitude]);
}

}  // namespace

constexpr std::array<BYTE, 256> kPopCount = MakePopCount();

void ResetNavigation(NavigationState* s) {
    s->writeIndex = 0;
    // With blocks at 0, the next EstimateMotion decodes nothing and just stores its last
    // sub-frame, as there is no history to compare with.
    s->blocks = 0;
    s->previousIndex = 0;
    s->lastCandidate = 0;
    s->compare.firstEnable = 1;
    s->compare.secondEnable = 1;
    s->compare.changeThreshold = 25;
}

int SubFramesDiffer(const MotionComparison* c) {
    if (c->firstEnable == 0 || c->secondEnable == 0) return 0;
    DWORD sum = 0;
    for (int i = 0; i < kSubFrameBytes; i++) sum += kPopCount[c->first[i] ^ c->second[i]];
    DWORD threshold = c->changeThreshold == 0 ? 32 : c->changeThreshold;
    // The count must exceed the threshold: with the 25 set at reset, 26 differing bits are needed.
    return sum > threshold ? 1 : 0;
}

int DecodeNibbles(const BYTE* a, const BYTE* b, int* bestR, int* bestC, int* secondR, int* secondC) {
    int bestMismatch = 255, bestOverlap = 0;
    // The sentinels are -5 here and 5 in DecodeBytes, outside the search range and unequal, so two
    // decoders without a result can't seem to agree.
    Best best = {-5, -5, -5, -5};
    for (int r : kOrder) {
        int start = kNibbleStart[r + 4], end = kNibbleEnd[r + 4], offset = kNibbleOffset[r + 4];
        for (int c : kOrder) {
            int k = Abs(c);
            int shiftA = c >= 0 ? kShift1[k] : kShift2[k];
            int shiftB = c >= 0 ? kShift2[k] : kShift1[k];
            int mismatch = 0, overlap = 0;
            for (int i = 0; start + i < end; i++) {
                int x = (a[start + i] >> shiftA) & 0xF;
                int y = (b[offset + i] >> shiftB) & 0xF;
                mismatch += kPopCount[x ^ y];
                overlap += kPopCount[x & y];
            }
            // The window has 28 * 4 = 112 bits. Folding at half favours patterns with a balanced
            // share of set bits and turns a fully set window into 0, which is rejected like an
            // empty one.
            if (overlap > 56) overlap = 112 - overlap;
            if (overlap > 0 && (mismatch < bestMismatch || (mismatch == bestMismatch && overlap > bestOverlap))) {
                // The second candidate is the best one displaced by this one, not the true
                // runner-up: a later candidate that comes second is not recorded.
                best = {r, c, best.r, best.c};
                bestMismatch = mismatch;
                bestOverlap = overlap;
            }
        }
    }
    *bestR = best.r;
    *bestC = best.c;
    *secondR = best.secondR;
    *secondC = best.secondC;
    return bestMismatch;
}

int DecodeBytes(const BYTE* a, const BYTE* b, int* bestR, int* bestC, int* secondR, int* secondC) {
    int bestScore = -1024, bestOverlap = 0;
    Best best = {5, 5, 5, 5};
    for (int r : kOrder) {
        int start = kByteStart[r + 4], end = kByteEnd[r + 4], offset = kByteOffset[r + 4];
        for (int k = 0; k <= 4; k++) {
            int windowBits = (8 - k) * (32 - Abs(r));
            int mask = 0xFF >> k;
            // For k = 0 this runs once, since +0 and -0 are the same displacement; otherwise it
            // tries +k, then -k.
            for (int sign = 1; sign >= (k == 0 ? 1 : -1); sign -= 2) {
                int c = sign * k;
                int mismatch = 0, overlap = 0;
                for (int i = 0; start + i < end; i++) {
                    int x = c >= 0 ? a[start + i] : a[start + i] >> k;
                    int y = c >= 0 ? b[offset + i] >> k : b[offset + i];
                    mismatch += kPopCount[(x ^ y) & mask];
                    overlap += kPopCount[x & y & mask];
                }
                if (overlap > windowBits / 2) overlap = windowBits - overlap;
                // Larger windows start with more points and a differing bit costs five. For r = 2
                // and k = 1 the window has 7 * 30 = 210 bits, so 4 mismatches score 190.
                int score = windowBits - 5 * mismatch;
                if (overlap != 0 && (score > bestScore || (score == bestScore && overlap > bestOverlap))) {
                    best = {r, c, best.r, best.c};
                    bestScore = score;
                    bestOverlap = overlap;
                }
            }
        }
    }
    *bestR = best.r;
    *bestC = best.c;
    *secondR = best.secondR;
    *secondC = best.secondC;
    return bestScore;
}

void DecodeMotion(MotionComparison* m) {
    Best d2, d1;
    DecodeBytes(m->first, m->second, &d2.r, &d2.c, &d2.secondR, &d2.secondC);
    DecodeNibbles(m->first, m->second, &d1.r, &d1.c, &d1.secondR, &d1.secondC);
    // If no pair of candidates agrees, the result stays 0, 0, which also clears the direction
    // memory below.
    int r = 0, c = 0;
    if (Same(d2.r, d2.c, d1.r, d1.c)) {
        r = d2.r, c = d2.c;
    } else if (Same(d2.secondR, d2.secondC, d1.secondR, d1.secondC)) {
        r = d2.secondR, c = d2.secondC;
    } else if (Same(d1.r, d1.c, d2.secondR, d2.secondC)) {
        r = d2.secondR, c = d2.secondC;
    } else if (Same(d1.secondR, d1.secondC, d2.r, d2.c)) {
        r = d2.r, c = d2.c;
    }
    int sx = Sign(r), sy = Sign(c);
    // A reversal shows only once it lasts two blocks.
    if (m->xDirection + sx == 0) r = 0, sx = 0;
    if (m->yDirection + sy == 0) c = 0, sy = 0;
    // Holds the sign of r, the opposite of decodedX. After 1, a first -1 is suppressed and stores
    // 0, so a second -1 passes. Each decoded pair updates this, including pairs that
    // EstimateMotion then passes over.
    m->xDirection = sx;
    m->yDirection = sy;
    // A positive r pairs a byte of the first sub-frame with a lower index in the second, which is
    // motion toward -x.
    m->decodedX = static_cast<signed char>(-r);
    m->decodedY = static_cast<signed char>(c);
}

void EstimateMotion(NavigationState* s) {
    s->stepX = s->stepY = 0;
    if (s->blocks != 0) {
        int candidates[4] = {3, 2, 1, 0};
        // Pair 0 spans three blocks, from the oldest stored sub-frame to the newest, and so
        // catches slow motion. It is tried every fourth block, when all four slots have been
        // filled.
        int tried = s->blocks % 4 == 0 ? 4 : 3;
        for (int n = 0; n < tried; n++) {
            int candidate = candidates[n];
            MotionComparison* m = &s->compare;
            switch (candidate) {
            case 3: m->first = s->current[0], m->second = s->current[1]; break;
            case 2: m->first = s->current[1], m->second = s->current[2]; break;
            case 1: m->first = s->history[s->previousIndex], m->second = s->current[0]; break;
            default: m->first = s->history[s->writeIndex], m->second = s->history[s->previousIndex]; break;
            }
            if (!SubFramesDiffer(m)) continue;
            int row = candidate == 3 && s->lastCandidate != 3 ? 2 : candidate;
            DecodeMotion(m);
            // Written before the pair is accepted. A displacement of 1 from pair 3 sends the
            // search on, yet its step remains if no later pair differs enough to be decoded.
            s->stepX = CurveStep(s->xCurve, row, m->decodedX);
            s->stepY = CurveStep(s->yCurve, row, m->decodedY);
            bool moved = m->decodedX != 0 || m->decodedY != 0;
            bool enough = candidate != 3 || Abs(m->decodedX) > 1 || Abs(m->decodedY) > 1;
            if (moved && enough) {
                s->lastCandidate = static_cast<DWORD>(candidate);
                break;
            }
        }
    }
    // Has to follow the search, because pair 0 reads this slot as the oldest sub-frame.
    std::memcpy(s->history[s->writeIndex], s->current[2], kSubFrameBytes);
    s->previousIndex = s->writeIndex;
    s->writeIndex = (s->writeIndex + 1) & 3;
    s->blocks++;
}

int CountRowBits(const BYTE* source, BYTE* destination) {
    std::memcpy(destination, source, kSubFrameBytes);
    int count = 0;
    // Counts the middle four bits of bytes 2 to 27, so the result is at most 26 * 4 = 104,
    // although all 32 bytes are copied.
    for (int i = 2; i < 28; i++) count += kPopCount[source[i] & 0x3C];
    return count;
}
