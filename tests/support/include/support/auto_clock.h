// Virtual time that moves on by itself whenever some thread waits with a
// time-out, so that sleeps and timed waits end at once in real time while
// the order of events stays that of the platform clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace support {

class AutoClock {
public:
    explicit AutoClock(uint64_t stepUs = 1000);
    ~AutoClock();
    AutoClock(const AutoClock&) = delete;
    AutoClock& operator=(const AutoClock&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace support
