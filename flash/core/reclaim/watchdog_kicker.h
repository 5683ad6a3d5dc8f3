// The watchdog kicker of a format: while a volume is formatted, a thread
// toggles the board GPIO pin of an external watchdog so that the long run of
// erases does not get the board reset. Set up by the registry values
// "WatchdogGPIO", "WatchdogInterval" and "WatchdogTimeout" under
// "\Drivers\Builtin\Romvol".
#pragma once

#include <windows.h>

#define WATCHDOG_KICKER_PRIORITY 10
#define WATCHDOG_DEFAULT_INTERVAL_MS 200u
#define WATCHDOG_GPIO_WINDOW_SIZE 332u
#define WATCHDOG_GPIO_ADDRESS 0xA7000000u

struct WatchdogKicker {
    HANDLE thread;     // null when no kicking
    HANDLE stopEvent;  // set when the format ends
    int pin;
    DWORD intervalMs;  // half period
    LONG timeoutMs;    // kicking ends after this at the latest
};

// Starts the kicker when "WatchdogGPIO" is set; `kicker` lives until
// StopWatchdogKicker.
void StartWatchdogKicker(WatchdogKicker* kicker);
// Ends the kicking (the format is over) and joins the thread.
void StopWatchdogKicker(WatchdogKicker* kicker);
