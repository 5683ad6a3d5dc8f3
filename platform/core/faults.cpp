// The fault switches: each point counts calls down to the ones that must fail.
#include "platform/faults.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::faults {
namespace {

struct Switch {
    std::atomic<bool> armed{false};
    std::atomic<bool> hasAddresses{false};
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

}  // namespace

void Arm(Point point, uint32_t skip, int32_t times) {
    std::lock_guard<std::mutex> lock(g_lock);
    Switch& s = At(point);
    s.skip = skip;
    s.times = times;
    s.hits = 0;
    s.otherThreadHits = 0;
    s.armedBy = std::this_thread::get_id();
    s.armed = times != 0;
}

void Disarm(Point point) {
    std::lock_guard<std::mutex> lock(g_lock);
    At(point).armed = false;
    At(point).addresses.clear();
    At(point).hasAddresses = false;
}

void DisarmAll() {
    std::lock_guard<std::mutex> lock(g_lock);
    for (Switch& s : g_switches) {
        s.armed = false;
        s.hits = 0;
        s.otherThreadHits = 0;
        s.addresses.clear();
        s.hasAddresses = false;
    }
}

uint32_t Hits(Point point) { return At(point).hits; }

uint32_t HitsOnOtherThreads(Point point) { return At(point).otherThreadHits; }

bool ShouldFail(Point point) {
    Switch& s = At(point);
    if (!s.armed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(g_lock);
    if (!s.armed) return false;
    if (s.skip > 0) {
        s.skip--;
        return false;
    }
    s.hits++;
    if (std::this_thread::get_id() != s.armedBy) s.otherThreadHits++;
    if (s.times > 0 && --s.times == 0) s.armed = false;
    return true;
}

void ArmAddress(Point point, uint32_t address) {
    std::lock_guard<std::mutex> lock(g_lock);
    At(point).addresses.push_back(address);
    At(point).hasAddresses = true;
}

bool ShouldFailRange(Point point, uint32_t first, uint32_t length) {
    if (!At(point).hasAddresses.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(g_lock);
    Switch& s = At(point);
    for (uint32_t a : s.addresses) {
        if (uint32_t(a - first) < length) {  // unsigned distance: wraps at 4 GB
            s.hits++;
            return true;
        }
    }
    return false;
}

}  // namespace platform::faults
