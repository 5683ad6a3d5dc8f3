// Canlink's stream entries (prefix CAN), as the device manager finds them.
#pragma once

#include <windows.h>

DWORD_PTR CAN_Init(LPCWSTR activeKey, LPCVOID bindInfo);
BOOL CAN_Deinit(DWORD_PTR context);
DWORD_PTR CAN_Open(DWORD_PTR context, DWORD access, DWORD shareMode);
BOOL CAN_Close(DWORD_PTR open);
DWORD CAN_Read(DWORD_PTR open, LPVOID buffer, DWORD bytes);
DWORD CAN_Write(DWORD_PTR open, LPCVOID buffer, DWORD bytes);
DWORD CAN_Seek(DWORD_PTR open, LONG amount, DWORD method);
BOOL CAN_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);
void CAN_PowerUp(DWORD_PTR context);
void CAN_PowerDown(DWORD_PTR context);

// The power-up sequence behind CAN_PowerUp: 0 without a context, else the
// full initialisation's result.
DWORD CanPowerUp(DWORD_PTR context);
