// Fixture of the LANBOX miniport tests: a fresh platform whose clock runs
// by itself, the bus-wired chip (or a PC card) on an Ethernet wire whose far
// end is a recording peer, the miniport's registry keys, and the adapter
// registered with NDIS.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/banked_nic.h"
#include "platform/ndis.h"
#include "platform/ndis_hardware.h"
#include "platform/wire.h"
#include "support/auto_clock.h"

using Frame = std::vector<uint8_t>;

constexpr char16_t kInstance[] = u"LANBOX1";
constexpr uint8_t kChipMac[6] = {0x00, 0x80, 0x0F, 0x12, 0x34, 0x56};

// A frame to `dst` from a far station, `length` bytes, a pattern after the header.
Frame FrameTo(const uint8_t dst[6], size_t length, uint8_t seed = 1);

class Lanbox : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registry: "Comm\\LANBOX" with the driver's board values, the instance's
    // Parms (each pair: name, DWORD), the bus chip on its pin.
    void WriteKeys(const std::vector<std::pair<std::u16string, DWORD>>& driverValues = {},
                   const std::vector<std::pair<std::u16string, DWORD>>& parms = {});
    NDIS_STATUS Register();  // the adapter "LANBOX1"
    void Deregister();

    // LANBOX installed for a PC card and a network card with `card` as its
    // chip (its line on pin 3) inserted, the chip on the wire instead of the
    // bus chip; returns the name the detection gave.
    std::u16string InsertCard(platform::hw::BankedNicModel& card);
    // Takes the card out; the bus chip has the wire again.
    void RemoveCard(platform::hw::BankedNicModel& card);

    NDIS_STATUS Query(NDIS_OID oid, void* buffer, ULONG length, ULONG* written = nullptr, ULONG* needed = nullptr);
    NDIS_STATUS Set(NDIS_OID oid, const void* buffer, ULONG length, ULONG* read = nullptr);
    ULONG QueryUlong(NDIS_OID oid);
    NDIS_STATUS SetFilter(ULONG filter);

    // Frames the far end took, oldest first.
    std::vector<Frame> Sent();
    bool WaitSent(size_t count);
    // From the far end toward the chip.
    void FromFar(const Frame& f) { wire.ToChip(f); }
    bool WaitReceived(size_t count) { return platform::ndis::WaitReceived(kInstance, count, 10000); }

    std::optional<support::AutoClock> clock;
    platform::net::Wire wire;
    platform::hw::BankedNicModel& chip = platform::hw::BusNic();
    bool registered = false;
    std::mutex mu;
    std::vector<Frame> sent;
    std::function<void(const Frame&)> answer;  // optional: the far end replies
};
