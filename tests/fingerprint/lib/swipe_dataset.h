// Impressions of the synthetic swipe set (platform/swipe_set.h) captured
// through "FGS1:" and the library's own capture and reconstruction on the
// sensor board: the swipes of the library's accuracy figures.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fq_status.h"
#include "images.h"
#include "platform/sensor_board.h"
#include "platform/swipe_set.h"

namespace swipe_dataset {

using namespace platform::sensor::swipe_set;
namespace sensor = platform::sensor;

// A captured impression: the library's status of the capture and of its
// reconstruction, and the raw frame buffer (cut after its stored frames).
struct CapturedSwipe {
    ridgemx::FqStatus capture = ridgemx::FQ_ERR_PARAM;
    ridgemx::FqStatus reconstruction = ridgemx::FQ_ERR_PARAM;
    int strips = 0;
    int swipes = 0;  // swipes landed on the sensor for the capture
    std::vector<uint8_t> frames;
    // Usable as the verification flow uses a swipe: captured and made into
    // strips, with no fault or one the flow only notes (it refuses a swipe
    // too slow or too short below 96 rows).
    bool Usable() const {
        using namespace ridgemx;
        const bool noted = reconstruction == FQ_OK ||
                           (reconstruction <= FQ_SWIPE_TOO_FAST && reconstruction >= FQ_SWIPE_LOW_PRESSURE &&
                            reconstruction != FQ_SWIPE_TOO_SLOW && reconstruction != FQ_SWIPE_TOO_SHORT);
        return capture == FQ_OK && strips > 0 && noted;
    }
    // Without any swipe fault.
    bool Clean() const { return Usable() && reconstruction == ridgemx::FQ_OK; }
};

// A platform of its own: reset, the sensor board made, "FGS1:" activated,
// "Ridgemx.dll" loaded and the chip started on an empty sensor; all of it
// undone, and the platform reset, when it goes. Must not live beside
// another platform user in the process.
class LibraryBoard {
public:
    LibraryBoard();
    ~LibraryBoard();
    LibraryBoard(const LibraryBoard&) = delete;
    LibraryBoard& operator=(const LibraryBoard&) = delete;
    // The library is loaded (and the sensor's start-up tried).
    bool Ready() const { return ready_; }
    sensor::SensorBoard& Board() { return *board_; }
    HMODULE Module() const { return module_; }

private:
    std::unique_ptr<sensor::SensorBoard> board_;
    HANDLE device_ = nullptr;
    HMODULE module_ = nullptr;
    bool ready_ = false;
};

// Captures one impression on a platform of its own: the platform is reset,
// the sensor board made and "FGS1:" activated, the sensor started on an
// empty sensor, then the finger swiped and the swipe captured by the
// library and reconstructed. Nothing of an earlier capture carries over, so
// an impression's bytes are the same whatever ran before it in the process.
// Must not run while another platform user is alive in the process.
// A request to swipe again (too few frames) is refused: the capture fails.
CapturedSwipe CaptureImpression(const ImpressionPlan& plan);

// A verification attempt as a user meets the sensor, on a platform of its
// own as above: plans[0] swiped, and at each request to swipe again the
// next plan lands, in the same capture; asked again after the last, the
// application cancels (FQ_ERR_CANCELLED). An attempt whose first swipe is
// not asked again is the same bytes as CaptureImpression(plans[0]).
CapturedSwipe CaptureAttempt(const std::vector<ImpressionPlan>& plans);

// The plans of the attempt that starts with `impression` of `print`: it
// and its kSwipesPerAttempt - 1 re-swipes.
std::vector<ImpressionPlan> AttemptPlans(uint32_t print, int impression);

// The swipe's reconstruction into `set` (initialised by the call; the
// caller frees it). Deterministic per buffer.
ridgemx::FqStatus Reconstruct(const std::vector<uint8_t>& frames, ridgemx::ReconstructionSet* set);

}  // namespace swipe_dataset
