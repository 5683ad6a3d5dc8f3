// The unit header on the array, byte for byte, and its reading rules.
#include <cstring>

#include "flash_fixture.h"
#include "unit_header.h"

namespace flash = platform::flash;

namespace {

// Unit 2, logical 2, medium {U 0x8000, 4 units, last 3, F 1024, n 31,
// overhead 10, stride 0}, status 0xF000. Bytes 0..29 sum to 0x684, so the
// header check is 0xFFFF - 0x684 = 0xF97B; the logical check 0xFFFF - 2.
const Bytes kPlainHeader = {
    0xF0, 0xF0, 0xF0, 0xF0, 0x00, 0x10, 0xFF, 0xFF,                          // magic, version, 6
    0x00, 0x80, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00,                          // U, count, last
    0x00, 0x04, 0x1F, 0x00, 0x0A, 0x00, 0x00, 0x00,                          // F, n, overhead, S
    0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x7B, 0xF9,                          // erase, own, check
    0x02, 0x00, 0xFD, 0xFF,                                                  // logical, check
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                          // source record
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                          // spare record
    0xFF, 0xFF, 0x00, 0xF0,                                                  // 52, status
};

// The same header with stride 4 (byte 22 = 4, so the check is 0xF977), as it
// lies on the array: four data bytes, four gap bytes.
const Bytes kSplitHeader = {
    0xF0, 0xF0, 0xF0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF,  // magic
    0x00, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // version, 6
    0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // U
    0x04, 0x00, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // count, last
    0x00, 0x04, 0x1F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // F, n
    0x0A, 0x00, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // overhead, S
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // erase count
    0x02, 0x00, 0x77, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF,  // own, check
    0x02, 0x00, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // logical, check
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // source record
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // spare record
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0x00, 0xF0,                          // 52, status
};

// The stride is the one value that varies between tests. A 0x8000-byte unit has room for 32 blocks
// of 1024, and n is one less. The expected arrays are worked out from these numbers, so changing
// one here means recomputing the checks 0xF97B and 0xF977.
MediumParameters Medium(WORD stride) {
    return MediumParameters{0x8000, 4, 3, 1024, 31, 10, stride};
}

}  // namespace

class UnitHeaderTest : public CoreFlashTest {
protected:
    // A null logical formats a unit that gets no number yet. Callers pass the stride they gave
    // OpenRegion, so that the medium values agree with the layout. A failed ASSERT leaves this
    // helper but not the calling test, which then runs on with an unformatted unit.
    void FormatUnit(WORD unit, const WORD* logical, WORD stride = 0) {
        MediumParameters m = Medium(stride);
        ASSERT_EQ(WriteFormatHeader(ctx(), unit, logical, &m), STATUS_SUCCESS);
    }
};

TEST_F(UnitHeaderTest, FormatHeaderIsByteExactPlain) {
    OpenRegion(0x8000, 4, 0);
    WORD logical = 2;
    FormatUnit(2, &logical);
    ASSERT_EQ(WriteUnitStatus(ctx(), 2, UNIT_STATUS_IN_USE), STATUS_SUCCESS);
    EXPECT_EQ(Peek(UnitAddress(2), 56), kPlainHeader);
    // The header takes 56 bytes. The eight after it must still be erased, which catches a writer
    // that runs past the end.
    EXPECT_EQ(Peek(UnitAddress(2) + 56, 8), Bytes(8, 0xFF));

    WORD status = 0;
    MediumParameters m{};
    ASSERT_EQ(ReadUnitHeader(ctx(), 2, &status, &m), STATUS_SUCCESS);
    EXPECT_EQ(status, UNIT_STATUS_IN_USE);
    // Bytes 8..23 are the medium values in memory order, without padding (4 + 6 * 2 = 16), so the
    // struct read back can be compared with them directly.
    EXPECT_EQ(memcmp(&m, kPlainHeader.data() + 8, 16), 0);
}

// With stride 4, logical offset L lies at 2 * (L - L % 4) + L % 4: the status word at 54 is found
// at 104 + 2 = 106. The 56 bytes make 14 stretches with 13 gaps between them, hence 56 + 52 = 108
// expected bytes.
TEST_F(UnitHeaderTest, FormatHeaderIsByteExactSplit) {
    OpenRegion(0x8000, 4, 4);
    WORD logical = 2;
    FormatUnit(2, &logical, 4);
    ASSERT_EQ(WriteUnitStatus(ctx(), 2, UNIT_STATUS_IN_USE), STATUS_SUCCESS);
    EXPECT_EQ(Peek(UnitAddress(2), uint32_t(kSplitHeader.size())), kSplitHeader);
    WORD status = 0;
    ASSERT_EQ(ReadUnitHeader(ctx(), 2, &status, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(status, UNIT_STATUS_IN_USE);
}

// No flash is involved: this pins the struct itself to the array's layout and byte order. A field
// moved or widened would shift those after it, and headers already on a medium could no longer be
// read.
TEST(UnitFormat, RecordsDecodeTheFixedVector) {
    UnitHeader h;
    memcpy(&h, kPlainHeader.data(), sizeof(h));
    EXPECT_EQ(h.magic, UNIT_MAGIC);
    EXPECT_EQ(h.version, UNIT_FORMAT_VERSION);
    EXPECT_EQ(h.medium.unitSize, 0x8000u);
    EXPECT_EQ(h.medium.unitCount, 4u);
    EXPECT_EQ(h.medium.lastUnitIndex, 3u);
    EXPECT_EQ(h.medium.fragmentSize, 1024u);
    EXPECT_EQ(h.medium.fragmentsPerUnit, 31u);
    EXPECT_EQ(h.medium.overhead, 10u);
    EXPECT_EQ(h.medium.splitStride, 0u);
    EXPECT_EQ(h.ownUnit, 2u);
    EXPECT_EQ(h.headerCheck, 0xF97Bu);
    // The sum stops at byte 29. The logical number, both partner records and the status word lie
    // beyond it, so they can be programmed later without making this check wrong.
    EXPECT_EQ(ComputeHeaderCheck(&h), 0xF97Bu);
    EXPECT_EQ(h.logicalUnit, 2u);
    EXPECT_EQ(h.logicalCheck, 0xFFFDu);
    EXPECT_EQ(h.statusWord, UNIT_STATUS_IN_USE);
}

TEST_F(UnitHeaderTest, PartnerRecordsAreByteExact) {
    for (WORD stride : {WORD(0), WORD(4)}) {
        SCOPED_TRACE(stride);
        flash::Reset();
        flash::RequireFlashControl(true);
        ctx_ = std::make_unique<VolumeContext>();
        OpenRegion(0x8000, 4, stride);
        WORD one = 1;
        FormatUnit(1, &one, stride);
        UnitHeader spare;
        // The fixed erase count has a different value in each byte, so a wrong byte order shows.
        // FormatUnit would not do here, as it gives a count of zero.
        memset(&spare, 0xFF, sizeof(spare));
        spare.medium = Medium(stride);
        spare.eraseCount = 0x00A1B2C3;
        spare.ownUnit = 3;
        ASSERT_EQ(WriteUnitHeader(ctx(), 3, &spare), STATUS_SUCCESS);

        // Both calls take the spare first, then the source. The spare's erase count and own number
        // go to unit 1, the source's go to unit 3, so each unit holds what is needed to renew its
        // partner.
        ASSERT_EQ(WriteSpareRecord(ctx(), 3, 1), STATUS_SUCCESS);
        ASSERT_EQ(WriteSourceRecord(ctx(), 3, 1), STATUS_SUCCESS);
        const Bytes spareRecord = {0xC3, 0xB2, 0xA1, 0x00, 0x03, 0x00, 0xFF, 0xFF};
        const Bytes sourceRecord = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF};
        if (stride == 0) {
            EXPECT_EQ(Peek(UnitAddress(1) + 44, 8), spareRecord);
            EXPECT_EQ(Peek(UnitAddress(3) + 36, 8), sourceRecord);
        } else {
            // Logical 44 and 36 start stretches: array 88..91, 96..99 and 72..75, 80..83.
            EXPECT_EQ(Peek(UnitAddress(1) + 88, 12),
                      (Bytes{0xC3, 0xB2, 0xA1, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFF, 0xFF}));
            EXPECT_EQ(Peek(UnitAddress(3) + 72, 12),
                      (Bytes{0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xFF, 0xFF}));
        }
        UnitTableFree(ctx());
        CloseFlashRegion(ctx());
        ExpectCleanFlash();
    }
}

// A wipe loses the unit's erase count and number, and the partner's record brings them back. The
// record has to be written while the unit still has its header, so both directions go in the order
// record, wipe, renew.
TEST_F(UnitHeaderTest, RenewalTakesThePartnerRecord) {
    OpenRegion(0x8000, 4, 0);
    WORD one = 1;
    FormatUnit(1, &one);
    FormatUnit(3, nullptr);
    ASSERT_EQ(WriteSpareRecord(ctx(), 3, 1), STATUS_SUCCESS);   // {0, 3} at 44 of unit 1
    ASSERT_EQ(WriteSourceRecord(ctx(), 3, 1), STATUS_SUCCESS);  // {0, 1} at 36 of unit 3

    // Source wiped, then renewed from the spare's fixed part: erase count 1,
    // own number 1; bytes 0..29 sum to 0x684 again.
    ASSERT_EQ(WipeUnit(ctx(), 1), STATUS_SUCCESS);
    // The medium values come from unit 3 and the number from the record {0, 1}. The erase count is
    // the record's 0 plus one for the wipe.
    ASSERT_EQ(RenewHeaderFromSourceRecord(ctx(), 3, 1), STATUS_SUCCESS);
    const Bytes renewed = {0xF0, 0xF0, 0xF0, 0xF0, 0x00, 0x10, 0xFF, 0xFF, 0x00, 0x80, 0x00,
                           0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x04, 0x1F, 0x00, 0x0A, 0x00,
                           0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x7B, 0xF9};
    EXPECT_EQ(Peek(UnitAddress(1), 32), renewed);
    // Renewal ends with the header check. Logical number, partner records and status stay erased,
    // left for later calls to program.
    EXPECT_EQ(Peek(UnitAddress(1) + 32, 24), Bytes(24, 0xFF));
    WORD status = 0;
    EXPECT_EQ(ReadUnitHeader(ctx(), 1, &status, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(status, UNIT_STATUS_BLANK);

    // The other way: unit 3 from the record at 44 of a source naming it.
    WORD two = 2;
    FormatUnit(2, &two);
    ASSERT_EQ(WriteSpareRecord(ctx(), 1, 2), STATUS_SUCCESS);  // {1, 1} at 44 of unit 2
    ASSERT_EQ(WipeUnit(ctx(), 1), STATUS_SUCCESS);
    ASSERT_EQ(RenewHeaderFromSpareRecord(ctx(), 1, 2), STATUS_SUCCESS);
    UnitHeader h;
    // At stride 0 the header is contiguous and can be peeked straight into the struct. With gaps
    // the fields would come out wrong.
    ASSERT_TRUE(flash::Peek(region_, UnitAddress(1), &h, sizeof(h)));
    // The record held the count 1 from the first renewal, and the second wipe makes it 2.
    EXPECT_EQ(h.eraseCount, 2u);
    EXPECT_EQ(h.ownUnit, 1u);
    EXPECT_EQ(ReadUnitHeader(ctx(), 1, nullptr, nullptr), STATUS_SUCCESS);
}

TEST_F(UnitHeaderTest, RenewalRefusesARecordNamingAnotherUnit) {
    OpenRegion(0x8000, 4, 0);
    WORD one = 1;
    FormatUnit(1, &one);
    FormatUnit(3, nullptr);
    // No record written at 36 of unit 3: it names unit 0xFFFF.
    EXPECT_EQ(RenewHeaderFromSourceRecord(ctx(), 3, 0), STATUS_BAD_UNIT_HEADER);
    ASSERT_EQ(WriteSpareRecord(ctx(), 3, 1), STATUS_SUCCESS);
    // The record at 44 of unit 1 names unit 3, so it cannot serve to renew unit 2.
    EXPECT_EQ(RenewHeaderFromSpareRecord(ctx(), 2, 1), STATUS_BAD_UNIT_HEADER);
    // A damaged fixed part is not copied either.
    Poke(UnitAddress(1) + 20, Bytes{0x00});
    // Byte 20 went from 0x0A to 0, so the sum drops by 10 and the stored check no longer fits.
    EXPECT_EQ(RenewHeaderFromSpareRecord(ctx(), 3, 1), STATUS_BAD_UNIT_HEADER);
    // Units 0 and 2 were the targets of the first two refusals. They are still erased, so the
    // refusal comes before the first program.
    EXPECT_EQ(Peek(UnitAddress(0), 56), Bytes(56, 0xFF));
    EXPECT_EQ(Peek(UnitAddress(2), 56), Bytes(56, 0xFF));
}

// The bytes replace what kPlainHeader has from the offset on; an empty list leaves it as it is.
struct ValidityCase {
    const char* what;
    uint32_t offset;
    Bytes bytes;
    FsStatus expected;
};

// An erased logical number needs a rule of its own: by the sum its check would be 0xFFFF - 0x1FE =
// 0xFE01, yet 0xFFFF is accepted. The medium byte 0x0B makes the header sum 0x685, which asks for
// 0xF97A against the stored 0xF97B.
TEST_F(UnitHeaderTest, ReadVerifiesTheHeader) {
    OpenRegion(0x8000, 4, 0);
    const ValidityCase cases[] = {
        {"as written", 0, {}, STATUS_SUCCESS},
        {"logical none, check 0xFFFF", 32, {0xFF, 0xFF, 0xFF, 0xFF}, STATUS_SUCCESS},
        {"logical 1, check 0xFFFE", 32, {0x01, 0x00, 0xFE, 0xFF}, STATUS_SUCCESS},
        {"logical 1, check 0xFFFF", 32, {0x01, 0x00, 0xFF, 0xFF}, STATUS_BAD_UNIT_HEADER},
        {"magic", 0, {0xF0, 0xF0, 0xF0, 0x70}, STATUS_BAD_UNIT_HEADER},
        {"header check", 30, {0x7A, 0xF9}, STATUS_BAD_UNIT_HEADER},
        {"medium byte", 20, {0x0B}, STATUS_BAD_UNIT_HEADER},
        {"blank", 0, Bytes(56, 0xFF), STATUS_BAD_UNIT_HEADER},
    };
    for (const ValidityCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes header = kPlainHeader;
        for (size_t i = 0; i < c.bytes.size(); i++) header[c.offset + i] = c.bytes[i];
        Poke(UnitAddress(2), header);
        WORD status = 0x1234;
        EXPECT_EQ(ReadUnitHeader(ctx(), 2, &status, nullptr), c.expected);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(status, header[54] | (header[55] << 8));
        }
    }
    // A header copied to another unit names the wrong unit.
    Poke(UnitAddress(1), kPlainHeader);
    // The header check still fits here, so the own number has to be compared separately.
    EXPECT_EQ(ReadUnitHeader(ctx(), 1, nullptr, nullptr), STATUS_BAD_UNIT_HEADER);
    EXPECT_EQ(ReadUnitHeader(nullptr, 1, nullptr, nullptr), STATUS_INVALID_ARGUMENT);
}

// The status word is eight 2-bit pairs: 11 is not done, 00 done, 01 or 10 torn. The read turns
// torn pairs into 00 and leaves 11 alone: 0xF5A0 is 11 11 01 01 10 10 00 00 and becomes 0xF000.
TEST_F(UnitHeaderTest, TornStatusWordsAreCompletedAndWrittenBack) {
    OpenRegion(0x8000, 4, 0);
    const WORD inUse[] = {UNIT_STATUS_SPARE,       UNIT_STATUS_IN_USE,      UNIT_STATUS_SOURCE_STARTED,
                          UNIT_STATUS_SOURCE_MARKED, UNIT_STATUS_SPARE_COPYING, UNIT_STATUS_SPARE_COPIED,
                          UNIT_STATUS_SPARE_WIPING,  UNIT_STATUS_SPARE_WIPED};
    struct Torn {
        WORD torn, completed;
    };
    std::vector<Torn> cases = {{0xFFF8, 0xFFF0}, {0xF5A0, 0xF000}, {0x6AAA, 0x0000}};
    // Every value with one of its done pairs torn either way.
    for (WORD v : inUse)
        for (int pair = 0; pair < 8; pair++)
            if (((v >> (2 * pair)) & 3) == 0)
                for (WORD half : {WORD(1), WORD(2)})
                    cases.push_back({WORD(v | (half << (2 * pair))), v});
    // The generated cases have one torn pair: 0xF000 with half 1 in pair 2 gives 0xF010, which
    // must come back as 0xF000.
    for (const Torn& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.torn);
        Bytes header = kPlainHeader;
        header[54] = BYTE(c.torn);
        header[55] = BYTE(c.torn >> 8);
        Poke(UnitAddress(2), header);
        WORD status = 0;
        ASSERT_EQ(ReadUnitHeader(ctx(), 2, &status, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(status, c.completed);
        EXPECT_EQ(Peek(UnitAddress(2) + 54, 2), (Bytes{BYTE(c.completed), BYTE(c.completed >> 8)}));
    }
    // An untorn word is not written.
    Poke(UnitAddress(2), kPlainHeader);
    // Cleared after the Poke, so that the log covers the read alone.
    flash::ClearLog();
    ASSERT_EQ(ReadUnitHeader(ctx(), 2, nullptr, nullptr), STATUS_SUCCESS);
    for (const flash::LogEntry& e : flash::Log()) EXPECT_NE(e.op, KFLASH_OP_PROGRAM);
}

TEST_F(UnitHeaderTest, LogicalNumberIsWrittenWithItsCheckAndReadWithout) {
    OpenRegion(0x8000, 4, 0);
    WORD one = 1;
    FormatUnit(1, &one);
    FormatUnit(3, nullptr);
    ASSERT_EQ(CopyLogicalUnit(ctx(), 3, 1), STATUS_SUCCESS);
    EXPECT_EQ(Peek(UnitAddress(3) + 32, 4), (Bytes{0x01, 0x00, 0xFE, 0xFF}));
    // The logical check sums bytes, not words: 0x02 + 0x01 = 3, and 0xFFFF - 3 = 0xFFFC. Unit 2
    // was not formatted, so the write does not depend on a header.
    ASSERT_EQ(WriteLogicalUnit(ctx(), 2, 0x0102), STATUS_SUCCESS);
    EXPECT_EQ(Peek(UnitAddress(2) + 32, 4), (Bytes{0x02, 0x01, 0xFC, 0xFF}));
    Poke(UnitAddress(0) + 32, Bytes{0x05, 0x00, 0x00, 0x00});
    WORD logical = 0;
    // The number 5 would need the check 0xFFFA, and 0 is stored. ReadLogicalUnit passes the number
    // on regardless; a caller that needs it verified has to go through ReadUnitHeader.
    EXPECT_EQ(ReadLogicalUnit(ctx(), 0, &logical), STATUS_SUCCESS);
    EXPECT_EQ(logical, 5u);
}

// The order matters because an erase cut short may leave parts of the old header. With its magic
// gone, ReadUnitHeader refuses the unit instead of taking it for a live one.
TEST_F(UnitHeaderTest, WipeZeroesTheMagicThenErases) {
    OpenRegion(0x8000, 4, 4);
    WORD one = 1;
    FormatUnit(1, &one, 4);
    flash::ClearLog();
    ASSERT_EQ(WipeUnit(ctx(), 1), STATUS_SUCCESS);
    auto log = ChangeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].op, KFLASH_OP_PROGRAM);
    EXPECT_EQ(log[0].address, UnitAddress(1));
    // The four bytes are just the magic. At stride 4 they fill the first stretch, so one program
    // is enough and the gap is not touched.
    EXPECT_EQ(log[0].length, 4u);
    EXPECT_EQ(log[1].op, KFLASH_OP_ERASE);
    EXPECT_EQ(log[1].address, UnitAddress(1));
    EXPECT_EQ(Peek(UnitAddress(1), 0x8000), Bytes(0x8000, 0xFF));
}
