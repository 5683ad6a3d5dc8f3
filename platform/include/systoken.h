// 32-bit tokens for system code: a pointer that must travel through a value
// that stays 32 bits wide (a REG_DWORD, a u32 field, a 4-byte output buffer)
// goes as a token of a kind. 0 is never a token; a revoked (stale) token or
// one of another kind resolves to null.
#pragma once

#include "windows.h"

DWORD CeIssueToken(void* pointer, DWORD kind);
void* CeResolveToken(DWORD token, DWORD kind);
BOOL CeRevokeToken(DWORD token, DWORD kind);

// The kind of the token the device manager writes as an active key's
// "ClientInfo" (the client information given to ActivateDeviceEx).
#define CLIENT_INFO_TOKEN_KIND 0x434C4E54u
