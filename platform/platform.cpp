// Reset of the whole platform between tests and at program start.
#include "platform/platform.h"

#include "platform/board_models.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/flash_model.h"
#include "platform/system.h"
#include "platform/modules.h"
#include "platform/registry.h"

namespace platform {

void Reset() {
    faults::DisarmAll();
    clock::UseRealTime();
    registry::Clear();
    modules::Clear();
    hw::ResetBoard();
    flash::Reset();
    system::Reset();
}

}  // namespace platform
