// Reference-level and contrast gain control.
#include "gain_control.h"

namespace {

// Adjusts sensor gain from a 16-bin histogram in two independent ways. StepAgcState runs one phase
// per call: it raises the analog step coarsely, computes both reference levels from percentile
// positions, then alternates between tracking the high and the low level until the next reset.
// ComputeContrastGain instead derives offset and digital gain afresh from the same percentile
// functions and may move the analog step, with StepGainUp and StepGainDown rescaling both outputs
// once the state is settled. Both states need their reset before the first call and a fresh
// histogram before each step.
constexpr std::array<BYTE, 128> MakeGainTable() {
    std::array<BYTE, 128> t{};
    t[0] = 255;
    for (int n = 1; n < 128; n++) {
        int v = (2 * 960 + n) / (2 * n);  // 960 / n, rounded half up
        t[n] = static_cast<BYTE>(v > 255 ? 255 : v);
    }
    return t;
}

// Widens either histogram type, signed char or BYTE, to the int bins that the percentile functions
// take.
template <typename T>
void Bins(const T (&in)[16], int (&out)[16]) {
    for (int i = 0; i < 16; i++) out[i] = in[i];
}

// Walks one bin in eighths, eighth j (7 down to 0) holding v / 8 plus one
// for j below v mod 8, until the sum reaches the target. Returns the eighths
// walked.
int WalkBin(int v, int sum, int target) {
    int steps = 0;
    for (int j = 7; j >= 0; j--) {
        // For v 10, eighths 7 to 2 hold 1 and eighths 1 and 0 hold 2. From sum 0 to target 7 that
        // takes seven steps: six reach 6, the seventh 8.
        sum += v / 8 + (j < v % 8 ? 1 : 0);
        steps++;
        if (sum >= target) break;
    }
    return steps;
}

// Scan from the top as a signed byte until the sum exceeds the limit or bin
// 1 has been added; the bin reached.
int TopBin(const signed char (&hist)[16], int limit) {
    signed char sum = 0;
    int b = 15;
    for (;; b--) {
        sum = static_cast<signed char>(sum + hist[b]);
        if (sum > limit || b == 1) break;
    }
    return b;
}

int Max(int a, int b) { return a > b ? a : b; }
int Min(int a, int b) { return a < b ? a : b; }
int Abs(int v) { return v < 0 ? -v : v; }

// The correction shrinks with the error and stops within 3 counts, so the levels come to rest. At
// a span of 80, errors of 25, 15 and 5 give steps of 20, 10 and 5.
int TrackStep(int d, int high, int low) {
    int span = high - low;
    if (d > 20) return Max(span >> 2, 4);
    if (d > 10) return Max(span >> 3, 2);
    if (d > 3) return Max(span >> 4, 1);
    return 0;
}

signed char S8(int v) { return static_cast<signed char>(v); }

int CoarseStep(AgcState* s) {
    s->state = AgcPhase::Evaluate;
    int b = TopBin(s->histogram, 13);
    signed char sum = 0;
    for (int i = b; i < 16; i++) sum = S8(sum + s->histogram[i]);
    // A sum past 127 has wrapped to a negative value. Reading it as 127 keeps a very full
    // histogram from passing the test for 13 or less below.
    int s2 = sum < 0 ? 127 : sum;
    int raises = 0;
    if (b <= 5) {
        if (s->step < s->maxStep) s->step++, raises++;
        if (b <= 2) {
            if (s->step < s->maxStep) s->step++, raises++;
            if (s2 <= 13 && s->step < s->maxStep) s->step++, raises++;
        }
    }
    if (raises == 3 && s->step < s->maxStep) s->state = AgcPhase::CoarseStep;
    return 0;
}

int Evaluate(AgcState* s) {
    int b = TopBin(s->histogram, s->highCount);
    if (s->step < s->maxStep && b < 8) {
        // Counts a step as a doubling of the values: bin 3 goes to 6, then 12, and takes two
        // steps. TopBin returns at least 1, so b does grow. The phase stays, and the next
        // histogram is judged at the new step.
        while (b < 8 && s->step < s->maxStep) {
            b *= 2;
            s->step++;
        }
        return 0;
    }
    int bins[16];
    Bins(s->histogram, bins);
    int p = Min(HighPosition(bins, s->highCount), 120);
    int q = Max(LowPosition(bins, s->lowCount), 8);
    // Positions 120 and 8 map to levels 112 and 32, the same as the reset levels: 20 * 2520 / 448
    // and 20 * 728 / 448, rounded down.
    int high = 20 * (15 * p - q + 728) / 448;
    int low = 20 * (15 * q - p + 728) / 448;
    if (high <= low) high = low + 1;
    if (s->step < s->maxStep && high < 64) {
        s->step++;
        s->highLevel = 112;
        s->lowLevel = 32;
        return 0;
    }
    s->highLevel = S8(high);
    s->lowLevel = S8(low);
    s->state = AgcPhase::TrackHigh;
    return 1;
}

int TrackHigh(AgcState* s) {
    if (s->histogram[0] > 100) return 1;  // no finger
    int high = s->highLevel, low = s->lowLevel;
    int top = s->histogram[15];
    int step = TrackStep(Abs(top - s->highCount), high, low);
    // Too many samples in the top bin raise the high level, too few lower it, and it stays above
    // the low level.
    high = top > s->highCount ? Min(high + step, 120) : Max(high - step, low + 1);
    if (high < 48 && s->step < s->maxStep) {
        s->step++;
        high *= 2;
    } else if (high == 120 && s->step > 0) {
        s->step--;
        // Keeps the low level under the new high of 60: 119 becomes 59, while a level below 60
        // already fits.
        if (low >= 60) low /= 2;
        high = 60;
    }
    s->highLevel = S8(high);
    s->lowLevel = S8(low);
    s->state = AgcPhase::TrackLow;
    return 1;
}

int TrackLow(AgcState* s) {
    if (s->histogram[0] > 100) return 1;
    int high = s->highLevel, low = s->lowLevel;
    int bottom = s->histogram[0];
    int step = TrackStep(Abs(bottom - s->lowCount), high, low);
    // Runs opposite to the high level: a crowded bottom bin pushes the low level down, to 32 at
    // the lowest, and a sparse one lifts it to just below the high level.
    low = bottom > s->lowCount ? Max(low - step, 32) : Min(low + step, high - 1);
    s->lowLevel = S8(low);
    s->state = AgcPhase::TrackHigh;
    return 1;
}

}  // namespace

constexpr std::array<BYTE, 128> ContrastGainTable = MakeGainTable();

// Entry n is the ratio between steps n - 1 and n in 128ths: 256 doubles, 312 is about 2.44. The
// two step functions do not read entry 0.
const DWORD GainStepFactors[14] = {256, 256, 256, 256, 312, 279, 256, 256, 256, 256, 256, 256, 256, 256};

// With 80 samples in bin 15 and target 38, an eighth holds 10, so four are walked and the position
// is 128 - 4 = 124.
int HighPosition(const int (&bins)[16], int target) {
    int sum = 0;
    for (int c = 15; c >= 0; c--) {
        int v = bins[c];
        if (sum + v >= target) return 8 * (c + 1) - WalkBin(v, sum, target);
        sum += v;
    }
    return 128;
}

int LowPosition(const int (&bins)[16], int target) {
    int sum = 0;
    for (int c = 0; c < 16; c++) {
        int v = bins[c];
        if (sum + v >= target) return 8 * c + WalkBin(v, sum, target);
        sum += v;
    }
    return 0;
}

int ResetAgcState(AgcState* s) {
    s->state = AgcPhase::CoarseStep;
    s->identification[0] = 6;
    s->identification[1] = 0;
    s->step = 0;
    s->highCount = 38;
    s->highLevel = 112;
    s->lowLevel = 32;
    s->maxStep = 3;
    s->lowCount = 26;
    return -1;
}

int StepAgcState(AgcState* s) {
    switch (s->state) {
    case AgcPhase::CoarseStep: return CoarseStep(s);
    case AgcPhase::Evaluate: return Evaluate(s);
    case AgcPhase::TrackHigh: return TrackHigh(s);
    case AgcPhase::TrackLow: return TrackLow(s);
    }
    return 0;
}

void ResetContrastGain(ContrastGainState* s) {
    s->identification[0] = 14;
    s->identification[1] = 0;
    s->settled = 0;
    s->offset = 0;
    s->highCount = 38;
    s->lowCount = 26;
    s->step = 3;
    s->gain = 8;
}

void ComputeContrastGain(ContrastGainState* s) {
    int bins[16];
    Bins(s->histogram, bins);
    int q = LowPosition(bins, s->lowCount);
    int p = HighPosition(bins, s->highCount);
    if (p < q + 1) p = q + 1;
    // An empty histogram gives q 0 and p 128, one past the table.
    s->offset = static_cast<BYTE>(Min(2 * q, 255));
    // Positions 20 and 80 give offset 40 and gain 960 / 60 = 16. The narrower the span, the higher
    // the gain.
    s->gain = ContrastGainTable[Min(p - q, 127)];
    if (s->histogram[15] > 25) {
        // When step 0 leaves no way down, the code goes on, but bin 15 alone then exceeds 20 and
        // rules out a step up.
        if (StepGainDown(s)) return;
        s->settled = 1;
    }
    int sum = 0;
    for (int i = 8; i < 16; i++) sum += s->histogram[i];
    if (sum <= 20 && StepGainUp(s)) {
        // Bins 4 to 7 are about what a doubling moves into the upper half, so a second step is
        // taken only if they too are nearly empty. Bins 2 and 3 decide the third in the same way.
        for (int i = 4; i < 8; i++) sum += s->histogram[i];
        if (sum <= 20 && StepGainUp(s)) {
            sum += s->histogram[2] + s->histogram[3];
            if (sum <= 20 && StepGainUp(s)) return;
        }
    }
    s->settled = 1;
}

int StepGainUp(ContrastGainState* s) {
    if (s->step >= kTopGainStep) return 0;
    s->step++;
    if (s->settled) {
        // Uses the factor of the step just entered, and StepGainDown that of the step it leaves,
        // so both directions share one ratio. From step 3 to 4, offset 40 becomes 97 and gain 16
        // becomes 6; rounding down means that a step back need not restore them exactly.
        DWORD f = GainStepFactors[s->step];
        DWORD offset = s->offset * f / 128;
        s->offset = static_cast<BYTE>(offset > 255 ? 255 : offset);
        s->gain = static_cast<BYTE>(s->gain * 128 / f);
    }
    return 1;
}

int StepGainDown(ContrastGainState* s) {
    if (s->step == 0) return 0;
    if (s->settled) {
        DWORD f = GainStepFactors[s->step];
        DWORD gain = s->gain * f / 128;
        s->gain = static_cast<BYTE>(gain > 255 ? 255 : gain);
        s->offset = static_cast<BYTE>(s->offset * 128 / f);
    }
    s->step--;
    return 1;
}
