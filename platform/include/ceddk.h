// Register access. On the device these are volatile loads and stores; here a
// register inside a window that VirtualCopy mapped onto a hardware model
// reaches that model, and any other address is plain memory.
#pragma once

#include "windows.h"

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
USHORT READ_REGISTER_USHORT(volatile USHORT* reg);
ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
// `count` reads of the one register, in order, into `buffer`.
void READ_REGISTER_BUFFER_USHORT(volatile USHORT* reg, PUSHORT buffer, ULONG count);

// ---- Bus addresses and physical memory --------------------------------------

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
};
typedef LARGE_INTEGER PHYSICAL_ADDRESS;
typedef PHYSICAL_ADDRESS* PPHYSICAL_ADDRESS;
typedef PVOID* PPVOID;

enum INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0 };

// addressSpace: in and out; 0 memory space (map it), 1 I/O space (use as is).
BOOL HalTranslateBusAddress(INTERFACE_TYPE type, ULONG bus, PHYSICAL_ADDRESS busAddress, PULONG addressSpace,
                            PPHYSICAL_ADDRESS translated);
// The kernel's static virtual address of a bus range.
BOOL TransBusAddrToStatic(INTERFACE_TYPE type, ULONG bus, PHYSICAL_ADDRESS busAddress, ULONG length,
                          PULONG addressSpace, PPVOID mapped);
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, ULONG bytes, BOOLEAN cached);
void MmUnmapIoSpace(PVOID base, ULONG bytes);

// Physically contiguous memory; *physical gets its bus address.
LPVOID AllocPhysMem(DWORD size, DWORD protect, DWORD alignmentMask, DWORD flags, PULONG physical);
BOOL FreePhysMem(LPVOID address);
