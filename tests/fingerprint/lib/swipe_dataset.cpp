#include "swipe_dataset.h"

#include <algorithm>

#include "platform/platform.h"
#include "platform/sensor_board.h"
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

constexpr uint32_t kSwipeAgainEvent = 28;

// Too few frames kept: the library asks for the swipe again (event 28) and
// would wait for another finger, which never comes. The event's refusal
// ends the capture there, as a failed one.
FqStatus OnEvent(uint16_t code, void*, uint32_t) { return code == kSwipeAgainEvent ? FQ_ERR_SHORT_FRAME : FQ_OK; }

DWORD StatusWord(FqStatus s) { return DWORD(uint16_t(s)); }
constexpr DWORD kNoSession = 0x10000;

}  // namespace

CapturedSwipe CaptureImpression(const ImpressionPlan& plan) {
    CapturedSwipe out;
    platform::Reset();
    sensor::SensorBoard::WriteDriverKey();
    {
        sensor::SensorBoard board;
        HANDLE device = board.Activate();
        HMODULE module = device != nullptr ? LoadLibraryW(u"Ridgemx.dll") : nullptr;
        if (module != nullptr) {
            // The chip's start-up chain runs with the first detection, on an
            // empty sensor.
            board.Call([] {
                if (!OpenSession()) return kNoSession;
                FqStatus s = EnsureSensorStarted();
                if (s == FQ_OK) s = PollFinger();
                CloseSession();
                return StatusWord(s);
            });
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
            FreeLibrary(module);
        } else {
            out.capture = FQ_ERR_NOT_OPEN;
        }
        if (device != nullptr) board.Deactivate(device);
    }
    platform::Reset();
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
