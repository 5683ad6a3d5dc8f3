// The engine side of the reclaim and statistics control codes.
#include <cstring>

#include "flash_device.h"
#include "medium.h"
#include "namespace_ops.h"

namespace {

// The bytes are copied rather than stored through a cast pointer, so the caller's buffer may have
// any alignment. Values are in the machine's byte order.
void PutWord(BYTE* out, DWORD offset, WORD v) { std::memcpy(out + offset, &v, sizeof(v)); }
void PutLong(BYTE* out, DWORD offset, DWORD v) { std::memcpy(out + offset, &v, sizeof(v)); }

// Every query that can fail runs before the buffer is written, so an error leaves the caller's
// bytes as they were.
FsStatus FillStatistics(VolumeContext* ctx, BYTE* out, DWORD engineId) {
    WORD fragmentSize = 0, overhead = 0;
    FsStatus status = GetFragmentParameters(ctx, &fragmentSize, &overhead);
    DWORD unitSize = 0;
    WORD unitCount = 0;
    if (status == STATUS_SUCCESS) status = GetFlashGeometry(ctx, &unitSize, &unitCount);
    SpaceInfo space{};
    if (status == STATUS_SUCCESS) status = GetSpaceInfo(ctx, &space);
    if (status != STATUS_SUCCESS) return status;
    const MetadataState* m = Meta(ctx);
    // Cleared first: no byte of the caller's buffer is left as it was.
    std::memset(out, 0, VOLUME_STATISTICS_SIZE);
    PutLong(out, 0, engineId);
    PutWord(out, 4, fragmentSize);
    PutWord(out, 6, overhead);
    PutWord(out, 8, m->maxOpenFiles);
    PutWord(out, 10, m->maxPathLength);
    // One byte only: byte 13 keeps the zero from the clearing, and the next word starts at 14.
    out[12] = m->timeStampEnabled;
    PutWord(out, 14, GetReclaimThreshold(ctx));
    out[16] = 0;
    out[17] = 1;
    PutWord(out, 18, ctx->store.geometry.entriesPerNode);
    PutLong(out, 20, unitSize);
    PutWord(out, 24, unitCount);
    PutLong(out, 28, 0);
    PutLong(out, 32, 0);
    const DWORD f = space.fragmentSize;
    PutLong(out, 36, f * space.totalFragments);
    // Free here is what is free now, without the dirty fragments a reclaim
    // would win back (the free-space query counts those).
    const DWORD clean = space.availableFragments > space.dirtyFragments
                            ? space.availableFragments - space.dirtyFragments
                            : 0;
    // With 30 fragments available, 12 of them dirty, and 512 bytes each, 18 are clean and 9216 is
    // stored. If dirty reaches or exceeds available the result is 0, where a plain subtraction
    // could wrap around.
    PutLong(out, 40, clean * f);
    PutLong(out, 44, f * space.dirtyFragments);
    return STATUS_SUCCESS;
}

}  // namespace

WORD GetReclaimThreshold(VolumeContext* ctx) {
    if (ctx == nullptr) return 0;
    return WORD(ctx->reclaim.threshold);
}

// The buffer arguments are checked per code, so a reclaim can be asked for with null pointers.
FsStatus VolumeControl(VolumeContext* ctx, void* buffer, DWORD size, DWORD* returned, DWORD code,
                       DWORD engineId) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    switch (code) {
    case VOLUME_CONTROL_RECLAIM: return ReclaimIfDirty(ctx);
    case VOLUME_CONTROL_RECLAIM_STATE: {
        if (buffer == nullptr || returned == nullptr) return STATUS_INVALID_ARGUMENT;
        // Any phase other than 0 is reported as a single byte 1, so the caller learns that a
        // reclaim is under way but not how far it is.
        DWORD phase = 0;
        status = GetReclaimState(ctx, &phase);
        if (status != STATUS_SUCCESS) return status;
        *static_cast<BYTE*>(buffer) = phase != 0 ? 1 : 0;
        *returned = 1;
        return STATUS_SUCCESS;
    }
    case VOLUME_CONTROL_STATISTICS:
        // The size must match exactly; a larger buffer is refused too.
        if (buffer == nullptr || returned == nullptr || size != VOLUME_STATISTICS_SIZE)
            return STATUS_INVALID_ARGUMENT;
        status = FillStatistics(ctx, static_cast<BYTE*>(buffer), engineId);
        // Set only on success, so after an error *returned still has the caller's value.
        if (status == STATUS_SUCCESS) *returned = VOLUME_STATISTICS_SIZE;
        return status;
    default: return STATUS_INVALID_ARGUMENT;
    }
}
