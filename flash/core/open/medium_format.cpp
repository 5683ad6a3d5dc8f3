// Formatting a medium.
#include "medium_format.h"

#include "medium_rules.h"
#include "unit_header.h"
#include "watchdog_kicker.h"

// Data units first and the spare last: until the spare's status is written
// the medium shows no spare, so a cut format is never taken for a medium.
static FsStatus WriteHeaders(VolumeContext* ctx, const MediumParameters* medium) {
    const WORD spare = WORD(medium->unitCount - 1);
    FsStatus status = STATUS_SUCCESS;
    for (WORD u = 0; u < medium->unitCount && status == STATUS_SUCCESS; u++)
        status = WipeUnit(ctx, u);
    for (WORD u = 0; u < spare && status == STATUS_SUCCESS; u++) {
        status = WriteFormatHeader(ctx, u, &u, medium);
        if (status == STATUS_SUCCESS) status = WriteUnitStatus(ctx, u, UNIT_STATUS_IN_USE);
    }
    if (status == STATUS_SUCCESS) status = WriteFormatHeader(ctx, spare, nullptr, medium);
    if (status == STATUS_SUCCESS) status = WriteUnitStatus(ctx, spare, UNIT_STATUS_SPARE);
    return status;
}

FsStatus FormatMedium(VolumeContext* ctx, const FormatSettings* settings) {
    if (ctx == nullptr || settings == nullptr) return STATUS_INVALID_ARGUMENT;
    MediumParameters medium{};
    FsStatus status = BuildMediumParameters(ctx, settings, &medium);
    WatchdogKicker kicker;
    StartWatchdogKicker(&kicker);
    if (status == STATUS_SUCCESS) status = WriteHeaders(ctx, &medium);
    StopWatchdogKicker(&kicker);
    if (status == STATUS_SUCCESS) ctx->medium = medium;
    return status;
}
