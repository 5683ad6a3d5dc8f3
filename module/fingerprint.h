// The swipe sensor and the fingerprint library, for the program that boots
// the module.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/sensor_chip_model.h"

namespace platform::boot {

// The swipe sensor on SSP1 (chip 8), clocking its replies in real time; the
// fingerprint step drives it on virtual time instead while it runs.
class SensorOnBoard {
public:
    SensorOnBoard();
    ~SensorOnBoard();
    sensor::SensorChipModel& Model() { return model_; }
    // Stops and restarts the real-time pump.
    void Hold();
    void Release();

private:
    sensor::SensorChipModel model_;
    std::mutex mu_;  // held while the pump feeds the port
    bool held_ = false;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

// Which chip "FGS1:" found, from its status reply: one line.
void ReportSensor();

// Loads "Ridgemx.dll", enrols a finger of the synthetic swipe set through
// FQEnroll into a store in memory (its impressions offered one at the start
// of each capture), then verifies a later impression of it and another
// finger's through FQVerify: one line each, or why it stopped. The step runs
// on virtual time, so that every run swipes and captures the same.
void ReportFingerprint(SensorOnBoard& sensor);

}  // namespace platform::boot
