// Geometry rules of a medium.
#include "medium_rules.h"

#include "flash_region.h"

// Fragment size F and reserve against the region. Beyond the format's own
// checks, F must be a power of two (the object store's tree arithmetic takes
// exact logarithms of the chunk sizes) and the status bytes must fit below
// the first fragment.
static FsStatus CheckGeometry(const FlashRegion* region, DWORD fragmentSize, DWORD overhead) {
    DWORD granule = region->writeGranule != 0 ? region->writeGranule : MEDIUM_DEFAULT_GRANULE;
    // A transfer copies into a spare unit, so at least one more is needed to hold data.
    if (region->unitCount < 2) return STATUS_INVALID_ARGUMENT;
    if (fragmentSize < MEDIUM_MIN_FRAGMENT_SIZE || fragmentSize < granule) return STATUS_INVALID_ARGUMENT;
    if (fragmentSize % MEDIUM_MIN_FRAGMENT_SIZE != 0 || fragmentSize % granule != 0)
        return STATUS_INVALID_ARGUMENT;
    // The largest size that passes is 32768, as 65536 no longer fits the WORD offsets and lengths
    // used for fragment access.
    if (!IsPowerOfTwo(fragmentSize) || fragmentSize > 0xFFFFu) return STATUS_INVALID_ARGUMENT;
    // Must precede the next line: a quotient of 0 would wrap `n` to 0xFFFFFFFF, and a quotient of
    // 1 would leave no fragment.
    if (region->unitSize / fragmentSize < 2) return STATUS_INVALID_ARGUMENT;
    DWORD n = region->unitSize / fragmentSize - 1;
    if (overhead < MEDIUM_MIN_OVERHEAD) return STATUS_INVALID_ARGUMENT;
    // With 65536-byte units and 256-byte fragments, n is 255 and only one byte would remain for
    // the unit header. Passing this also keeps n below 65536, so the WORD cast of the fragment
    // count loses nothing.
    if (fragmentSize < n + UNIT_HEADER_SIZE) return STATUS_INVALID_ARGUMENT;
    // At most half the fragments may be held in reserve: n = 255 allows an overhead of up to 127.
    if (n < 2 * overhead) return STATUS_INVALID_ARGUMENT;
    return CheckFragmentGeometry(region->unitSize, fragmentSize, region->splitStride);
}

FsStatus BuildMediumParameters(const VolumeContext* ctx, const FormatSettings* settings,
                               MediumParameters* out) {
    if (ctx == nullptr || settings == nullptr || out == nullptr) return STATUS_INVALID_ARGUMENT;
    const FlashRegion* region = &ctx->region;
    FsStatus status =
        CheckGeometry(region, settings->FragmentGranularity, settings->FragmentOverheadPerBlock);
    if (status != STATUS_SUCCESS) return status;
    // `out` is filled only once all checks have passed, so a refused geometry leaves it unchanged.
    out->unitSize = region->unitSize;
    out->unitCount = region->unitCount;
    out->lastUnitIndex = WORD(region->unitCount - 1);
    out->fragmentSize = settings->FragmentGranularity;
    out->fragmentsPerUnit = WORD(region->unitSize / settings->FragmentGranularity - 1);
    out->overhead = settings->FragmentOverheadPerBlock;
    out->splitStride = region->splitStride;
    return STATUS_SUCCESS;
}

bool MediumParametersUsable(const VolumeContext* ctx, const MediumParameters* medium) {
    // Rebuilds the parameters from the two values that cannot be derived from the region, then
    // compares the derived ones. Fragment size and overhead need no comparison, being the inputs;
    // the rebuild checks their ranges. `medium` must not be null.
    FormatSettings settings{medium->fragmentSize, medium->overhead};
    MediumParameters expected{};
    if (BuildMediumParameters(ctx, &settings, &expected) != STATUS_SUCCESS) return false;
    return medium->unitSize == expected.unitSize && medium->unitCount == expected.unitCount &&
           medium->lastUnitIndex == expected.lastUnitIndex &&
           medium->fragmentsPerUnit == expected.fragmentsPerUnit &&
           medium->splitStride == expected.splitStride;
}
