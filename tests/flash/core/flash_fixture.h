// Fixture of the storage-core tests: one flash region on the NOR model with
// the strict "no bit from 0 to 1" check and "Flash Control" required.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver_state.h"
#include "flash_region.h"
#include "platform/flash_model.h"
#include "support/leftovers.h"
#include "unit_table.h"
#include "volume_context.h"

using Bytes = std::vector<uint8_t>;

// The log's programs and erases; the reads (every program is read back) left out.
std::vector<platform::flash::LogEntry> ChangeLog();

class CoreFlashTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // No program set a bit from 0 to 1, and every program and erase held
    // "Flash Control"; loops that reset the model check before each reset.
    void ExpectCleanFlash();
    // The unit table counts what the status bytes on the array show: what
    // allocations took and gave back is all on the flash. The teardowns
    // check it while a medium is open, unless a test damaged the medium on
    // purpose and cleared auditTableAtTearDown_.
    void ExpectTableMatchesMedium();
    void ExpectOpenTableMatchesMedium();

    // Creates a region on the model; the geometry report can be broken.
    uint32_t CreateRegion(uint32_t unitSize, uint32_t unitCount, uint32_t stride,
                          const char16_t* name = u"Flash Disk");
    // Creates the region and opens it in ctx().
    void OpenRegion(uint32_t unitSize, uint32_t unitCount, uint32_t stride);

    Bytes Peek(uint32_t address, uint32_t length) const;
    void Poke(uint32_t address, const Bytes& bytes);
    uint32_t UnitAddress(WORD unit) const { return unit * unitSize_; }

    VolumeContext* ctx() { return ctx_.get(); }
    // A fresh context over the same flash, as after a reboot.
    void NewContext();
    // The handle and allocation counts that the teardown expects back; taken
    // at set-up, and again by a fixture after it made what a deliverable
    // keeps for good.
    void TakeLeakBaseline();

    std::unique_ptr<VolumeContext> ctx_;
    uint32_t region_ = KFLASH_NO_REGION;
    uint32_t unitSize_ = 0;
    HANDLE flashControl_ = nullptr;
    support::Leftovers leakBaseline_;
    bool auditTableAtTearDown_ = true;
};
