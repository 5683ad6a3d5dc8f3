// The read-only tables behind the library's trigonometry, logarithms and
// weights. All values are integers: the library uses no floating point.
#pragma once

#include <cstdint>

namespace ridgemx {

extern const uint8_t kQuarterSine[129];
extern const uint8_t kOctantAtan[129];
extern const int16_t kSquaredSine[64];
extern const uint8_t kFineLog[33];
extern const uint8_t kCoarseLog[257];
extern const uint8_t kExpTable[160];
extern const uint8_t kGaussTable[160];

}  // namespace ridgemx
