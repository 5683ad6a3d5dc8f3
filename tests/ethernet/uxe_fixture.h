// uxethce installed in the USB host driver, a UXE4512 model on an
// in-process wire plugged in, the adapter reached through NDIS by name; the
// platform clock virtual, moved on by the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ndis.h>
#include <windows.h>

#include "platform/clock.h"
#include "platform/ip_peer.h"
#include "platform/modules.h"
#include "platform/ndis.h"
#include "platform/platform.h"
#include "platform/usb.h"
#include "platform/uxe4512.h"
#include "platform/wire.h"
#include "support/leftovers.h"
#include "uxethce.h"

namespace uxe_test {

using platform::ndis::Frame;
using platform::usb::Uxe4512Model;

inline constexpr platform::usb::MacAddress kStation = {0x00, 0x0E, 0xC6, 0x45, 0x12, 0x01};
inline constexpr platform::net::Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// A frame of `n` bytes to `to` from the peer, its bytes a pattern of `seed`.
inline Frame TestFrame(size_t n, const platform::net::Mac& to, uint8_t seed = 1) {
    Frame f(n);
    for (size_t i = 0; i < n; i++) f[i] = static_cast<uint8_t>(i * 13 + seed);
    std::copy(to.begin(), to.end(), f.begin());
    std::copy(kPeerMac.begin(), kPeerMac.end(), f.begin() + 6);
    if (n >= 14) {
        f[12] = 0x88;
        f[13] = 0xB5;  // local experimental EtherType
    }
    return f;
}
inline Frame ToStation(size_t n, uint8_t seed = 1) {
    platform::net::Mac m;
    std::copy(kStation.begin(), kStation.end(), m.begin());
    return TestFrame(n, m, seed);
}

class Uxe : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        platform::clock::UseVirtualTime();
        // The system keeps its USB client drivers loaded.
        hold_ = LoadLibraryW(u"UXETH.DLL");
        ASSERT_NE(hold_, nullptr);
        before_ = support::Leftovers::Now();
        ASSERT_TRUE(platform::usb::InstallDriver(u"UXETH.DLL"));
    }
    void TearDown() override {
        for (auto* d : plugged_) platform::usb::Unplug(d);
        plugged_.clear();
        platform::usb::UnInstallDriver(u"UXETH.DLL");
        models_.clear();
        const auto problems = platform::ndis::Problems();
        for (const auto& p : problems) ADD_FAILURE() << "NDIS: " << p;
        EXPECT_TRUE(platform::ndis::Adapters().empty());
        EXPECT_EQ(support::Leftovers::Now(), before_);
        FreeLibrary(hold_);
        platform::Reset();
    }

    // Moves the clock on, one deadline at a time once the threads have
    // settled, until `done` holds or `limitUs` of virtual time have passed.
    // A thread still busy (for long, on a loaded machine) holds the clock
    // back; each step leaves the other threads a moment, so that a thread
    // that is busy, not waiting, gets to its own wait before the clock
    // passes it by.
    static bool RunUntil(const std::function<bool()>& done, uint64_t limitUs = 600'000'000) {
        const uint64_t end = platform::clock::NowMicroseconds() + limitUs;
        const auto realEnd = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < realEnd) {
            if (done()) return true;
            const bool settled = platform::clock::Settle(200);
            if (done()) return true;
            if (!settled) continue;
            const uint64_t now = platform::clock::NowMicroseconds(), next = platform::clock::NextDeadline();
            if (now >= end) return false;
            if (next != UINT64_MAX && next > now) platform::clock::Advance(std::min(next, end) - now);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return done();
    }
    // Real-time wait for a state the threads reach by themselves.
    static bool Eventually(const std::function<bool()>& done, int realMs = 10000) {
        for (int i = 0; i < realMs * 5; i++) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    }

    // Plugs a model on the wire (or a fresh one) and runs until the attach ended.
    std::shared_ptr<Uxe4512Model> Plug(platform::usb::Device** out = nullptr,
                                      platform::usb::MacAddress station = kStation,
                                      const std::function<void(Uxe4512Model&)>& prepare = {}) {
        auto model = std::make_shared<Uxe4512Model>(&wire, station);
        if (prepare) prepare(*model);  // before the host sees it
        platform::usb::Device* d = platform::usb::Plug(model);
        plugged_.push_back(d);
        models_.push_back(model);
        EXPECT_TRUE(RunUntil([&] { return platform::usb::Offered(d); }));
        if (out != nullptr) *out = d;
        device = d;
        return model;
    }
    void Unplug(platform::usb::Device* d) {
        platform::usb::Unplug(d);
        std::erase(plugged_, d);
    }

    // The adapter is up with its threads waiting and its 15 receives posted.
    static bool Quiet(platform::usb::Device* d) {
        return Eventually([&] { return platform::usb::PendingTransfers(d, 0x81) == 15; }) &&
               platform::clock::Settle();
    }

    static NDIS_STATUS QueryU32(const std::u16string& name, NDIS_OID oid, ULONG* value) {
        ULONG written = 0, needed = 0;
        return platform::ndis::Query(name, oid, value, 4, &written, &needed);
    }
    static NDIS_STATUS SetU32(const std::u16string& name, NDIS_OID oid, ULONG value) {
        ULONG read = 0, needed = 0;
        return platform::ndis::Set(name, oid, &value, 4, &read, &needed);
    }

    platform::net::Wire wire;
    platform::usb::Device* device = nullptr;

private:
    HMODULE hold_ = nullptr;
    support::Leftovers before_;
    std::vector<platform::usb::Device*> plugged_;
    std::vector<std::shared_ptr<Uxe4512Model>> models_;
};

}  // namespace uxe_test
