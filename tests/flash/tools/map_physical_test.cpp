// Physical mappings: offsets within a page, the 40-bit page address, the
// copy's failure, and the release of the whole reservation.
#include <ceddk.h>

#include "map_physical.h"
#include "platform/board_models.h"
#include "platform/faults.h"
#include "tools_fixture.h"

namespace {

using MapPhysicalTest = ToolsTest;

// A page of words at a physical address.
class Words : public platform::hw::RegisterModel {
public:
    // The value names the offset that was read, so a test can tell which register a mapping really
    // reached.
    uint32_t Read(uint32_t offset, int) override { return 0xA0000000u + offset; }
    void Write(uint32_t offset, uint32_t value, int) override { last = {offset, value}; }
    std::pair<uint32_t, uint32_t> last{};
};

// The address is not page aligned, so the pointer must carry the same low 12 bits, 0x124, for the
// access to reach the right register.
TEST_F(MapPhysicalTest, KeepsTheOffsetWithinThePage) {
    Words words;
    platform::hw::AttachPhysical(0x50000000u, 0x2000, &words);
    int before = platform::hw::Reservations();
    auto* p = static_cast<BYTE*>(MapPhysical(0x50000124u, 0, 8, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & 0xFFF, 0x124u);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p)), 0xA0000124u);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p + 4), 7);
    // The write went 4 bytes past the mapped address: 0x124 + 4 = 0x128.
    EXPECT_EQ(words.last, std::make_pair(0x128u, 7u));
    // The reservation holds size plus the offset.
    EXPECT_EQ(platform::hw::ReservedBytes(p), 0x124u + 8);
    // The size passed is deliberately wrong; the release must not depend on it and still frees the
    // whole reservation.
    EXPECT_TRUE(UnmapPhysical(p, 12345));
    EXPECT_EQ(platform::hw::Reservations(), before);
    // The model is a local object, so it is detached before it goes out of scope.
    platform::hw::DetachPhysical(&words);
}

TEST_F(MapPhysicalTest, HighPartAboveTheBusWrapsAndOpenBusReadsOnes) {
    Words words;
    platform::hw::AttachPhysical(0x50000000u, 0x1000, &words);
    // Bits 32-39 fall off the 32-bit bus.
    auto* p = static_cast<BYTE*>(MapPhysical(0x50000000u, 0x12, 4, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p)), 0xA0000000u);
    EXPECT_TRUE(UnmapPhysical(p, 4));
    // Resets the counter so that the single read of the unoccupied address gives exactly 1.
    platform::hw::ClearOpenBusReads();
    auto* q = static_cast<BYTE*>(MapPhysical(0x5F000000u, 0, 4, 0));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(q)), 0xFFFFFFFFu);
    EXPECT_EQ(platform::hw::OpenBusReads(), 1u);
    EXPECT_TRUE(UnmapPhysical(q, 4));
    platform::hw::DetachPhysical(&words);
}

TEST_F(MapPhysicalTest, FailedCopyReleasesTheReservation) {
    int before = platform::hw::Reservations();
    // The armed address lies inside the range mapped next but not at its start. The memory
    // reserved before the copy must be given back when the copy fails.
    platform::faults::ArmAddress(platform::faults::Point::PhysicalMap, 0x48000008u);
    EXPECT_EQ(MapPhysical(0x48000000u, 0, 0x1000, 0), nullptr);
    EXPECT_EQ(platform::hw::Reservations(), before);
    EXPECT_EQ(MapPhysical(0x48000000u, 0, 0, 0), nullptr);
    // 0xFFFFFFFF + 0xFFF wraps to 0xFFE in 32 bits, which would reserve far less than was asked
    // for.
    EXPECT_EQ(MapPhysical(0x48000FFFu, 0, 0xFFFFFFFFu, 0), nullptr);  // size + offset wraps
    EXPECT_EQ(platform::hw::Reservations(), before);
}

// 0xFFF00000 + 0x100000 is 2^32, which wraps to 0, so the window's last page shows the start of
// the flash.
TEST_F(MapPhysicalTest, WindowAcrossFourGigabytesReachesPhysicalZero) {
    // The boards whose flash lies at 0 map it from 1 MB below.
    auto* p = static_cast<BYTE*>(MapPhysical(0xFFF00000u, 0, 0x100000 + 0x1000, 0));
    ASSERT_NE(p, nullptr);
    // Filled after the mapping exists, so the read below shows the flash itself and not an earlier
    // copy.
    Fill(0, 4, 0x5A);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p + 0x100000)), 0x5A5A5A5Au);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p)), 0xFFFFFFFFu);
    // A pointer inside the mapping and a size of 0 are enough to release it.
    EXPECT_TRUE(UnmapPhysical(p + 0x10, 0));
}

}  // namespace
