// Fixtures of the storage-core tests.
#include "flash_fixture.h"

#include "medium_audit.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "unit_header.h"
#include "windows.h"

namespace flash = platform::flash;

// Gives each storage-core test a fresh simulated platform and checks afterwards what the test left
// behind. Set-up resets the platform and driver state, registers the mutex that programs and
// erases must hold, and turns on the strict checks of the flash model. A test then creates a
// region, opens it in the context and looks at the array directly by peeking and poking. Teardown
// keeps a fixed order: it audits the unit table while that still exists, frees the table and
// closes the region, judges the flash log, and compares the leftovers with the baseline before the
// mutex is closed.
void CoreFlashTest::SetUp() {
    platform::Reset();
    DriverStateReset();
    flashControl_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
    ASSERT_NE(flashControl_, nullptr);
    GetDriverState()->flashControl = flashControl_;
    flash::Knobs knobs;
    knobs.strict = true;
    knobs.requireFlashControl = true;
    flash::Configure(knobs);
    ctx_ = std::make_unique<VolumeContext>();
    // Taken last, so that the mutex and the context object made above belong to the baseline;
    // teardown compares while both still exist.
    TakeLeakBaseline();
}

void CoreFlashTest::TakeLeakBaseline() {
    leakBaseline_ = support::Leftovers::Now();
}

void CoreFlashTest::ExpectTableMatchesMedium() {
    std::vector<std::string> problems;
    powercut::AuditUnitTable(ctx(), region_, &problems);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

void CoreFlashTest::ExpectOpenTableMatchesMedium() {
    // A medium that OpenMedium opened (tables built by hand have no spare).
    if (!auditTableAtTearDown_ || !ctx_ || ctx_->units.table == nullptr ||
        ctx_->reclaim.reclaimMutex == nullptr || region_ == KFLASH_NO_REGION ||
        !flash::PowerIsOn())
        return;
    SCOPED_TRACE("at the teardown");
    ExpectTableMatchesMedium();
}

void CoreFlashTest::TearDown() {
    // Faults are disarmed first, since one still armed could make the audit or the clean-up below
    // fail.
    platform::faults::DisarmAll();
    ExpectOpenTableMatchesMedium();
    if (ctx_) {
        UnitTableFree(ctx_.get());
        CloseFlashRegion(ctx_.get());
    }
    ExpectCleanFlash();
    // Whatever a test opened, the system closed again.
    EXPECT_EQ(support::Leftovers::Now(), leakBaseline_) << "left over";
    DriverStateReset();
    CloseHandle(flashControl_);
}

std::vector<flash::LogEntry> ChangeLog() {
    std::vector<flash::LogEntry> changes;
    for (const flash::LogEntry& e : flash::Log())
        if (e.op == KFLASH_OP_PROGRAM || e.op == KFLASH_OP_ERASE) changes.push_back(e);
    return changes;
}

void CoreFlashTest::ExpectCleanFlash() {
    flash::Counters counters = flash::GetCounters();
    EXPECT_EQ(counters.bitSetAttempts, 0u) << "a program tried to set a bit from 0 to 1 at 0x"
                                           << std::hex << counters.firstBitSetAddress;
    EXPECT_EQ(counters.flashControlViolations, 0u);
    // The counter above gives just a number; this walk reports the operation and address of each
    // change made without the mutex.
    for (const flash::LogEntry& e : flash::Log()) {
        if (e.op == KFLASH_OP_PROGRAM || e.op == KFLASH_OP_ERASE) {
            EXPECT_TRUE(e.flashControlHeld) << "op " << e.op << " at 0x" << std::hex << e.address;
        }
    }
}

uint32_t CoreFlashTest::CreateRegion(uint32_t unitSize, uint32_t unitCount, uint32_t stride,
                                     const char16_t* name) {
    flash::RegionConfig config;
    config.name = name;
    config.unitSize = unitSize;
    config.unitCount = unitCount;
    config.splitStride = stride;
    std::string error;
    uint32_t region = flash::CreateRegion(config, &error);
    EXPECT_NE(region, KFLASH_NO_REGION) << error;
    return region;
}

void CoreFlashTest::OpenRegion(uint32_t unitSize, uint32_t unitCount, uint32_t stride) {
    region_ = CreateRegion(unitSize, unitCount, stride);
    unitSize_ = unitSize;
    ASSERT_EQ(OpenFlashRegion(ctx(), u"Flash Disk", nullptr), STATUS_SUCCESS);
}

Bytes CoreFlashTest::Peek(uint32_t address, uint32_t length) const {
    Bytes bytes(length);
    EXPECT_TRUE(flash::Peek(region_, address, bytes.data(), length));
    return bytes;
}

void CoreFlashTest::Poke(uint32_t address, const Bytes& bytes) {
    EXPECT_TRUE(flash::Poke(region_, address, bytes.data(), uint32_t(bytes.size())));
}

// The old table and region are released before their context is replaced, so that nothing of them
// shows up in the leak check. The new context has an open region but no scanned unit table: a test
// that needs one sets the layout, builds the table and scans again.
void CoreFlashTest::NewContext() {
    UnitTableFree(ctx_.get());
    CloseFlashRegion(ctx_.get());
    ctx_ = std::make_unique<VolumeContext>();
    ASSERT_EQ(OpenFlashRegion(ctx(), u"Flash Disk", nullptr), STATUS_SUCCESS);
}
