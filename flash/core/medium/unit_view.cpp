// Read-only inspection of a unit header.
#include "unit_view.h"

#include "flash_region.h"
#include "unit_header.h"

// Reads one unit's header in a single call and judges it in memory. Bad arguments or a failed read
// return an error; a header that fails its checks returns success with readable false.
FsStatus InspectUnitHeader(VolumeContext* ctx, WORD unit, UnitView* view) {
    if (ctx == nullptr || view == nullptr) return STATUS_INVALID_ARGUMENT;
    FsStatus status = ReadUnitData(ctx, unit, ctx->headerOffset, 0, UNIT_HEADER_SIZE, &view->header,
                                   FALSE);
    if (status != STATUS_SUCCESS) return status;
    const UnitHeader* h = &view->header;
    // The spare carries no logical number, so UNIT_NONE with a check of 0xFFFF passes; otherwise
    // the check must match the one computed.
    bool logicalValid = (h->logicalUnit == UNIT_NONE && h->logicalCheck == 0xFFFFu) ||
                        h->logicalCheck == ComputeLogicalCheck(h->logicalUnit);
    view->readable = h->magic == UNIT_MAGIC && h->headerCheck == ComputeHeaderCheck(h) &&
                     logicalValid && h->ownUnit == unit;
    view->rawStatusWord = h->statusWord;
    view->statusWord = view->readable ? RepairUnitStatusWord(h->statusWord) : WORD(UNIT_STATUS_BLANK);
    return STATUS_SUCCESS;
}
