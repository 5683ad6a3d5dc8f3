// 32-bit tokens for pointers that must pass through a value that stays 32
// bits wide (a REG_DWORD, a u32 field read by a peer). 0 is never a token; a
// token is never reused, so a stale one is refused, as is one of another kind.
#pragma once

#include <cstdint>

namespace platform::tokens {

// The kind keeps tokens of one use from being accepted by another.
uint32_t Issue(void* pointer, uint32_t kind);
void* Lookup(uint32_t token, uint32_t kind);
bool Revoke(uint32_t token, uint32_t kind);

}  // namespace platform::tokens
