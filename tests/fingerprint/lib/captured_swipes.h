// Swipes of the synthetic finger captured through "FGS1:": the sensor
// board with the driver and the chip model on virtual time, the library
// loaded, and impressions of a print swiped from near its lower end to its
// top, each captured by the library and reconstructed into strips.
#pragma once

#include <functional>
#include <memory>

#include "platform/platform.h"
#include "platform/sensor_board.h"
#include "platform/sensor_print.h"
#include "print_regions.h"
#include "reconstruction.h"
#include "session.h"

namespace captured {

namespace sensor = platform::sensor;

class SwipeSensor {
public:
    SwipeSensor() {
        platform::Reset();
        sensor::SensorBoard::WriteDriverKey();
        board_ = std::make_unique<sensor::SensorBoard>();
        device_ = board_->Activate();
        module_ = LoadLibraryW(u"Ridgemx.dll");
        if (Ready()) WarmUp();
    }
    ~SwipeSensor() {
        if (module_ != nullptr) FreeLibrary(module_);
        if (device_ != nullptr) board_->Deactivate(device_);
        board_.reset();
        platform::Reset();
    }
    bool Ready() const { return device_ != nullptr && module_ != nullptr; }

    // Impression k of print seed (print_regions' variation), swiped at
    // `rowsPerImage`, captured and reconstructed into set (made fresh by the
    // caller). The reconstruction's status; a swipe fault still fills set.
    ridgemx::FqStatus Capture(uint32_t seed, int k, ridgemx::ReconstructionSet* set, double rowsPerImage = 2) {
        auto impression =
            std::make_shared<const sensor::Impression>(sensor::SharedPrint(seed), print_regions::Params(seed, k, 4));
        sensor::FingerScenario f;
        f.print = impression;
        f.contactAt = 3;
        f.liftAt = 3 + int(490 / rowsPerImage);
        f.x = -112;
        f.y = -520;
        f.dy = rowsPerImage;
        board_->Model().SetScenario(f);
        ridgemx::FqStatus reconstructed = ridgemx::FQ_ERR_PARAM;
        const DWORD r = InSession(
            [&] {
                using namespace ridgemx;
                ImageRecord* capture = nullptr;
                FqStatus s = CaptureImage(&capture);
                if (s == FQ_OK) reconstructed = RunReconstruction(capture->pixels, capture->pixelBytes, set);
                return DWORD(uint16_t(s));
            },
            60'000'000);
        if (r != 0) return r == kNoSession ? ridgemx::FQ_ERR_PARAM : static_cast<ridgemx::FqStatus>(uint16_t(r));
        return reconstructed;
    }

    // f inside a session of the library, on a platform thread with the clock
    // driven: its result, or kNoSession when the session would not open.
    static constexpr DWORD kNoSession = 0x10000;
    DWORD InSession(const std::function<DWORD()>& f, uint64_t limitUs = 20'000'000) {
        return board_->Call(
            [&] {
                if (!ridgemx::OpenSession()) return kNoSession;
                const DWORD r = f();
                ridgemx::CloseSession();
                return r;
            },
            nullptr, limitUs);
    }

private:
    // The chip's start-up chain runs with the first detection, on an empty
    // sensor.
    void WarmUp() {
        sensor::FingerScenario none;
        none.contactAt = 1 << 30;
        board_->Model().SetScenario(none);
        InSession([] {
            using namespace ridgemx;
            FqStatus s = EnsureSensorStarted();
            if (s == FQ_OK) s = PollFinger();
            return DWORD(uint16_t(s));
        });
    }

    std::unique_ptr<sensor::SensorBoard> board_;
    HANDLE device_ = nullptr;
    HMODULE module_ = nullptr;
};

}  // namespace captured
