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

// ---- Device power states, as the power manager asks drivers ------------------
enum CEDEVICE_POWER_STATE { PwrDeviceUnspecified = -1, D0 = 0, D1, D2, D3, D4, PwrDeviceMaximum };
#define DX_MASK(dx) (0x01u << (dx))

struct POWER_CAPABILITIES {
    UCHAR DeviceDx;  // DX_MASK bits of the supported states
    UCHAR WakeFromDx;
    UCHAR InrushDx;
    DWORD Power[5];
    DWORD Latency[5];
    DWORD Flags;
};
static_assert(sizeof(POWER_CAPABILITIES) == 48, "power capabilities are 48 bytes");

#define IOCTL_POWER_CAPABILITIES 0x00321000u
#define IOCTL_POWER_GET 0x00321004u
#define IOCTL_POWER_SET 0x00321008u
#define IOCTL_POWER_QUERY 0x0032100Cu

// The power manager's request to one device: IOCTL_POWER_SET with the state
// in the output buffer, to the device named (a stream name such as "MPX1:",
// after an optional "{class}\" prefix). ERROR_SUCCESS or the error.
#define POWER_NAME 0x00000001u
DWORD SetDevicePower(PVOID device, DWORD flags, CEDEVICE_POWER_STATE state);
