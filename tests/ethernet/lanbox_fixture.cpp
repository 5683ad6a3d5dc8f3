/*
 * Joins a chip model, a wire and a recording peer, and drives the miniport between them through
 * NDIS. Frames the chip transmits cross the wire to the peer, which stores them under a lock and
 * may answer; frames from the far end go the other way into the chip. A test writes the registry
 * keys first, which also attaches the bus chip to its interrupt pin, and then registers the
 * adapter. Inserting a card moves the wire's chip end to that card until it is removed. Teardown
 * deregisters before it takes the wiring apart.
 */
#include "lanbox_fixture.h"

#include <chrono>
#include <thread>

#include "lanbox.h"
#include "platform/board_models.h"
#include "platform/pccard.h"
#include "platform/platform.h"
#include "platform/registry.h"

// The whole frame is filled with the pattern i * 13 + seed, cut to a byte, and the header is laid
// over it: with seed 1, byte 14 is 183. The destination is copied unconditionally, so length must
// be at least 6; source and type are written only where they fit whole.
Frame FrameTo(const uint8_t dst[6], size_t length, uint8_t seed) {
    Frame f(length);
    for (size_t i = 0; i < length; i++) f[i] = uint8_t(i * 13 + seed);
    std::copy(dst, dst + 6, f.begin());
    const uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    if (length >= 12) std::copy(src, src + 6, f.begin() + 6);
    if (length >= 14) {
        f[12] = 0x88;
        f[13] = 0xB5;  // local experimental ethertype
    }
    return f;
}

void Lanbox::SetUp() {
    platform::Reset();
    clock.emplace(100000);
    chip.SetTransmitHook([this](const std::vector<uint8_t>& f) { wire.FromChip(f.data(), f.size()); });
    wire.AttachChip([this](const Frame& f) { chip.Deliver(f); });
    wire.AttachPeer([this](const Frame& f) {
        {
            // The lock covers only the push. The answer runs outside it, so it can call Sent() or
            // cause further frames without locking the same mutex twice.
            std::lock_guard lock(mu);
            sent.push_back(f);
        }
        if (answer) answer(f);
    });
}

void Lanbox::TearDown() {
    // The adapter halts while chip and wire are still joined; after that the hooks that capture
    // this fixture are removed.
    Deregister();
    wire.DetachFar();
    wire.DetachChip();
    chip.SetTransmitHook(nullptr);
    platform::hw::DetachBusNic();
    // The chip outlives the test: its knobs go back to the defaults.
    chip.SetRevision(0x3345);
    chip.SetLineDead(false);
    chip.SetAllocationStuck(false);
    chip.SetMmuBusyReads(0);
    chip.SetResetReadsBack(true);
    chip.SetTransmitFails(false);
    chip.SetTotalPages(24);
    chip.SetRxFifoLimit(16);
    chip.SetLink(true);
    const uint8_t mac[6] = {0x00, 0x80, 0x0F, 0x12, 0x34, 0x56};
    chip.SetStationAddress(mac);
    clock.reset();
    platform::Reset();
}

namespace {

// Always eight digits, as the registry text's dword form has them: 0x300 becomes 00000300.
std::string Hex(DWORD v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", unsigned(v));
    return b;
}

// Cuts each UTF-16 unit to one byte, so it is right for plain ASCII names only.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

}  // namespace

void Lanbox::WriteKeys(const std::vector<std::pair<std::u16string, DWORD>>& driverValues,
                       const std::vector<std::pair<std::u16string, DWORD>>& parms) {
    std::string text =
        "[HKEY_LOCAL_MACHINE\\Comm\\LANBOX]\n\"ImagePath\"=\"lanbox.dll\"\n\"Group\"=\"NDIS\"\n";
    // Appended piece by piece: GCC 12 reports a false overlap on a chain of temporaries.
    auto value = [&text](const std::u16string& name, DWORD v) {
        text += '"';
        text += Narrow(name);
        text += "\"=dword:";
        text += Hex(v);
        text += '\n';
    };
    for (const auto& [name, v] : driverValues) value(name, v);
    // Values belong to the key header above them, so the driver's values must all be written
    // before this line and the instance's after it.
    text += "[HKEY_LOCAL_MACHINE\\Comm\\LANBOX1\\Parms]\n\"BusType\"=dword:00000000\n";
    for (const auto& [name, v] : parms) value(name, v);
    std::string error;
    ASSERT_TRUE(platform::registry::LoadText(text, &error)) << error;
    DWORD pin = 26;
    for (const auto& [name, v] : parms)
        if (name == u"InterruptNumber") pin = v;
    // Only the low seven bits select the pin, while the registry keeps the full value: 0x9A
    // attaches the chip to pin 26, which is also the default.
    platform::hw::AttachBusNic(int(pin & 0x7F));
}

NDIS_STATUS Lanbox::Register() {
    const NDIS_STATUS s = platform::ndis::RegisterAdapter(u"LANBOX", kInstance);
    registered = s == NDIS_STATUS_SUCCESS;
    return s;
}

void Lanbox::Deregister() {
    if (!registered) return;
    // Cleared before the call, so a test may deregister by itself and TearDown will not try again,
    // even after a failure.
    registered = false;
    EXPECT_EQ(platform::ndis::DeregisterAdapter(kInstance), NDIS_STATUS_SUCCESS);
}

std::u16string Lanbox::InsertCard(platform::hw::BankedNicModel& card) {
    // The card is wired up before it is inserted. Pin 3 is the InterruptNumber that the install
    // writes for the adapter.
    card.ConnectGpio(&platform::hw::Gpio(), 3);
    card.SetTransmitHook([this](const std::vector<uint8_t>& f) { wire.FromChip(f.data(), f.size()); });
    wire.AttachChip([&card](const Frame& f) { card.Deliver(f); });
    std::string error;
    if (!platform::registry::LoadText("[HKEY_LOCAL_MACHINE\\Comm\\LANBOX]\n\"RegBase\"=dword:00000000\n", &error)) {
        // The ASSERT macros work only in functions returning void, so a failure is recorded by
        // hand and an empty name returned.
        ADD_FAILURE() << error;
        return u"";
    }
    WCHAR key[64];
    if (lanbox::Install_Driver(nullptr, key, 64) == nullptr) {
        ADD_FAILURE() << "Install_Driver failed";
        return u"";
    }
    return platform::pccard::InsertCard(platform::pccard::NetworkCard(&card));
}

void Lanbox::RemoveCard(platform::hw::BankedNicModel& card) {
    // The card leaves first, with its hooks still in place; then the wire lets go of the reference
    // to it, so the caller may destroy it afterwards.
    platform::pccard::RemoveCard();
    wire.AttachChip([this](const Frame& f) { chip.Deliver(f); });
    card.SetTransmitHook(nullptr);
    card.ConnectGpio(nullptr, -1);
}

NDIS_STATUS Lanbox::Query(NDIS_OID oid, void* buffer, ULONG length, ULONG* written, ULONG* needed) {
    // Locals stand in for the optional results, so a caller may pass null for either.
    ULONG w = 0, n = 0;
    const NDIS_STATUS s = platform::ndis::Query(kInstance, oid, buffer, length, &w, &n);
    if (written != nullptr) *written = w;
    if (needed != nullptr) *needed = n;
    return s;
}

NDIS_STATUS Lanbox::Set(NDIS_OID oid, const void* buffer, ULONG length, ULONG* read) {
    ULONG r = 0, n = 0;
    const NDIS_STATUS s = platform::ndis::Set(kInstance, oid, buffer, length, &r, &n);
    if (read != nullptr) *read = r;
    EXPECT_EQ(n, 0u) << "bytes needed are always 0";
    return s;
}

ULONG Lanbox::QueryUlong(NDIS_OID oid) {
    // A conspicuous start value, so a query that writes nothing is not mistaken for a real 0.
    ULONG v = 0xDEADBEEF;
    EXPECT_EQ(Query(oid, &v, sizeof v), NDIS_STATUS_SUCCESS) << std::hex << oid;
    return v;
}

NDIS_STATUS Lanbox::SetFilter(ULONG filter) { return Set(OID_GEN_CURRENT_PACKET_FILTER, &filter, 4); }

std::vector<Frame> Lanbox::Sent() {
    // Returns a copy made under the lock, since the peer may be adding frames meanwhile.
    std::lock_guard lock(mu);
    return sent;
}

bool Lanbox::WaitSent(size_t count) {
    // Measured on the real clock, not the platform's. The count covers all frames since the test
    // began, not since this call.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Sent().size() < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
