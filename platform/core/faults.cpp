// The fault switches: each point counts calls down to the ones that must fail.
#include "platform/faults.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::faults {

namespace detail {
// Decides which calls at a named point are made to fail. A point can be armed by count, through
// Arm and ArmedShouldFail, or by address, through ArmAddress and AddressesShouldFail; both ways
// share one hit counter. The flags here are atomic so they can be read without the lock, while the
// counts and address lists behind them change under g_lock.
std::atomic<bool> g_armed[static_cast<int>(Point::Count)];
std::atomic<bool> g_hasAddresses[static_cast<int>(Point::Count)];
}  // namespace detail

namespace {

// A point's switch; whether it is armed, and whether it holds addresses, are
// detail::g_armed and detail::g_hasAddresses, read by the inline checks.
struct Switch {
    std::vector<uint32_t> addresses;  // address switches
    uint32_t skip = 0;
    int32_t times = 0;
    std::atomic<uint32_t> hits{0};
    std::atomic<uint32_t> otherThreadHits{0};
    std::thread::id armedBy;
};

constexpr int kPoints = static_cast<int>(Point::Count);
Switch g_switches[kPoints];
std::mutex g_lock;

Switch& At(Point p) { return g_switches[static_cast<int>(p)]; }
std::atomic<bool>& Armed(Point p) { return detail::g_armed[static_cast<int>(p)]; }
std::atomic<bool>& HasAddresses(Point p) { return detail::g_hasAddresses[static_cast<int>(p)]; }

}  // namespace

void Arm(Point point, uint32_t skip, int32_t times) {
    std::lock_guard<std::mutex> lock(g_lock);
    Switch& s = At(point);
    s.skip = skip;
    s.times = times;
    s.hits = 0;
    s.otherThreadHits = 0;
    s.armedBy = std::this_thread::get_id();
    // A positive count disarms itself when used up, a negative one lasts until disarmed, and zero
    // leaves the point off. With skip 2 and times 1, two calls pass, the third fails and later
    // ones pass.
    Armed(point) = times != 0;
}

// Leaves the hit counts in place, so they can still be read afterwards; DisarmAll and Arm zero
// them.
void Disarm(Point point) {
    std::lock_guard<std::mutex> lock(g_lock);
    Armed(point) = false;
    At(point).addresses.clear();
    HasAddresses(point) = false;
}

void DisarmAll() {
    std::lock_guard<std::mutex> lock(g_lock);
    for (int i = 0; i < kPoints; i++) {
        const Point point = static_cast<Point>(i);
        Switch& s = At(point);
        Armed(point) = false;
        s.hits = 0;
        s.otherThreadHits = 0;
        s.addresses.clear();
        HasAddresses(point) = false;
    }
}

uint32_t Hits(Point point) { return At(point).hits; }

uint32_t HitsOnOtherThreads(Point point) { return At(point).otherThreadHits; }

bool detail::ArmedShouldFail(Point point) {
    std::lock_guard<std::mutex> lock(g_lock);
    Switch& s = At(point);
    // Checked again under the lock, because another thread may have used up the last failure since
    // the caller read the flag.
    if (!Armed(point)) return false;
    if (s.skip > 0) {
        s.skip--;
        return false;
    }
    s.hits++;
    if (std::this_thread::get_id() != s.armedBy) s.otherThreadHits++;
    if (s.times > 0 && --s.times == 0) Armed(point) = false;
    return true;
}

void ArmAddress(Point point, uint32_t address) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Addresses add up over calls and are not consumed by a match; Disarm or DisarmAll removes
    // them.
    At(point).addresses.push_back(address);
    HasAddresses(point) = true;
}

bool detail::AddressesShouldFail(Point point, uint32_t first, uint32_t length) {
    std::lock_guard<std::mutex> lock(g_lock);
    Switch& s = At(point);
    for (uint32_t a : s.addresses) {
        // For first 0x1000 and length 0x20, address 0x1010 gives 0x10 and matches, while 0xFFF
        // wraps to a huge distance and does not. A length of zero matches nothing.
        if (uint32_t(a - first) < length) {  // unsigned distance: wraps at 4 GB
            s.hits++;
            return true;
        }
    }
    return false;
}

}  // namespace platform::faults
