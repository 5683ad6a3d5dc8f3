// Fixture of the driver's engine tests: a volume on the NOR model (strict
// about bits set from 0 to 1, "Flash Control" required), opened and closed
// as the mount does, with helpers that open files by disposition code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "open_files.h"
#include "qorfsd.h"
#include "volume_engine.h"

using Bytes = std::vector<uint8_t>;

std::u16string U16(const std::string& ascii);
Bytes Pattern(size_t n, uint8_t seed);

// Fragments of 1 KiB with a split layout, 32 KiB units.
constexpr DWORD kFragment = 1024;
constexpr DWORD kUnitSize = 32 * kFragment;

// Damage done to a formatted region of 10 units that holds files.
struct Damage {
    const char* name;
    void (*apply)(uint32_t region);
};
void SameLogicalTwice(uint32_t region);
void TwoHeadersOverwritten(uint32_t region);
void SpareHeaderOverwritten(uint32_t region);

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A region of erased units.
    void MakeRegion(DWORD units = 10);
    FsStatus Open(bool format);
    // Formats the region made by MakeRegion and opens the engine.
    void FormatVolume();
    FsStatus Close();
    // As a power cut leaves it: nothing more reaches the flash.
    void Drop();
    void Reopen();

    VolumeContext* ctx() { return volume_->ctx(); }
    MetadataState* meta() { return &volume_->bands.metadata; }
    PVOLUME Volume() { return PVOLUME(volume_.get()); }

    OpenRequest Request(BYTE disposition, BYTE share = SHARE_READ_WRITE, DWORD attributes = 0x20);
    // Opens a file by disposition code; the status and the record.
    FsStatus OpenFile(const std::u16string& path, BYTE disposition, OpenFileRecord** record,
                      BYTE share = SHARE_READ_WRITE);
    // Creates a file with the bytes and closes it.
    void MakeFile(const std::u16string& path, const Bytes& bytes);
    FsStatus Write(OpenFileRecord* r, const Bytes& bytes, DWORD* written = nullptr);
    // Reads from the position until the end of file.
    Bytes ReadAll(OpenFileRecord* r);
    // The file's content and size through a new handle.
    Bytes Content(const std::u16string& path);
    bool Exists(const std::u16string& path);

    void ExpectCleanFlash();
    uint32_t Region() const { return region_; }
    Bytes RegionBytes();

    // The engine's context inside a volume record, as a mount makes it.
    std::unique_ptr<FlashVolume> volume_;
    VolumeSettings settings_{256, 256, 1, 100};
    FormatSettings format_{WORD(kFragment), 10};
    uint32_t region_ = 0;
    HANDLE flashControl_ = nullptr;
    bool open_ = false;
};

#define EXPECT_NOT_FIVE(status) EXPECT_NE((status), STATUS_METADATA_CHANGED)
