// A step of a workload that has the background reclaim thread run once.
#pragma once

#include <cstdint>

#include "volume_context.h"

namespace powercut {

// Releases the thread and waits (in real time) for its burst to end, so that
// the step's flash operations are the same on every run. The first error of
// the burst, or 0; `reclaims` (when given) the units it reclaimed.
uint32_t ReclaimBurst(VolumeContext* ctx, uint32_t* reclaims = nullptr);

}  // namespace powercut
