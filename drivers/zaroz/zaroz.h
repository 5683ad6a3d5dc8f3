// Zaroz: the power-fail stream driver (prefix ZPF). It watches the board's
// power-fail pin and runs a phased shutdown, published as the event data of
// "Power-Fail-Event".
#pragma once

#include <windows.h>

extern "C" {
BOOL ZPF_DllEntry(HANDLE instance, DWORD reason, LPVOID reserved);
DWORD_PTR ZPF_Init(LPCWSTR activeKey, LPCVOID bindInfo);
BOOL ZPF_Deinit(DWORD_PTR context);
DWORD_PTR ZPF_Open(DWORD_PTR context, DWORD access, DWORD shareMode);
BOOL ZPF_Close(DWORD_PTR open);
DWORD ZPF_Read(DWORD_PTR open, LPVOID buffer, DWORD bytes);
DWORD ZPF_Write(DWORD_PTR open, LPCVOID buffer, DWORD bytes);
DWORD ZPF_Seek(DWORD_PTR open, LONG amount, DWORD method);
BOOL ZPF_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                   PDWORD returned);
DWORD_PTR ZPF_PowerUp(DWORD_PTR context);
DWORD ZPF_PowerDown(DWORD_PTR context);
DWORD ZPF_PowerHandler(DWORD off);
}
