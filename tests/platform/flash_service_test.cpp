// The kernel flash service's requests: regions by name, geometry, NOR program
// and erase, bounds, malformed requests and queries.
#include <array>

#include "flash_client.h"

using namespace flash_client;
namespace flash = platform::flash;

namespace {

// Drives the flash service through its request records and checks every answer twice over: by the
// status that comes back and, for requests that move or erase bytes, by the contents of the
// region. The fixture leaves one region, named Flash Disk, open as handle_. The helpers Open,
// Read, Program, Erase, Close and Query send requests through a handle, while Peek and the
// functions in the flash namespace take region_ and show the state behind the service. Tests may
// close handles, add regions or reset the service.
TEST_F(FlashTest, ProbeAnswersSuccess) { EXPECT_EQ(Probe(), KFLASH_STATUS_SUCCESS); }

TEST_F(FlashTest, OpenFindsRegionWithoutCaseAndRefusesUnknownNames) {
    // 77 is a marker. After the successful Open it must have been replaced by the fixture's
    // handle, and after the refusals below it must still be there.
    DWORD h = 77;
    EXPECT_EQ(Open(u"FLASH disk", &h), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(h, handle_);
    // The marker is set once for all three refusals, so the single check at the end covers each of
    // them.
    h = 77;
    EXPECT_EQ(Open(u"Flash Disk2", &h), KFLASH_STATUS_NO_REGION);
    // One name is longer than the region's and one is shorter, so a match on a common prefix would
    // fail in one direction or the other.
    EXPECT_EQ(Open(u"Flash Dis", &h), KFLASH_STATUS_NO_REGION);
    EXPECT_EQ(Open(u"", &h), KFLASH_STATUS_NO_REGION);
    EXPECT_EQ(h, 77u);
}

TEST_F(FlashTest, OpenRefusesAnUnterminatedName) {
    // The search for the terminator has to stop by itself before 300 characters, since reading on
    // would leave the vector.
    std::vector<char16_t> name(300, u'a');  // no terminator within the longest name
    DWORD h = 0;
    EXPECT_EQ(Open(name.data(), &h), KFLASH_STATUS_NO_REGION);
}

TEST_F(FlashTest, FirstTenRegionsGetHandlesZeroToNine) {
    // The fixture's region already holds slot 0, so counting starts at 1 and each new handle
    // equals i, up to 11.
    for (int i = 1; i < 12; ++i) {
        flash::RegionConfig c;
        c.name = u"R" + platform::FromUtf8(std::to_string(i));
        c.unitSize = 256;
        c.unitCount = 2;
        EXPECT_EQ(flash::CreateRegion(c), static_cast<DWORD>(i));
    }
    DWORD h = 0;
    // The region was created as R9. Lower case finds it, and R10 and R11 do not get in the way.
    ASSERT_EQ(Open(u"r9", &h), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(h, 9u);
    // A freed slot is taken again by the next region.
    ASSERT_TRUE(flash::DestroyRegion(3));
    flash::RegionConfig c;
    c.name = u"Again";
    c.unitSize = 256;
    c.unitCount = 2;
    // Slots 0 to 2 and 4 to 11 are still taken, so the new region must fill the gap at 3 and not
    // be added at 12.
    EXPECT_EQ(flash::CreateRegion(c), 3u);
}

// A refused CreateRegion returns KFLASH_NO_REGION and puts a reason in the error string. Both are
// checked for each row.
TEST_F(FlashTest, CreateRefusesBadConfigurations) {
    // Each row breaks one rule and keeps the other fields valid. The name with NUL is given a
    // length of 3, because without it the string would end at the NUL and become the valid name
    // "a". 65536 units of 256 bytes are only 16 MiB, so that row fails on the count. The last row
    // has a permitted count, but 0x10002 * 0xFFFF is 0x10000FFFE, just past 32 bits.
    struct Case {
        const char* what;
        std::u16string name;
        uint32_t unitSize, unitCount;
    } cases[] = {
        {"duplicate name in other case", u"FLASH DISK", 256, 2},
        {"empty name", u"", 256, 2},
        {"name with NUL", std::u16string(u"a\0b", 3), 256, 2},
        {"name too long", std::u16string(260, u'n'), 256, 2},
        {"zero unit size", u"A", 0, 2},
        {"zero units", u"A", 256, 0},
        {"too many units", u"A", 256, 65536},
        {"beyond 32-bit addresses", u"A", 0x10002, 0xFFFF},
    };
    for (const Case& k : cases) {
        flash::RegionConfig c;
        c.name = k.name;
        c.unitSize = k.unitSize;
        c.unitCount = k.unitCount;
        // Declared inside the loop so that a message from an earlier row cannot satisfy the check
        // for this one.
        std::string error;
        uint32_t h = flash::CreateRegion(c, &error);
        EXPECT_EQ(h, KFLASH_NO_REGION) << k.what;
        EXPECT_FALSE(error.empty()) << k.what;
    }
}

// Compares the whole record as raw bytes, so field order, field width and gaps between fields
// count as much as the values.
TEST_F(FlashTest, GeometryRecordBytes) {
    struct Case {
        uint32_t unitSize, unitCount, granule, stride;
        std::array<uint8_t, 40> bytes;
    } cases[] = {
        {0x8000, 6, 1, 0,
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {0x800, 0x1234, 0x400, 4,
         {0x00, 0x04, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0x00, 0x08, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        // Drops the fixture's region and the G of the previous round. Without it the second
        // CreateRegion would be refused as a duplicate name.
        flash::Reset();
        flash::RegionConfig c;
        c.name = u"G";
        c.unitSize = k.unitSize;
        c.unitCount = k.unitCount;
        c.writeGranule = k.granule;
        c.splitStride = k.stride;
        ASSERT_NE(flash::CreateRegion(c), KFLASH_NO_REGION);
        std::array<uint8_t, 40> out;
        // Neither expected table contains 0xAA, so a byte the service leaves unwritten shows up in
        // the comparison.
        out.fill(0xAA);
        DWORD h = 0;
        ASSERT_EQ(Open(u"g", &h, reinterpret_cast<KFLASH_GEOMETRY*>(out.data())),
                  KFLASH_STATUS_SUCCESS);
        EXPECT_EQ(out, k.bytes) << "unit size " << k.unitSize;
    }
}

// The reported settings replace what Open puts into SplitStride2 and Layout, while SplitStride
// still carries the region's own stride. A client can thus be handed a record whose two strides, 4
// and 8, disagree.
TEST_F(FlashTest, GeometryCanBeReportedBrokenForReaderTests) {
    flash::RegionConfig c;
    c.name = u"Broken";
    c.unitSize = 256;
    c.unitCount = 2;
    c.splitStride = 4;
    c.reportedSecondStride = 8;
    c.reportedLayout = 0;
    ASSERT_NE(flash::CreateRegion(c), KFLASH_NO_REGION);
    KFLASH_GEOMETRY g{};
    DWORD h = 0;
    ASSERT_EQ(Open(u"Broken", &h, &g), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(g.SplitStride, 4u);
    EXPECT_EQ(g.SplitStride2, 8u);
    EXPECT_EQ(g.Layout, 0u);
}

TEST_F(FlashTest, ClosedHandleIsRefusedUntilOpenedAgain) {
    std::array<uint8_t, 4> b{};
    // Closing ends the handle but not the region: the same name can be opened again at the end of
    // the test. A second Close counts as use of a closed handle.
    EXPECT_EQ(Close(handle_), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(Read(handle_, 0, b.data(), 4), KFLASH_STATUS_BAD_HANDLE);
    EXPECT_EQ(Program(handle_, 0, b.data(), 4), KFLASH_STATUS_BAD_HANDLE);
    EXPECT_EQ(Erase(handle_, 0), KFLASH_STATUS_BAD_HANDLE);
    EXPECT_EQ(Close(handle_), KFLASH_STATUS_BAD_HANDLE);
    // Neither a number that was never handed out nor the value that CreateRegion returns on
    // failure may pass as a handle.
    EXPECT_EQ(Read(99, 0, b.data(), 4), KFLASH_STATUS_BAD_HANDLE);
    EXPECT_EQ(Read(KFLASH_NO_REGION, 0, b.data(), 4), KFLASH_STATUS_BAD_HANDLE);
    DWORD h = 0;
    ASSERT_EQ(Open(u"Flash Disk", &h), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(Read(h, 0, b.data(), 4), KFLASH_STATUS_SUCCESS);
}

TEST_F(FlashTest, ProgramOnlyClearsBitsAndEraseSetsTheUnit) {
    EXPECT_EQ(Peek(region_, 0, kSize), std::vector<uint8_t>(kSize, 0xFF));
    // Programming ANDs the new byte into the stored one. Starting from 0xFF, the two programs give
    // 0xF0 & 0x3C = 0x30, 0x0F & 0xFF = 0x0F and 0x55 & 0xAA = 0x00.
    ASSERT_EQ(Program(handle_, 0x1001, {0xF0, 0x0F, 0x55}), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, 0x1001, {0x3C, 0xFF, 0xAA}), KFLASH_STATUS_SUCCESS);
    // Looks one byte further on each side of 0x1001 to 0x1003; both outer bytes must still be
    // erased.
    EXPECT_EQ(Peek(region_, 0x1000, 5), (std::vector<uint8_t>{0xFF, 0x30, 0x0F, 0x00, 0xFF}));
    std::array<uint8_t, 3> got{};
    ASSERT_EQ(Read(handle_, 0x1001, got.data(), 3), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(got, (std::array<uint8_t, 3>{0x30, 0x0F, 0x00}));

    // Puts a zero on either side of the unit at 0x1000, so an erase that reached too far would
    // turn one of them back to 0xFF.
    ASSERT_EQ(Program(handle_, 0x0FFF, {0x00}), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, 0x2000, {0x00}), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Erase(handle_, 0x1000), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(Peek(region_, 0x1000, kUnit), std::vector<uint8_t>(kUnit, 0xFF));
    EXPECT_EQ(Peek(region_, 0x0FFF, 1)[0], 0x00);  // neighbours keep their bytes
    EXPECT_EQ(Peek(region_, 0x2000, 1)[0], 0x00);
}

// An attempt is a program that asks for a 1 where the stored bit is 0. It is counted and logged,
// but the request still succeeds and the bit stays 0.
TEST_F(FlashTest, StrictModeCountsBitSetsAndStillAnds) {
    ASSERT_EQ(Program(handle_, 0x20, {0x0F, 0xFF}), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(flash::GetCounters().bitSetAttempts, 0u);
    // Same bytes again, and bytes that only clear: not attempts.
    ASSERT_EQ(Program(handle_, 0x20, {0x0F, 0xFF}), KFLASH_STATUS_SUCCESS);
    // 0x0E over 0x0F and 0xFE over 0xFF each drop one bit and ask for none that is already clear.
    ASSERT_EQ(Program(handle_, 0x20, {0x0E, 0xFE}), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(flash::GetCounters().bitSetAttempts, 0u);

    // Clears 0x20 to 0x22 so that the following programs have zero bits to ask for.
    ASSERT_EQ(Program(handle_, 0x20, {0x00, 0x00, 0x00}), KFLASH_STATUS_SUCCESS);
    // Sets bits at 0x21 and 0x22; the first such byte is reported.
    ASSERT_EQ(Program(handle_, 0x20, {0x00, 0x0F, 0xFF}), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, 0x22, {0x01}), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, 0x1F, {0x01}), KFLASH_STATUS_SUCCESS);  // over 0xFF: fine
    flash::Counters c = flash::GetCounters();
    // Requests are counted, not bytes: the first one hits two bytes and the second hits one, which
    // makes 2 and not 3.
    EXPECT_EQ(c.bitSetAttempts, 2u);
    EXPECT_EQ(c.firstBitSetRegion, region_);
    EXPECT_EQ(c.firstBitSetAddress, 0x21u);
    // The programs still ANDed.
    EXPECT_EQ(Peek(region_, 0x1F, 4), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00}));
    std::vector<flash::LogEntry> log = flash::Log();
    ASSERT_GE(log.size(), 2u);
    // The last entry is the program at 0x1F, which only cleared bits; the one before it is the
    // attempt at 0x22.
    EXPECT_TRUE(log[log.size() - 2].bitSet);
    EXPECT_FALSE(log.back().bitSet);
}

TEST_F(FlashTest, LenientModeDoesNotCount) {
    flash::Knobs k;
    k.strict = false;
    flash::Configure(k);
    ASSERT_EQ(Program(handle_, 0, {0x00}), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, 0, {0xFF}), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(flash::GetCounters().bitSetAttempts, 0u);
    // Only the counting is switched off. 0x00 & 0xFF is still 0x00.
    EXPECT_EQ(Peek(region_, 0, 1)[0], 0x00);
}

TEST_F(FlashTest, ReadAndProgramBounds) {
    // WRAPS is for an end beyond 2^32, OUT_OF_RANGE for an end past the region up to and including
    // 2^32. So 0xFFFFFFFF + 2 wraps, while 0xFFFFFFF0 + 0x10 does not; added in 32 bits, that end
    // would become 0 and seem to fit. An empty range may start at kSize, but not one byte later.
    struct Case {
        DWORD address, length, status;
    } cases[] = {
        {0, kSize, KFLASH_STATUS_SUCCESS},
        {kSize - 1, 1, KFLASH_STATUS_SUCCESS},
        {kSize, 0, KFLASH_STATUS_SUCCESS},
        {kSize - 1, 2, KFLASH_STATUS_OUT_OF_RANGE},
        {kSize, 1, KFLASH_STATUS_OUT_OF_RANGE},
        {0, kSize + 1, KFLASH_STATUS_OUT_OF_RANGE},
        {kSize + 1, 0, KFLASH_STATUS_OUT_OF_RANGE},
        {0xFFFFFFF0u, 0x10, KFLASH_STATUS_OUT_OF_RANGE},  // ends at 2^32 exactly
        {0xFFFFFFFFu, 2, KFLASH_STATUS_WRAPS},
        {1, 0xFFFFFFFFu, KFLASH_STATUS_OUT_OF_RANGE},  // ends at 2^32 exactly
        {2, 0xFFFFFFFFu, KFLASH_STATUS_WRAPS},
        {0x10, 0xFFFFFFF8u, KFLASH_STATUS_WRAPS},
    };
    for (const Case& k : cases) {
        // The length may be larger than any buffer: a refused request must not touch it.
        std::vector<uint8_t> buffer(k.status == KFLASH_STATUS_SUCCESS ? k.length : 16, 0x00);
        std::vector<uint8_t> before = Peek(region_, 0, kSize);
        EXPECT_EQ(Program(handle_, k.address, buffer.data(), k.length), k.status)
            << std::hex << k.address << " + " << k.length;
        if (k.status != KFLASH_STATUS_SUCCESS) {
            EXPECT_EQ(Peek(region_, 0, kSize), before);
        }
        // 0x5A marks the destination, so a refused read that copied even part of its data would be
        // seen.
        std::vector<uint8_t> got(buffer.size(), 0x5A);
        EXPECT_EQ(Read(handle_, k.address, got.data(), k.length), k.status);
        if (k.status != KFLASH_STATUS_SUCCESS) {
            EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0x5A));
        }
    }
}

TEST_F(FlashTest, EraseAddressMustBeAUnitStartInsideTheRegion) {
    // 0xFFFFFFFF is both unaligned and outside the region and must answer OUT_OF_RANGE, so the
    // range is judged before the alignment. kSize - 1 lies inside and gets UNALIGNED.
    struct Case {
        DWORD address, status;
    } cases[] = {
        {0, KFLASH_STATUS_SUCCESS},
        {kSize - kUnit, KFLASH_STATUS_SUCCESS},
        {1, KFLASH_STATUS_UNALIGNED},
        {kUnit + kUnit / 2, KFLASH_STATUS_UNALIGNED},
        {kSize - 1, KFLASH_STATUS_UNALIGNED},
        {kSize, KFLASH_STATUS_OUT_OF_RANGE},
        {kSize + kUnit, KFLASH_STATUS_OUT_OF_RANGE},
        {0xFFFFFFFFu, KFLASH_STATUS_OUT_OF_RANGE},
    };
    for (const Case& k : cases) {
        // Zeros can be programmed over anything without an erase, so each round starts from the
        // same state even after a row that erased a unit. A refused erase that still touched the
        // region would leave 0xFF behind.
        std::vector<uint8_t> zeros(kSize, 0x00);
        ASSERT_EQ(Program(handle_, 0, zeros), KFLASH_STATUS_SUCCESS);
        EXPECT_EQ(Erase(handle_, k.address), k.status) << std::hex << k.address;
        if (k.status != KFLASH_STATUS_SUCCESS) {
            EXPECT_EQ(Peek(region_, 0, kSize), zeros);
        }
    }
}

TEST_F(FlashTest, MissingPointersAreRefused) {
    KFLASH_GEOMETRY g{};
    DWORD h = 0;
    // Each record lacks exactly one pointer. The initialisers go by position: op, name, handle,
    // geometry.
    KFLASH_OPEN_REQUEST noName{KFLASH_OP_OPEN, nullptr, &h, &g};
    KFLASH_OPEN_REQUEST noHandle{KFLASH_OP_OPEN, u"Flash Disk", nullptr, &g};
    KFLASH_OPEN_REQUEST noGeometry{KFLASH_OP_OPEN, u"Flash Disk", &h, nullptr};
    EXPECT_EQ(Call(&noName, sizeof noName), KFLASH_STATUS_BAD_POINTER);
    EXPECT_EQ(Call(&noHandle, sizeof noHandle), KFLASH_STATUS_BAD_POINTER);
    EXPECT_EQ(Call(&noGeometry, sizeof noGeometry), KFLASH_STATUS_BAD_POINTER);
    EXPECT_EQ(Read(handle_, 0, nullptr, 4), KFLASH_STATUS_BAD_POINTER);
    EXPECT_EQ(Program(handle_, 0, nullptr, 4), KFLASH_STATUS_BAD_POINTER);
    // With a length of 0 there is nothing to copy, so the null pointer does not matter.
    EXPECT_EQ(Read(handle_, 0, nullptr, 0), KFLASH_STATUS_SUCCESS);
}

// Failures come at two levels. If the op cannot be read or the answer has no room, KernelIoControl
// itself returns FALSE and sets the last error; otherwise the call goes through and the fault is
// given as a status.
TEST_F(FlashTest, MalformedCallsReturnFalseOrAStatus) {
    DWORD status = 0;
    KFLASH_TRANSFER_REQUEST read{KFLASH_OP_READ, handle_, &status, 0, 4};
    // No input, or too short for the op field.
    SetLastError(0);
    EXPECT_FALSE(KernelIoControl(IOCTL_KERNEL_FLASH, nullptr, 4, &status, 4, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(KernelIoControl(IOCTL_KERNEL_FLASH, &read, 3, &status, 4, nullptr));
    // No output, or too small for the op's output.
    EXPECT_FALSE(KernelIoControl(IOCTL_KERNEL_FLASH, &read, sizeof read, nullptr, 4, nullptr));
    EXPECT_FALSE(KernelIoControl(IOCTL_KERNEL_FLASH, &read, sizeof read, &status, 3, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A query answers with a status and a value, 8 bytes in all, so an output of 4 that serves a
    // read is too small here.
    KFLASH_QUERY_REQUEST query{KFLASH_OP_UNIT_SIZE, handle_, 0};
    EXPECT_FALSE(KernelIoControl(IOCTL_KERNEL_FLASH, &query, sizeof query, &status, 4, nullptr));
    // A block shorter than its op's record.
    EXPECT_EQ(Call(&read, sizeof read - 1), KFLASH_STATUS_SHORT_REQUEST);
    KFLASH_ERASE_REQUEST erase{KFLASH_OP_ERASE, handle_, 0};
    EXPECT_EQ(Call(&erase, 8), KFLASH_STATUS_SHORT_REQUEST);
    // Unknown ops.
    for (DWORD op : {1u, 11u, 0x80000000u}) {
        // The record has its full length and an open handle, so only the op can be the reason for
        // the refusal.
        KFLASH_QUERY_REQUEST r{op, handle_, 0};
        EXPECT_EQ(Call(&r, sizeof r), KFLASH_STATUS_BAD_OP) << op;
    }
    // A block at an odd address is read as it stands.
    alignas(8) uint8_t raw[sizeof(KFLASH_ERASE_REQUEST) + 1];
    std::memcpy(raw + 1, &erase, sizeof erase);
    // raw is aligned to 8, so raw + 1 is certain to be odd.
    EXPECT_EQ(Call(raw + 1, sizeof erase), KFLASH_STATUS_SUCCESS);
}

TEST_F(FlashTest, ReturnedBytesAreReportedWhenAsked) {
    KFLASH_PROBE_REQUEST probe{KFLASH_OP_PROBE};
    DWORD status = 9, returned = 0;
    ASSERT_TRUE(KernelIoControl(IOCTL_KERNEL_FLASH, &probe, sizeof probe, &status, 4, &returned));
    // A probe returns the status alone, 4 bytes; the query below returns status and value, 8
    // bytes.
    EXPECT_EQ(returned, 4u);
    KFLASH_QUERY_REQUEST query{KFLASH_OP_UNIT_SIZE, handle_, 0};
    KFLASH_QUERY_OUTPUT out{};
    ASSERT_TRUE(KernelIoControl(IOCTL_KERNEL_FLASH, &query, sizeof query, &out, 8, &returned));
    EXPECT_EQ(returned, 8u);
}

TEST_F(FlashTest, QueriesAnswerGeometryAndWear) {
    DWORD v = 0;
    EXPECT_EQ(Query(KFLASH_OP_UNIT_COUNT, handle_, 0, &v), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(v, kUnits);
    EXPECT_EQ(Query(KFLASH_OP_UNIT_SIZE, handle_, 0, &v), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(v, kUnit);
    EXPECT_EQ(Query(KFLASH_OP_WRITE_GRANULE, handle_, 0, &v), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(Erase(handle_, 2 * kUnit), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Erase(handle_, 2 * kUnit), KFLASH_STATUS_SUCCESS);
    // The address may point anywhere into the unit, here 5 bytes past its start, whereas Erase
    // insists on the start itself.
    EXPECT_EQ(Query(KFLASH_OP_ERASE_COUNT, handle_, 2 * kUnit + 5, &v), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(Query(KFLASH_OP_ERASE_COUNT, handle_, kUnit, &v), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(v, 0u);
    // EraseCount takes the index of the unit, the query a byte address: index 2 and 2 * kUnit name
    // the same unit.
    EXPECT_EQ(flash::EraseCount(region_, 2), 2u);
    EXPECT_EQ(Query(KFLASH_OP_ERASE_COUNT, handle_, kSize, &v), KFLASH_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(Query(KFLASH_OP_UNIT_SIZE, 42, 0, &v), KFLASH_STATUS_BAD_HANDLE);
}

TEST_F(FlashTest, ResetLeavesNoRegionAndAWorkingService) {
    flash::Knobs k;
    // With this mode the next program cuts the power, so the call fails with kFalse in place of a
    // status. The reset then has to recover from a service that is off.
    k.cutMode = flash::CutMode::Drop;
    flash::Configure(k);
    ASSERT_EQ(Program(handle_, 0, {0x00}), kFalse);
    ASSERT_FALSE(flash::PowerIsOn());

    // Resets the whole platform, not just the flash service, to show that the one includes the
    // other. handle_ and region_ refer to nothing after this.
    platform::Reset();
    EXPECT_TRUE(flash::PowerIsOn());
    EXPECT_EQ(flash::CurrentKnobs().cutMode, flash::CutMode::None);
    // Counters and log are looked at before Probe and Open, which are calls to the service
    // themselves.
    EXPECT_EQ(flash::GetCounters().calls, 0u);
    EXPECT_TRUE(flash::Log().empty());
    EXPECT_EQ(Probe(), KFLASH_STATUS_SUCCESS);
    DWORD h = 0;
    EXPECT_EQ(Open(u"Flash Disk", &h), KFLASH_STATUS_NO_REGION);
    EXPECT_EQ(flash::FindRegion(u"Flash Disk"), KFLASH_NO_REGION);
}

}  // namespace
