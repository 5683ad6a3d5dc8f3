// Reset of the whole platform between tests and at program start.
#include "platform/platform.h"

#include "platform/board_models.h"
#include "platform/bluetooth.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/devices.h"
#include "platform/display_ring.h"
#include "platform/faults.h"
#include "platform/flash_model.h"
#include "platform/gdi.h"
#include "platform/input.h"
#include "platform/random.h"
#include "platform/winsock.h"
#include "platform/wininet.h"
#include "platform/interrupts.h"
#include "platform/messages.h"
#include "platform/system.h"
#include "platform/modules.h"
#include "platform/ndis.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/network.h"
#include "platform/pccard.h"
#include "platform/serial_port.h"
#include "platform/shell.h"
#include "platform/storage.h"
#include "platform/streams.h"
#include "platform/usb.h"

namespace platform {

void Reset() {
    faults::DisarmAll();
    pccard::Reset();  // its listener waits on the platform's objects and clock
    clock::UseRealTime();
    usb::Reset();  // unplugging lets the clients deactivate their drivers
    ndis::Reset();  // what the clients left registered is halted
    // The file systems go first (they hold disks), then the drivers: their
    // Deinit still needs every other service.
    storage::Reset();
    devices::Reset();
    registry::Clear();
    modules::Clear();
    modules::InstallBuiltIns();
    wininet::Reset();
    hw::ResetBoard();
    flash::Reset();
    interrupts::Reset();
    messages::Reset();
    system::Reset();
    power::Reset();
    bluetooth::Reset();
    input::Reset();
    winsock::Reset();
    random::Reset();
    gdi::Reset();
    display::Reset();
    debug_output::Reset();
    shell::Reset();
    serial::Reset();
    network::Reset();
    streams::Confine(false);
}

}  // namespace platform
