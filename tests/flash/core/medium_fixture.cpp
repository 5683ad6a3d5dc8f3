// Fixture of the medium tests.
#include "medium_fixture.h"

#include <cstring>

#include "flash_region.h"
#include "medium_audit.h"
#include "fragment_status.h"
#include "unit_header.h"
#include "unit_table.h"

namespace flash = platform::flash;

// The audit compares the open unit table with the flash, so it must run before CloseMedium. The
// base class is torn down last.
void MediumFixture::TearDown() {
    ExpectOpenTableMatchesMedium();
    CloseMedium(ctx());
    CoreFlashTest::TearDown();
}

// Creates the flash region but neither formats nor opens it; Format or Mount does that. A failed
// ASSERT leaves only this function, so the caller carries on with the sizes not updated.
void MediumFixture::Create(uint32_t unitSize, uint32_t unitCount, uint32_t stride, uint32_t granule) {
    flash::RegionConfig config;
    // Format and Mount open the medium by this same name, so the three must agree.
    config.name = u"Flash Disk";
    config.unitSize = unitSize;
    config.unitCount = unitCount;
    config.splitStride = stride;
    config.writeGranule = granule;
    std::string error;
    region_ = flash::CreateRegion(config, &error);
    ASSERT_NE(region_, KFLASH_NO_REGION) << error;
    unitSize_ = unitSize;
    unitCount_ = unitCount;
}

// Passing format settings is what sets this apart from Mount, which passes null. The status is
// returned unchecked so that tests can expect a failure; medium_ is then left as it was.
FsStatus MediumFixture::Format(WORD fragmentSize, WORD overhead) {
    FormatSettings format{fragmentSize, overhead};
    FsStatus status = OpenMedium(ctx(), u"Flash Disk", &format, &settings_, &info_);
    if (status == STATUS_SUCCESS) medium_ = ctx()->medium;
    return status;
}

FsStatus MediumFixture::Mount() {
    FsStatus status = OpenMedium(ctx(), u"Flash Disk", nullptr, &settings_, &info_);
    if (status == STATUS_SUCCESS) medium_ = ctx()->medium;
    return status;
}

// Throws away everything held in memory and keeps the flash region. Nothing is mounted here, so
// the caller must do that before using the medium again.
void MediumFixture::Reboot() {
    CloseMedium(ctx());
    ctx_ = std::make_unique<VolumeContext>();
}

// Bytes step by 7 and wrap at 256: fill 250 gives 250, 1, 8. Patterns with different fills differ
// at every position.
Bytes MediumFixture::Pattern(uint8_t fill, size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = uint8_t(fill + i * 7);
    return bytes;
}

// Allocates, writes and commits one fragment filled with Pattern(fill). UNIT_NONE means no
// preferred unit; otherwise the hint points at the unit's first fragment. Failures use EXPECT
// because ASSERT cannot be used in a function that returns a value.
FragmentAddress MediumFixture::Store(uint8_t fill, BYTE kind, WORD unit) {
    FragmentAddress hint{UNIT_NONE, UNIT_NONE}, a{UNIT_NONE, UNIT_NONE};
    if (unit != UNIT_NONE) hint = FragmentAddress{unit, 0};
    EXPECT_EQ(FragmentAllocate(ctx(), &a, &hint, kind), STATUS_SUCCESS);
    Bytes data = Pattern(fill, ctx()->medium.fragmentSize);
    EXPECT_EQ(FragmentWriteHead(ctx(), &a, WORD(data.size()), data.data(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(FragmentCommit(ctx(), &a), STATUS_SUCCESS);
    return a;
}

Bytes MediumFixture::Read(const FragmentAddress& a) {
    Bytes bytes(ctx()->medium.fragmentSize);
    EXPECT_EQ(FragmentRead(ctx(), &a, 0, WORD(bytes.size()), bytes.data(), TRUE), STATUS_SUCCESS);
    return bytes;
}

BYTE MediumFixture::State(const FragmentAddress& a) {
    BYTE kind = 0, state = 0;
    EXPECT_EQ(FragmentQuery(ctx(), &a, &kind, &state), STATUS_SUCCESS);
    return state;
}

void MediumFixture::PlantStatusOf(const FragmentAddress& a, uint8_t state) {
    // The address holds a logical unit, but status bytes are found by physical unit. Without a
    // table the unit number is taken as physical.
    WORD physical = ctx()->units.table != nullptr ? ctx()->units.table[a.unit].physicalUnit.load() : a.unit;
    uint8_t b = StatusByte(physical, a.fragment);
    // The kind bits are kept and the state is ORed in, so state must not have bits inside
    // FRAGMENT_KIND_MASK.
    PlantStatus(physical, a.fragment, uint8_t((b & FRAGMENT_KIND_MASK) | state));
}

// Lays out a medium unit by unit without OpenMedium, so tests can choose which physical unit holds
// which logical one. logicalOf is either empty or has an entry for each unit. The unit table is
// only initialised here; ScanUnits fills it.
void MediumFixture::BuildByHand(uint32_t unitSize, WORD unitCount, WORD fragmentSize,
                                WORD overhead, uint32_t stride, const std::vector<WORD>& logicalOf) {
    OpenRegion(unitSize, unitCount, stride);
    unitCount_ = unitCount;
    // One unit is held back as the spare, and each unit loses one fragment's space: 0x8000 / 0x200
    // - 1 gives 63 fragments.
    medium_ = MediumParameters{unitSize,     unitCount, WORD(unitCount - 1),
                               fragmentSize, WORD(unitSize / fragmentSize - 1),
                               overhead,     WORD(stride)};
    for (WORD unit = 0; unit < unitCount; unit++) {
        // By default units map to themselves and the last is spare: four units give 0, 1, 2,
        // UNIT_NONE.
        WORD logical = logicalOf.empty() ? (unit == unitCount - 1 ? WORD(UNIT_NONE) : unit)
                                         : logicalOf[unit];
        bool spare = logical == UNIT_NONE;
        ASSERT_EQ(WriteFormatHeader(ctx(), unit, spare ? nullptr : &logical, &medium_),
                  STATUS_SUCCESS);
        ASSERT_EQ(WriteUnitStatus(ctx(), unit, spare ? UNIT_STATUS_SPARE : UNIT_STATUS_IN_USE),
                  STATUS_SUCCESS);
    }
    ASSERT_EQ(SetFragmentLayout(ctx(), fragmentSize), STATUS_SUCCESS);
    ASSERT_EQ(UnitTableInit(ctx(), unitCount, medium_.fragmentsPerUnit, overhead), STATUS_SUCCESS);
}

// Walks the physical units in order and stops at the first failure. The completeness check comes
// last because it needs the whole table filled in.
FsStatus MediumFixture::ScanUnits(MediumMountInfo* info) {
    for (WORD unit = 0; unit < ctx()->region.unitCount; unit++) {
        WORD logical = UNIT_NONE;
        FsStatus status = ReadLogicalUnit(ctx(), unit, &logical);
        if (status == STATUS_SUCCESS) status = ScanUnit(ctx(), logical, unit, info);
        if (status != STATUS_SUCCESS) return status;
    }
    return UnitTableCheckComplete(ctx());
}

// Status bytes start half a fragment into the unit, after the header, and SplitOffset spreads them
// by the stride. The result depends on medium_, so Format, Mount or BuildByHand must have
// succeeded first.
uint32_t MediumFixture::StatusAddress(WORD physical, WORD fragment) const {
    return UnitAddress(physical) + medium_.fragmentSize / 2 +
           SplitOffset(fragment, medium_.splitStride);
}

uint8_t MediumFixture::StatusByte(WORD physical, WORD fragment) const {
    return Peek(StatusAddress(physical, fragment), 1)[0];
}

void MediumFixture::PlantStatus(WORD physical, WORD fragment, uint8_t b) {
    Poke(StatusAddress(physical, fragment), Bytes{b});
}

// The index is a logical unit. Each field is loaded separately, so the values belong together only
// while nothing changes the table.
MediumFixture::Entry MediumFixture::TableEntry(WORD index) const {
    const UnitTableEntry& e = ctx_->units.table[index];
    return Entry{e.physicalUnit.load(), e.freeCount.load(), e.dirtyCount.load(),
                 e.nextFree.load()};
}

UnitHeader MediumFixture::Header(WORD unit) const {
    UnitHeader h;
    EXPECT_TRUE(flash::Peek(region_, UnitAddress(unit), &h, sizeof(h)));
    return h;
}

// Recomputes the checks on its own copy of the header, so a wrong headerCheck cannot be planted
// this way. A spare unit keeps the logicalCheck it was given.
void MediumFixture::PutHeader(WORD unit, UnitHeader h) {
    h.headerCheck = ComputeHeaderCheck(&h);
    if (h.logicalUnit != UNIT_NONE) h.logicalCheck = ComputeLogicalCheck(h.logicalUnit);
    EXPECT_TRUE(flash::Poke(region_, UnitAddress(unit), &h, sizeof(h)));
}

UnitHeader MediumFixture::MakeHeader(const MediumParameters& m, WORD unit, WORD logical,
                                     WORD status, DWORD eraseCount) {
    UnitHeader h;
    // Fields not set below read as erased flash. Both checks are among them until PutHeader
    // computes them.
    memset(&h, 0xFF, sizeof(h));
    h.magic = UNIT_MAGIC;
    h.version = UNIT_FORMAT_VERSION;
    h.medium = m;
    h.eraseCount = eraseCount;
    h.ownUnit = unit;
    h.logicalUnit = logical;
    h.statusWord = status;
    return h;
}

// Take the value before and after a call: an equal count shows that nothing was programmed or
// erased. Reads are not counted.
uint64_t MediumFixture::FlashChanges() const {
    flash::Counters c = flash::GetCounters();
    return c.programs + c.erases;
}

