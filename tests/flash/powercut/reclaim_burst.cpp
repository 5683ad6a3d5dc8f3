// A step of a workload that has the background reclaim thread run once.
#include "reclaim_burst.h"

#include <chrono>
#include <thread>

#include "fs_status.h"
#include "medium.h"

namespace powercut {

// Wakes the reclaim thread and polls its statistics until the burst count moves, giving up with
// STATUS_FAILURE after at least five seconds (100000 waits of 50 microseconds).
uint32_t ReclaimBurst(VolumeContext* ctx, uint32_t* reclaims) {
    ReclaimThreadStatistics before{}, now{};
    // Read before the kick, as a burst already over by this reading would not show as a change.
    GetReclaimThreadStatistics(ctx, &before);
    uint32_t status = KickReclaimThread(ctx);
    if (status != STATUS_SUCCESS) return status;
    for (int i = 0; i < 100000; i++) {
        GetReclaimThreadStatistics(ctx, &now);
        if (now.bursts != before.bursts) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (now.bursts == before.bursts) return STATUS_FAILURE;
    if (reclaims != nullptr) *reclaims = now.reclaims - before.reclaims;
    return now.firstError != before.firstError ? now.firstError : STATUS_SUCCESS;
}

}  // namespace powercut
