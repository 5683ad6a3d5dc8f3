// Gain control from the sensor's 16-bin histogram: the reference-level
// control of family A (an analog step and a high and low reference level)
// and the contrast gain of family B (offset and digital gain, with analog
// steps up and down).
#pragma once

#include <windows.h>

#include <array>

enum class AgcPhase : BYTE { CoarseStep, Evaluate, TrackHigh, TrackLow };

struct AgcState {
    AgcPhase state;
    BYTE identification[2];
    BYTE options;
    signed char maxStep;
    signed char step;
    signed char highLevel;
    signed char lowLevel;
    signed char highCount;
    signed char lowCount;
    signed char histogram[16];  // input: bin 0 lowest values
};

struct ContrastGainState {
    BYTE identification[2];
    BYTE settled;
    BYTE step;    // 0 to 13
    BYTE offset;  // output
    BYTE gain;    // output
    BYTE highCount;
    BYTE lowCount;
    BYTE histogram[16];  // input: bin 0 lowest values
};

constexpr int kTopGainStep = 13;

// Entry n: 960 / n rounded half up, at most 255.
extern const std::array<BYTE, 128> ContrastGainTable;
extern const DWORD GainStepFactors[14];

// Percentile positions 0 to 128, eight per bin. A histogram whose total
// never reaches the target gives 0 (low) or 128 (high).
int LowPosition(const int (&bins)[16], int target);
int HighPosition(const int (&bins)[16], int target);

int ResetAgcState(AgcState* s);
// One phase step per frame: 0 while adjusting, 1 when the levels are usable.
int StepAgcState(AgcState* s);

void ResetContrastGain(ContrastGainState* s);
void ComputeContrastGain(ContrastGainState* s);
int StepGainUp(ContrastGainState* s);
int StepGainDown(ContrastGainState* s);
