// The 16-bit bus attachment of the NOR command core: one x16 chip on a 16-bit
// bus, each command word its own.
#include <ceddk.h>

#include "nor_core.h"

namespace {

void Put(BYTE* at, DWORD value) { WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(at), USHORT(value)); }
DWORD Get(BYTE* at) { return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(at)); }
bool Ready(DWORD status) { return (status & kNorReady) != 0; }

}  // namespace

const NorBus kNorBus16 = {2, Put, Get, Ready};
