/*
 * Puts the platform clock in virtual time and runs a thread that moves it one step about every 50
 * real microseconds while timed waiters exist; destruction stops and joins it.
 */
#include "support/auto_clock.h"

#include <chrono>

#include "platform/clock.h"

namespace support {

AutoClock::AutoClock(uint64_t stepUs) {
    platform::clock::UseVirtualTime();
    thread_ = std::thread([this, stepUs] {
        while (!stop_) {
            if (platform::clock::TimedWaiters() > 0) platform::clock::Advance(stepUs);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
}

AutoClock::~AutoClock() {
    stop_ = true;
    thread_.join();
}

}  // namespace support
