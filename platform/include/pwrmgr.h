// Power services of the module's kernel and power manager: suspend, wake
// sources, the display's power, the board's reset and the power-fail stage.
#pragma once

#include "windows.h"

// In: the u32 system interrupt that may wake the system from suspend.
#define IOCTL_HAL_ENABLE_WAKE 0x010100A0u
// In: u32 DISPLAY_POWER_OFF or DISPLAY_POWER_ON; out: a u32 result.
#define IOCTL_BOARD_DISPLAY_POWER 0x010101A0u
#define DISPLAY_POWER_OFF 0x80000000u
#define DISPLAY_POWER_ON 0x80000001u
// In: two u32 values, the delay and the kind of the board's reset.
#define IOCTL_BOARD_RESET_REQUEST 0x010101BCu

// Suspends the system; returns after the resume.
void PowerOffSystem(void);

// Tells the kernel which stage of a power failure the system has reached;
// nothing is returned.
void PowerFailStage(DWORD stage);
