// Bluwake: the Bluetooth power stream driver (prefix PWR). It powers the
// Bluetooth module down and up with the system and has the stack restart
// its transport card after each resume.
#pragma once

#include <windows.h>

extern "C" {
BOOL PWR_DllEntry(HANDLE instance, DWORD reason, LPVOID reserved);
DWORD_PTR PWR_Init(LPCWSTR activeKey, LPCVOID bindInfo);
BOOL PWR_Deinit(DWORD_PTR context);
void PWR_PowerDown(DWORD_PTR context);
void PWR_PowerUp(DWORD_PTR context);
void PWR_PowerHandler(BOOL off);
DWORD_PTR PWR_Open(DWORD_PTR context, DWORD access, DWORD shareMode);
BOOL PWR_Close(DWORD_PTR open);
DWORD PWR_Read(DWORD_PTR open, LPVOID buffer, DWORD bytes);
DWORD PWR_Write(DWORD_PTR open, LPCVOID buffer, DWORD bytes);
DWORD PWR_Seek(DWORD_PTR open, LONG amount, DWORD method);
BOOL PWR_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                   PDWORD returned);
}
