// The stream entries every port prefix shares, and each prefix's Init.
#pragma once

#include <streamdrv.h>

// Gathers the stream calls that follow Init into one table of function pointers, so that ports of
// every prefix are driven through the same code once their Init has run.
struct PortEntries {
    PFN_DEVICE_DEINIT deinit;
    PFN_DEVICE_OPEN open;
    PFN_DEVICE_CLOSE close;
    PFN_DEVICE_READ read;
    PFN_DEVICE_WRITE write;
    PFN_DEVICE_SEEK seek;
    PFN_DEVICE_POWER powerUp;
    PFN_DEVICE_POWER powerDown;
    PFN_DEVICE_IOCONTROL ioControl;
};
extern const PortEntries kPortEntries;

// By the Windows CE stream interface the result is the context passed on to deinit and open, and 0
// means failure.
DWORD_PTR QCC_Init(LPCWSTR activeKey, LPCVOID bindInfo);
DWORD_PTR VDU_Init(LPCWSTR activeKey, LPCVOID bindInfo);
DWORD_PTR QCN_Init(LPCWSTR activeKey, LPCVOID bindInfo);
DWORD_PTR VCU_Init(LPCWSTR activeKey, LPCVOID bindInfo);
