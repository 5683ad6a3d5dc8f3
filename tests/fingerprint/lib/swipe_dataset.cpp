#include "swipe_dataset.h"

#include <algorithm>

#include "platform/platform.h"
#include "reconstruction.h"
#include "sensor.h"
#include "session.h"

namespace swipe_dataset {

using namespace ridgemx;

namespace {

// The raw frame buffer up to its last stored frame.
std::vector<uint8_t> StoredFrames(const uint8_t* buffer, uint32_t size) {
    if (!RawFramesValid(buffer, size)) return {};
    int columns = 0, rows = 0;
    uint32_t frameBytes = 0;
    if (!FrameGeometry(buffer[kRawTypeAt], &columns, &rows, &frameBytes)) return {};
    const uint32_t used = kRawHeaderBytes + RawU16(buffer, kRawStoredAt) * frameBytes;
    return std::vector<uint8_t>(buffer, buffer + std::min(used, size));
}

constexpr uint32_t kSwipeAgainEvent = FQ_EVENT_NOT_ENOUGH_DATA;

// The swipes a capture may still land, for its event callback (one capture
// at a time in the process: the platform allows no more).
struct Swipes {
    sensor::SensorChipModel* model = nullptr;
    std::vector<sensor::FingerScenario> next;
    size_t used = 0;
    bool cancelWhenOut = false;  // else a request with none left is refused
};
Swipes* g_swipes = nullptr;

// Too few frames kept: the library asks for the swipe again and waits for
// another finger. The next swipe lands; with none left the application
// cancels, or refuses the event, which ends the capture as a failed one.
FqStatus OnEvent(uint16_t code, void*, uint32_t) {
    if (code != kSwipeAgainEvent || g_swipes == nullptr) return FQ_OK;
    Swipes& s = *g_swipes;
    if (s.used < s.next.size()) {
        s.model->SetScenario(s.next[s.used++]);
        return FQ_OK;
    }
    if (!s.cancelWhenOut) return FQ_ERR_SHORT_FRAME;
    RequestCancel();
    return FQ_OK;
}

DWORD StatusWord(FqStatus s) { return DWORD(uint16_t(s)); }
constexpr DWORD kNoSession = 0x10000;

}  // namespace

LibraryBoard::LibraryBoard() {
    platform::Reset();
    sensor::SensorBoard::WriteDriverKey();
    board_ = std::make_unique<sensor::SensorBoard>();
    device_ = board_->Activate();
    module_ = device_ != nullptr ? LoadLibraryW(u"Ridgemx.dll") : nullptr;
    if (module_ == nullptr) return;
    // The chip's start-up chain runs with the first detection, on an empty
    // sensor.
    board_->Call([] {
        if (!OpenSession()) return kNoSession;
        FqStatus s = EnsureSensorStarted();
        if (s == FQ_OK) s = PollFinger();
        CloseSession();
        return StatusWord(s);
    });
    ready_ = true;
}

LibraryBoard::~LibraryBoard() {
    if (module_ != nullptr) FreeLibrary(module_);
    if (device_ != nullptr) board_->Deactivate(device_);
    board_.reset();
    platform::Reset();
}

namespace {

CapturedSwipe Capture(const std::vector<ImpressionPlan>& plans, bool cancelWhenOut) {
    CapturedSwipe out;
    if (plans.empty()) return out;
    {
        LibraryBoard library;
        if (library.Ready()) {
            sensor::SensorBoard& board = library.Board();
            Swipes swipes;
            swipes.model = &board.Model();
            swipes.cancelWhenOut = cancelWhenOut;
            for (size_t k = 1; k < plans.size(); k++) swipes.next.push_back(ScenarioOf(plans[k]));
            board.Model().SetScenario(ScenarioOf(plans[0]));
            g_swipes = &swipes;
            const DWORD r = board.Call(
                [&] {
                    if (!OpenSession()) return kNoSession;
                    if (CallbackSlot* slot = SlotBlock<CallbackSlot>(kSlotCallbacks)) slot->event = OnEvent;
                    ImageRecord* record = nullptr;
                    const FqStatus s = CaptureImage(&record);
                    if (s == FQ_OK && record != nullptr) out.frames = StoredFrames(record->pixels, record->pixelBytes);
                    CloseSession();
                    return StatusWord(s);
                },
                nullptr, 60'000'000 * uint64_t(plans.size()));
            g_swipes = nullptr;
            out.swipes = 1 + int(swipes.used);
            out.capture = r == kNoSession ? FQ_ERR_NOT_OPEN : FqStatus(uint16_t(r));
            if (out.capture == FQ_OK && out.frames.empty()) out.capture = FQ_ERR_SHORT_FRAME;
        } else {
            out.capture = FQ_ERR_NOT_OPEN;
        }
    }
    if (out.capture == FQ_OK) {
        ReconstructionSet set;
        out.reconstruction = Reconstruct(out.frames, &set);
        out.strips = set.slots.count;
        FreeReconstructionSet(&set);
    }
    return out;
}

}  // namespace

CapturedSwipe CaptureImpression(const ImpressionPlan& plan) { return Capture({plan}, false); }

CapturedSwipe CaptureAttempt(const std::vector<ImpressionPlan>& plans) { return Capture(plans, true); }

std::vector<ImpressionPlan> AttemptPlans(uint32_t print, int impression) {
    std::vector<ImpressionPlan> plans{PlanImpression(print, impression)};
    for (int again = 1; again < kSwipesPerAttempt; again++)
        plans.push_back(PlanImpression(print, ReswipeImpression(impression, again)));
    return plans;
}

FqStatus Reconstruct(const std::vector<uint8_t>& frames, ReconstructionSet* set) {
    FqStatus s = InitReconstructionSet(set);
    if (s != FQ_OK) return s;
    if (frames.empty()) return FQ_ERR_PARAM;
    return RunReconstruction(frames.data(), uint32_t(frames.size()), set);
}

}  // namespace swipe_dataset
