// Fixture of the medium tests.
#include "medium_fixture.h"

#include <cstring>

#include "unit_header.h"

namespace flash = platform::flash;

void MediumFixture::TearDown() {
    CloseMedium(ctx());
    CoreFlashTest::TearDown();
}

void MediumFixture::Create(uint32_t unitSize, uint32_t unitCount, uint32_t stride, uint32_t granule) {
    flash::RegionConfig config;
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

FsStatus MediumFixture::Format(WORD fragmentSize, WORD overhead) {
    FormatSettings format{fragmentSize, overhead};
    return OpenMedium(ctx(), u"Flash Disk", &format, &settings_, &info_);
}

FsStatus MediumFixture::Mount() {
    return OpenMedium(ctx(), u"Flash Disk", nullptr, &settings_, &info_);
}

void MediumFixture::Reboot() {
    CloseMedium(ctx());
    ctx_ = std::make_unique<VolumeContext>();
}

Bytes MediumFixture::Pattern(uint8_t fill, size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = uint8_t(fill + i * 7);
    return bytes;
}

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
    WORD physical = ctx()->units.table != nullptr ? ctx()->units.table[a.unit].physicalUnit.load() : a.unit;
    uint32_t at = UnitAddress(physical) + 512 + a.fragment;  // 1 KB fragments, plain layout
    uint8_t b = Peek(at, 1)[0];
    Poke(at, Bytes{uint8_t((b & FRAGMENT_KIND_MASK) | state)});
}

UnitHeader MediumFixture::Header(WORD unit) const {
    UnitHeader h;
    EXPECT_TRUE(flash::Peek(region_, UnitAddress(unit), &h, sizeof(h)));
    return h;
}

void MediumFixture::PutHeader(WORD unit, UnitHeader h) {
    h.headerCheck = ComputeHeaderCheck(&h);
    if (h.logicalUnit != UNIT_NONE) h.logicalCheck = ComputeLogicalCheck(h.logicalUnit);
    EXPECT_TRUE(flash::Poke(region_, UnitAddress(unit), &h, sizeof(h)));
}

UnitHeader MediumFixture::MakeHeader(const MediumParameters& m, WORD unit, WORD logical,
                                     WORD status, DWORD eraseCount) {
    UnitHeader h;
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

uint64_t MediumFixture::FlashChanges() const {
    flash::Counters c = flash::GetCounters();
    return c.programs + c.erases;
}

void MediumFixture::ExpectTableMatchesMedium() {
    const MediumParameters& m = ctx()->medium;
    for (WORD l = 0; l < m.lastUnitIndex; l++) {
        const UnitTableEntry& e = ctx()->units.table[l];
        WORD physical = e.physicalUnit.load();
        ASSERT_LT(physical, m.unitCount);
        Bytes status = Peek(UnitAddress(physical) + m.fragmentSize / 2, m.fragmentsPerUnit);
        WORD freeCount = 0, dirty = 0, next = UNIT_NONE;
        for (WORD i = 0; i < m.fragmentsPerUnit; i++) {
            BYTE state = BYTE(status[i] & FRAGMENT_STATE_MASK);
            if (state == FRAGMENT_FREE) {
                freeCount++;
                if (next == UNIT_NONE) next = i;
            }
            if (state == FRAGMENT_OBSOLETE) dirty++;
        }
        EXPECT_EQ(e.freeCount.load(), freeCount) << "logical unit " << l;
        EXPECT_EQ(e.dirtyCount.load(), dirty) << "logical unit " << l;
        EXPECT_EQ(e.nextFree.load(), next) << "logical unit " << l;
    }
}
