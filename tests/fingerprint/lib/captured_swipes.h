// Swipes of the synthetic finger captured through "FGS1:": the sensor
// board with the driver and the chip model on virtual time, the library
// loaded, and impressions of a print swiped from near its lower end to its
// top, each captured by the library and reconstructed into strips.
#pragma once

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
        const DWORD r = board_->Call(
            [&] {
                using namespace ridgemx;
                if (!OpenSession()) return DWORD(0x10000);
                ImageRecord* capture = nullptr;
                FqStatus s = CaptureImage(&capture);
                if (s == FQ_OK) reconstructed = RunReconstruction(capture->pixels, capture->pixelBytes, set);
                CloseSession();
                return DWORD(uint16_t(s));
            },
            nullptr, 60'000'000);
        if (r != 0) return r == 0x10000 ? ridgemx::FQ_ERR_PARAM : static_cast<ridgemx::FqStatus>(uint16_t(r));
        return reconstructed;
    }

private:
    // The chip's start-up chain runs with the first detection, on an empty
    // sensor.
    void WarmUp() {
        sensor::FingerScenario none;
        none.contactAt = 1 << 30;
        board_->Model().SetScenario(none);
        board_->Call([] {
            using namespace ridgemx;
            if (!OpenSession()) return DWORD(0x10000);
            FqStatus s = EnsureSensorStarted();
            if (s == FQ_OK) s = PollFinger();
            CloseSession();
            return DWORD(uint16_t(s));
        });
    }

    std::unique_ptr<sensor::SensorBoard> board_;
    HANDLE device_ = nullptr;
    HMODULE module_ = nullptr;
};

}  // namespace captured
