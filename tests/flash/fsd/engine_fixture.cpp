// Fixture of the driver's engine tests.
#include "engine_fixture.h"

#include "driver_state.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "unit_format.h"
#include "windows.h"

namespace flash = platform::flash;

// A fixed wall-clock start: 2026-03-01 12:00 UTC.
constexpr uint64_t kStartFileTime = 134168400000000000ull;

// Widens byte by byte with no decoding, so the input has to be plain ASCII.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Byte i is seed + 7i + i/256, modulo 256. The last term keeps 256-byte blocks apart, since 7 *
// 256 is 0 modulo 256: with seed 0x33, byte 0 is 0x33 and byte 256 is 0x34, so data read back from
// the wrong block shows.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

// Makes no region and opens no volume: a test calls FormatVolume, or MakeRegion and then Open,
// before any file call.
void EngineTest::SetUp() {
    platform::Reset();
    DriverStateReset();
    platform::clock::UseVirtualTime();
    platform::clock::SetVirtualUtcStart(kStartFileTime);
    flashControl_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
    ASSERT_NE(flashControl_, nullptr);
    // The fixture keeps its own copy of the handle, which TearDown closes after the driver state
    // has been reset.
    GetDriverState()->flashControl = flashControl_;
    flash::Knobs knobs;
    knobs.strict = true;
    knobs.requireFlashControl = true;
    knobs.log = false;
    flash::Configure(knobs);
}

void EngineTest::TearDown() {
    // Faults that a test left armed must not reach the close below, which has to succeed.
    platform::faults::DisarmAll();
    if (open_) {
        EXPECT_EQ(Close(), STATUS_SUCCESS);
    }
    // Checked after the close, so that the flash writes of the close are counted too.
    ExpectCleanFlash();
    DriverStateReset();
    CloseHandle(flashControl_);
    platform::clock::UseRealTime();
}

void EngineTest::ExpectCleanFlash() {
    flash::Counters counters = flash::GetCounters();
    EXPECT_EQ(counters.bitSetAttempts, 0u) << "a program tried to set a bit from 0 to 1 at 0x"
                                           << std::hex << counters.firstBitSetAddress;
    EXPECT_EQ(counters.flashControlViolations, 0u);
}

void EngineTest::MakeRegion(DWORD units) {
    flash::RegionConfig config;
    config.name = u"Flash Disk";
    config.unitSize = kUnitSize;
    config.unitCount = units;
    // Must equal kStride, by which ReadHeader and WriteHeader find the header bytes.
    config.splitStride = 4;
    std::string error;
    region_ = flash::CreateRegion(config, &error);
    ASSERT_NE(region_, KFLASH_NO_REGION) << error;
}

// Each call starts from a new FlashVolume, so nothing in memory carries over from an earlier
// mount. Without format, a null format argument is passed and the region's present content is
// mounted.
FsStatus EngineTest::Open(bool format) {
    volume_ = std::make_unique<FlashVolume>();
    LinkVolumeBands(&volume_->bands);
    FsStatus status = OpenVolumeEngine(ctx(), u"Flash Disk", format ? &format_ : nullptr, &settings_);
    open_ = status == STATUS_SUCCESS;
    return status;
}

void EngineTest::FormatVolume() {
    MakeRegion();
    ASSERT_EQ(Open(true), STATUS_SUCCESS);
}

// The flag is cleared before the result is known, so TearDown does not close a second time after a
// failed close.
FsStatus EngineTest::Close() {
    open_ = false;
    return CloseVolumeEngine(ctx());
}

// Ends the mount without CloseVolumeEngine. The region stays, so a later Open(false) mounts what
// the flash held at this point.
void EngineTest::Drop() {
    DropVolumeEngine(ctx());
    open_ = false;
}

void EngineTest::Reopen() {
    ASSERT_EQ(Close(), STATUS_SUCCESS);
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
}

OpenRequest EngineTest::Request(BYTE disposition, BYTE share, DWORD attributes) {
    OpenRequest q{};
    q.attributes = attributes;
    q.disposition = disposition;
    q.share = share;
    q.openKind = OPEN_KIND_HANDLE;
    q.objectType = OBJECT_TYPE_FILE;
    q.existence = EXISTENCE_UNKNOWN;
    return q;
}

FsStatus EngineTest::OpenFile(const std::u16string& path, BYTE disposition,
                              OpenFileRecord** record, BYTE share) {
    OpenRequest q = Request(disposition, share);
    FsStatus status = OpenObject(ctx(), path.c_str(), record, &q);
    EXPECT_NOT_FIVE(status);
    return status;
}

// Only plain STATUS_SUCCESS passes for the open; STATUS_OPENED_EXISTING, which Content expects
// with disposition 2, fails here.
void EngineTest::MakeFile(const std::u16string& path, const Bytes& bytes) {
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(path, 0, &r), STATUS_SUCCESS);
    ASSERT_EQ(Write(r, bytes), STATUS_SUCCESS);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
}

// The count goes in as the size asked for and comes back as the size written. A caller that passes
// no pointer gets a short write reported as a test failure; one that passes it judges the count
// itself.
FsStatus EngineTest::Write(OpenFileRecord* r, const Bytes& bytes, DWORD* written) {
    DWORD count = DWORD(bytes.size());
    FsStatus status = WriteOpenFile(ctx(), r, bytes.data(), &count, OPEN_FILE_SLOT);
    EXPECT_NOT_FIVE(status);
    if (written != nullptr) {
        *written = count;
    } else if (status == STATUS_SUCCESS) {
        EXPECT_EQ(count, bytes.size());
    }
    return status;
}

// Reads in steps of 700 bytes, so the second covers 700 to 1399 and crosses a 1 KiB boundary.
Bytes EngineTest::ReadAll(OpenFileRecord* r) {
    Bytes out;
    for (;;) {
        uint8_t chunk[700];
        DWORD count = sizeof(chunk);
        FsStatus status = ReadOpenFile(ctx(), chunk, r, &count, OPEN_FILE_SLOT);
        // Appended before the status is looked at, so bytes that arrive together with
        // STATUS_END_OF_FILE are kept.
        out.insert(out.end(), chunk, chunk + count);
        if (status == STATUS_END_OF_FILE) break;
        EXPECT_EQ(status, STATUS_SUCCESS);
        // A success with no bytes would otherwise loop forever.
        if (status != STATUS_SUCCESS || count == 0) break;
    }
    return out;
}

// A failed open also returns empty bytes, but has then already recorded a test failure.
Bytes EngineTest::Content(const std::u16string& path) {
    OpenFileRecord* r = nullptr;
    FsStatus status = OpenFile(path, 2, &r, SHARE_READ_WRITE);
    EXPECT_EQ(status, STATUS_OPENED_EXISTING);
    if (status != STATUS_OPENED_EXISTING) return {};
    Bytes bytes = ReadAll(r);
    EXPECT_EQ(bytes.size(), r->size);
    EXPECT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    return bytes;
}

// Any status but success counts as absent, not just a missing name.
bool EngineTest::Exists(const std::u16string& path) {
    ObjectId object;
    return PathToObject(ctx(), path.c_str(), nullptr, &object) == STATUS_SUCCESS;
}

Bytes EngineTest::RegionBytes() {
    Bytes bytes(flash::RegionSize(region_));
    EXPECT_TRUE(flash::Peek(region_, 0, bytes.data(), DWORD(bytes.size())));
    return bytes;
}

// The split layout keeps 4 data bytes, then 4 bytes of the other half.
constexpr DWORD kStride = 4;

// Header byte i lies at 2 * i from the unit's start for each i that is a multiple of 4: bytes 8 to
// 11 come from offsets 16 to 19, and 20 to 23 belong to the other half. Whole steps of 4 are
// copied, so the header's size must be a multiple of 4.
static UnitHeader ReadHeader(uint32_t region, DWORD unit) {
    UnitHeader h;
    auto* bytes = reinterpret_cast<uint8_t*>(&h);
    for (DWORD i = 0; i < sizeof(h); i += kStride)
        EXPECT_TRUE(flash::Peek(region, unit * kUnitSize + 2 * i, bytes + i, kStride));
    return h;
}

// The inverse of ReadHeader; the other half's bytes in between stay as they are.
static void WriteHeader(uint32_t region, DWORD unit, const UnitHeader& h) {
    auto* bytes = reinterpret_cast<const uint8_t*>(&h);
    for (DWORD i = 0; i < sizeof(h); i += kStride)
        EXPECT_TRUE(flash::Poke(region, unit * kUnitSize + 2 * i, bytes + i, kStride));
}

// Two units in use name one logical unit.
void SameLogicalTwice(uint32_t region) {
    // 0xFFFF stands for not found yet. The scan expects a region of at least 10 units and stops at
    // the second unit that has a logical number.
    DWORD first = 0xFFFF, second = 0xFFFF;
    for (DWORD u = 0; u < 10 && second == 0xFFFF; u++) {
        UnitHeader h = ReadHeader(region, u);
        ASSERT_EQ(h.magic, UNIT_MAGIC);
        if (h.logicalUnit == 0xFFFF) continue;
        (first == 0xFFFF ? first : second) = u;
    }
    ASSERT_NE(second, 0xFFFFu);
    UnitHeader a = ReadHeader(region, first), b = ReadHeader(region, second);
    b.logicalUnit = a.logicalUnit;
    // The check value goes along with the number, so the copied pair still agrees and only the
    // duplicate is wrong.
    b.logicalCheck = a.logicalCheck;
    WriteHeader(region, second, b);
}

// The junk is laid down in one run, without the stride of WriteHeader, so it also covers bytes of
// the other half. The region needs at least 6 units.
void TwoHeadersOverwritten(uint32_t region) {
    Bytes junk = Pattern(UNIT_HEADER_SIZE, 0x33);
    ASSERT_TRUE(flash::Poke(region, 2 * kUnitSize, junk.data(), UNIT_HEADER_SIZE));
    ASSERT_TRUE(flash::Poke(region, 5 * kUnitSize, junk.data(), UNIT_HEADER_SIZE));
}


// The unit without a logical number loses its header.
void SpareHeaderOverwritten(uint32_t region) {
    // Stops after the first match, so one header at most is lost.
    for (DWORD u = 0; u < 10; u++) {
        if (ReadHeader(region, u).logicalUnit != 0xFFFF) continue;
        Bytes junk = Pattern(UNIT_HEADER_SIZE, 0x44);
        ASSERT_TRUE(flash::Poke(region, u * kUnitSize, junk.data(), UNIT_HEADER_SIZE));
        return;
    }
    FAIL() << "no spare";
}
