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

// Too few frames kept: the library asks for the swipe again and would wait
// for another finger, which never comes. The event's refusal
// ends the capture there, as a failed one.
FqStatus OnEvent(uint16_t code, void*, uint32_t) { return code == kSwipeAgainEvent ? FQ_ERR_SHORT_FRAME : FQ_OK; }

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

CapturedSwipe CaptureImpression(const ImpressionPlan& plan) {
    CapturedSwipe out;
    {
        LibraryBoard library;
        if (library.Ready()) {
            sensor::SensorBoard& board = library.Board();
            board.Model().SetScenario(ScenarioOf(plan));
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
                nullptr, 60'000'000);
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

FqStatus Reconstruct(const std::vector<uint8_t>& frames, ReconstructionSet* set) {
    FqStatus s = InitReconstructionSet(set);
    if (s != FQ_OK) return s;
    if (frames.empty()) return FQ_ERR_PARAM;
    return RunReconstruction(frames.data(), uint32_t(frames.size()), set);
}

}  // namespace swipe_dataset
