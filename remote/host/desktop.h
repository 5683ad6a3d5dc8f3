// The host's stand-in desktop under rfbsrv: what a viewer sees on the
// screen. A plain background with the module's name and the address
// banner, the taskbar with the tray the shell keeps, the pointer where the
// input moves it, and the program's own window whose field shows the keys
// that arrive. Drawn through GDI, so the capture sends it as any change.
#pragma once

#include <windows.h>

namespace rfbsrv::desktop {

// Draws the desktop and runs its window on a thread of its own; false when
// the window cannot be made (nothing is left running then).
bool Start();
// Closes the window and joins the thread.
void Stop();

}  // namespace rfbsrv::desktop
