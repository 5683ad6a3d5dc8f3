// The 32-bit bus attachment of the NOR command core: two identical x16 chips
// side by side (the low chip on bits 0-15); every command reaches both, and
// the pair is ready only when both chips are.
#include <ceddk.h>

#include "nor_core.h"

namespace {

constexpr ULONG kBothReady = kNorReady << 16 | kNorReady;

void Put(BYTE* at, DWORD value) { WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(at), value); }
DWORD Get(BYTE* at) { return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(at)); }
bool Ready(DWORD status) { return (status & kBothReady) == kBothReady; }

}  // namespace

const NorBus kNorBus32 = {4, Put, Get, Ready};
