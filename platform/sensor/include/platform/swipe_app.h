// An application of the fingerprint library's enrolment and verification on
// the sensor board, for the tests and the module's boot: the template store
// it keeps in memory, the status events it was told, and the swipes it
// offers, one landing on the chip model at the start of each capture (event
// 23) and at each request to swipe again after too short a swipe (28), as a
// user would swipe. Its three methods are the bodies of the library's store and status
// callbacks; the caller's callbacks reach the application through a pointer
// of their own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/sensor_chip_model.h"

namespace platform::sensor {

struct SwipeApp {
    static constexpr uint32_t kCaptureStartEvent = 23;
    static constexpr uint32_t kSwipeAgainEvent = 28;

    std::mutex mu;
    std::vector<uint8_t> store;
    std::vector<std::vector<uint8_t>> written;  // every store handed to WriteStore
    uint32_t writeResult = 1;                   // WriteStore's answer; 0 keeps the store as it was
    std::vector<uint32_t> events;
    std::deque<FingerScenario> swipes;
    int unserved = 0;  // swipes asked for with none left to offer
    SensorChipModel* model = nullptr;
    // Called on the flow's thread after each event is recorded.
    std::function<void(uint32_t)> onEvent;

    // (NULL, 0): the store's size; else copies up to `size` bytes of it.
    uint32_t ReadStore(void* buffer, uint32_t size);
    uint32_t WriteStore(const void* bytes, uint32_t size);
    void OnStatus(uint32_t code);
};

}  // namespace platform::sensor
