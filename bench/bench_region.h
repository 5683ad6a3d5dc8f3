// The flash a benchmark runs on: a fresh platform, "Flash Control" for the
// storage core, and one region on the NOR model with its log and its strict
// bit check off; and a tree callback that accepts every change.
#pragma once

#include <cstdint>

#include <windows.h>

#include "driver_state.h"
#include "object_store.h"
#include "platform/flash_model.h"
#include "platform/platform.h"

class BenchRegion {
public:
    // A split stride makes the split chunk half a fragment.
    BenchRegion(uint32_t unitSize, uint32_t unitCount, uint32_t splitStride = 0) {
        platform::Reset();
        DriverStateReset();
        flashControl_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
        GetDriverState()->flashControl = flashControl_;
        platform::flash::Knobs knobs;
        knobs.log = false;
        knobs.strict = false;
        platform::flash::Configure(knobs);
        platform::flash::RegionConfig config;
        config.name = u"Flash Disk";
        config.unitSize = unitSize;
        config.unitCount = unitCount;
        config.splitStride = splitStride;
        region_ = platform::flash::CreateRegion(config);
    }
    ~BenchRegion() {
        platform::flash::DestroyRegion(region_);
        GetDriverState()->flashControl = nullptr;
        CloseHandle(flashControl_);
    }
    BenchRegion(const BenchRegion&) = delete;
    BenchRegion& operator=(const BenchRegion&) = delete;

    bool ok() const { return region_ != KFLASH_NO_REGION; }
    uint32_t region() const { return region_; }

    // Tree hooks that accept every change: a new root is recorded, a step passes.
    static FsStatus AcceptRoot(VolumeContext*, const ObjectRef*, const FragmentAddress* root) {
        return !FragmentAddressIsNone(root) ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
    }
    static FsStatus AcceptMark(VolumeContext*, const ObjectRef*, TreeStep) { return STATUS_SUCCESS; }
    static FsStatus AcceptShape(VolumeContext*, const ObjectRef*, TreeStep, WORD, BYTE) {
        return STATUS_SUCCESS;
    }
    static constexpr TreeHooks kAcceptChanges = {AcceptRoot, AcceptMark, AcceptShape};

private:
    HANDLE flashControl_ = nullptr;
    uint32_t region_ = KFLASH_NO_REGION;
};
