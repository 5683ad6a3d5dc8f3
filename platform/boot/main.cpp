// The simulated module: boots the platform from a board state folder (its
// registry file, flash regions and images) and reports what it brought up.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/boot.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/sensor_chip_model.h"
#include "windows.h"

namespace {

void Report(const platform::boot::BootReport& report) {
    if (report.drivers.empty()) std::printf("module: no built-in drivers in the registry\n");
    for (const auto& r : report.drivers) {
        if (r.activated)
            std::printf("module: driver %s: %s active\n", platform::ToUtf8(r.key).c_str(),
                        r.name.empty() ? "(no name)" : platform::ToUtf8(r.name).c_str());
        else
            std::printf("module: %s\n", r.log.c_str());
    }
}

// The swipe sensor on SSP1 (chip 8), clocking its replies in real time.
class SensorOnBoard {
public:
    SensorOnBoard() : model_(platform::sensor::ChipModelConfig{}) {
        platform::sensor::FingerScenario none;
        none.contactAt = 1 << 30;
        model_.SetScenario(none);
        pump_ = std::thread([this] {
            while (!stop_) {
                model_.Pump();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~SensorOnBoard() {
        stop_ = true;
        pump_.join();
    }

private:
    platform::sensor::SensorChipModel model_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

// Which chip "FGS1:" found, from its status reply (byte 3).
void ReportSensor() {
    HANDLE f = CreateFileW(u"FGS1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    BYTE reply[152] = {};
    DWORD returned = 0;
    if (DeviceIoControl(f, 0x2220A8, nullptr, 0, reply, sizeof reply, &returned, nullptr) && returned == 152)
        std::printf("module: FGS1: up, sensor chip %u\n", reply[3]);
    CloseHandle(f);
}

}  // namespace

int main(int argc, char** argv) {
    std::string state = argc > 1 ? argv[1] : "boardstate";
    platform::Reset();
    SensorOnBoard sensor;
    platform::boot::BootReport report;
    std::string error;
    if (!platform::boot::BootFolder(state, &report, &error)) {
        std::fprintf(stderr, "module: board state %s: %s\n", state.c_str(), error.c_str());
        return 1;
    }
    std::printf("module: booted from %s\n", state.c_str());
    std::printf("module: registry: %zu keys\n", platform::registry::KeyCount());
    Report(report);
    ReportSensor();
    std::printf("module: up\n");
    platform::devices::Reset();  // unload the drivers before the process ends
    std::printf("module: down\n");
    return 0;
}
