// A unit header as found on the medium, read without writing anything: the
// mount judges every header before it repairs or resumes anything.
#pragma once

#include "fs_status.h"
#include "unit_format.h"
#include "volume_context.h"

struct UnitView {
    bool readable;      // magic, header check, logical check and own number hold
    WORD statusWord;    // torn pairs completed; UNIT_STATUS_BLANK when unreadable
    WORD rawStatusWord; // as on the medium
    UnitHeader header;  // as read, whether readable or not
};

// A read failure is returned; a header that does not hold is reported as
// unreadable, not as a failure.
FsStatus InspectUnitHeader(VolumeContext* ctx, WORD unit, UnitView* view);
