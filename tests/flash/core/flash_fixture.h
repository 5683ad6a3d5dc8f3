// Fixtures of the storage-core tests: one flash region on the NOR model
// with the strict "no bit from 0 to 1" check and "Flash Control" required,
// and a medium formatted and mounted into the unit table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver_state.h"
#include "flash_region.h"
#include "platform/flash_model.h"
#include "unit_table.h"
#include "volume_context.h"

using Bytes = std::vector<uint8_t>;

class CoreFlashTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // No program set a bit from 0 to 1, and every program and erase held
    // "Flash Control"; loops that reset the model check before each reset.
    void ExpectCleanFlash();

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

    std::unique_ptr<VolumeContext> ctx_;
    uint32_t region_ = KFLASH_NO_REGION;
    uint32_t unitSize_ = 0;
    HANDLE flashControl_ = nullptr;
};

class MediumTest : public CoreFlashTest {
protected:
    // Writes the headers of a fresh medium (units 0..count-2 logical 0..count-2,
    // the last unit the spare), sets the fragment layout and the unit table.
    // `logicalOf` names each physical unit's logical number instead (UNIT_NONE: spare).
    void Format(uint32_t unitSize, WORD unitCount, WORD fragmentSize, WORD overhead,
                uint32_t stride = 0, const std::vector<WORD>& logicalOf = {});
    // Places every unit by the logical number in its header, as the mount does.
    FsStatus Mount(MediumMountInfo* info = nullptr);

    // Status byte of a fragment of a physical unit, straight from the array.
    uint32_t StatusAddress(WORD physical, WORD fragment) const;
    uint8_t StatusByte(WORD physical, WORD fragment) const;
    void PlantStatus(WORD physical, WORD fragment, uint8_t b);

    struct Entry {
        WORD physical, freeCount, dirty, next;
    };
    Entry TableEntry(WORD index) const;

    MediumParameters medium_{};
};
