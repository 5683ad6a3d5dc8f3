// Navigation: the finger's motion over the sensor, from one-bit sub-frames
// of 32 bytes, turned into a pointer step through acceleration curves.
// r counts along the byte index, c along the bit index; content moving to a
// higher byte index is +x, to a higher bit index +y.
#pragma once

#include <windows.h>

#include <array>

constexpr int kSubFrameBytes = 32;

// The part of the state that compares two sub-frames; family B keeps one of
// its own as well.
struct MotionComparison {
    const BYTE* first;
    const BYTE* second;
    DWORD firstEnable, secondEnable;
    LONG xDirection, yDirection;  // sign of the last decoded motion
    DWORD changeThreshold;        // 0 means 32
    signed char decodedX, decodedY;
};

struct NavigationState {
    DWORD writeIndex;     // history slot for this block's last sub-frame
    DWORD blocks;         // processed since reset
    DWORD previousIndex;  // history slot of the previous block's last sub-frame
    DWORD lastCandidate;
    MotionComparison compare;
    BYTE history[4][kSubFrameBytes];
    BYTE current[3][kSubFrameBytes];  // filled by the chip
    signed char xCurve[20];           // 4 candidates x 5 displacements
    signed char yCurve[20];
    signed char stepX, stepY;         // output
};

extern const std::array<BYTE, 256> kPopCount;

void ResetNavigation(NavigationState* s);
void EstimateMotion(NavigationState* s);
int SubFramesDiffer(const MotionComparison* c);
void DecodeMotion(MotionComparison* c);
int DecodeNibbles(const BYTE* a, const BYTE* b, int* bestR, int* bestC, int* secondR, int* secondC);
int DecodeBytes(const BYTE* a, const BYTE* b, int* bestR, int* bestC, int* secondR, int* secondC);
int CountRowBits(const BYTE* source, BYTE* destination);
