// The kernel flash service: KernelIoControl(IOCTL_KERNEL_FLASH, request, size,
// status, size, NULL). The request block's first field is the op; the output
// starts with a u32 device status (0 = success). When the call itself returns
// FALSE the request failed whatever the output holds.
//
// The call returns FALSE, with the last error set, when:
//   - the input is missing or shorter than the op field (ERROR_INVALID_PARAMETER);
//   - the output is missing or shorter than the op's output: 4 bytes, 8 for the
//     queries (ERROR_INSUFFICIENT_BUFFER);
//   - the power is off: after a power cut every request fails until the
//     platform powers the flash on again (ERROR_NOT_READY).
// Everything else is answered TRUE with a device status.
#pragma once

#include "wintypes.h"

#define IOCTL_KERNEL_FLASH 0x01013F88u

// ---- Ops ------------------------------------------------------------------
#define KFLASH_OP_PROBE 0u        // KFLASH_PROBE_REQUEST
#define KFLASH_OP_OPEN 2u         // KFLASH_OPEN_REQUEST
#define KFLASH_OP_CLOSE 3u        // KFLASH_CLOSE_REQUEST
#define KFLASH_OP_READ 4u         // KFLASH_TRANSFER_REQUEST
#define KFLASH_OP_PROGRAM 5u      // KFLASH_TRANSFER_REQUEST
#define KFLASH_OP_ERASE 6u        // KFLASH_ERASE_REQUEST
// Queries: KFLASH_QUERY_REQUEST in, KFLASH_QUERY_OUTPUT (8 bytes) out.
#define KFLASH_OP_UNIT_COUNT 7u      // value: number of erase units; argument unused
#define KFLASH_OP_UNIT_SIZE 8u       // value: erase-unit size in bytes; argument unused
#define KFLASH_OP_ERASE_COUNT 9u     // value: erases of the unit holding byte address `Argument`
#define KFLASH_OP_WRITE_GRANULE 10u  // value: write granule in bytes; argument unused

// ---- Device statuses --------------------------------------------------------
#define KFLASH_STATUS_SUCCESS 0u
#define KFLASH_STATUS_BAD_OP 2u              // op not known to the service
#define KFLASH_STATUS_OUT_OF_RANGE 17u       // range or unit address beyond the region
#define KFLASH_STATUS_UNALIGNED 19u          // erase address not at the start of a unit
#define KFLASH_STATUS_BUSY 21u               // a chip of the array is in a command of its own
#define KFLASH_STATUS_WRAPS 22u              // address + length passes 2^32
#define KFLASH_STATUS_NO_REGION 23u          // no region of that name
#define KFLASH_STATUS_NOT_LOCKED 24u         // program or erase without "Flash Control" held
#define KFLASH_STATUS_SHORT_REQUEST 38u      // request block smaller than its op's record
#define KFLASH_STATUS_BAD_HANDLE 39u         // region handle not open
#define KFLASH_STATUS_BAD_POINTER 40u        // a pointer member that must be set is null

// A region handle that is never valid.
#define KFLASH_NO_REGION 0xFFFFFFFFu

// ---- Request blocks ---------------------------------------------------------
// Every field is a u32 on the device; pointer members are pointer-sized here.
// The service checks the input size against sizeof of the op's record.

struct KFLASH_PROBE_REQUEST {
    DWORD Op;  // KFLASH_OP_PROBE
};

struct KFLASH_GEOMETRY;

struct KFLASH_OPEN_REQUEST {
    DWORD Op;                   // KFLASH_OP_OPEN
    LPCWSTR Name;               // zero-terminated region name, matched without case
    LPDWORD Handle;             // receives the region handle
    KFLASH_GEOMETRY* Geometry;  // receives the region's geometry
};

struct KFLASH_CLOSE_REQUEST {
    DWORD Op;      // KFLASH_OP_CLOSE
    DWORD Region;  // handle from KFLASH_OP_OPEN
};

struct KFLASH_TRANSFER_REQUEST {
    DWORD Op;       // KFLASH_OP_READ or KFLASH_OP_PROGRAM
    DWORD Region;   // handle from KFLASH_OP_OPEN
    LPVOID Buffer;  // read: receives the bytes; program: the bytes to program
    DWORD Address;  // byte address within the region
    DWORD Length;   // bytes
};

struct KFLASH_ERASE_REQUEST {
    DWORD Op;       // KFLASH_OP_ERASE
    DWORD Region;   // handle from KFLASH_OP_OPEN
    DWORD Address;  // byte address of the first byte of the unit
};

struct KFLASH_QUERY_REQUEST {
    DWORD Op;        // KFLASH_OP_UNIT_COUNT .. KFLASH_OP_WRITE_GRANULE
    DWORD Region;    // handle from KFLASH_OP_OPEN
    DWORD Argument;  // see the op
};

struct KFLASH_QUERY_OUTPUT {
    DWORD Status;  // device status
    DWORD Value;   // the op's value when Status is 0
};

static_assert(sizeof(KFLASH_PROBE_REQUEST) == 4);
static_assert(sizeof(KFLASH_CLOSE_REQUEST) == 8);
static_assert(sizeof(KFLASH_ERASE_REQUEST) == 12);
static_assert(sizeof(KFLASH_QUERY_REQUEST) == 12);
static_assert(sizeof(KFLASH_QUERY_OUTPUT) == 8);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(KFLASH_OPEN_REQUEST) == 16);
static_assert(offsetof(KFLASH_OPEN_REQUEST, Name) == 4);
static_assert(offsetof(KFLASH_OPEN_REQUEST, Handle) == 8);
static_assert(offsetof(KFLASH_OPEN_REQUEST, Geometry) == 12);
static_assert(sizeof(KFLASH_TRANSFER_REQUEST) == 20);
static_assert(offsetof(KFLASH_TRANSFER_REQUEST, Buffer) == 8);
static_assert(offsetof(KFLASH_TRANSFER_REQUEST, Address) == 12);
static_assert(offsetof(KFLASH_TRANSFER_REQUEST, Length) == 16);
#endif

// ---- Geometry record (40 bytes, little-endian, filled by KFLASH_OP_OPEN) -----
#pragma pack(push, 1)
struct KFLASH_GEOMETRY {
    DWORD WriteGranule;   // +0  write granule in bytes
    DWORD SplitStride;    // +4  split stride S (0 = plain layout)
    DWORD SplitStride2;   // +8  S again
    DWORD UnitSize;       // +12 erase-unit size in bytes
    BYTE Reserved16[12];  // +16 zero
    WORD UnitCount;       // +28 number of erase units in the region
    BYTE Reserved30[6];   // +30 zero
    BYTE Layout;          // +36 always 1
    BYTE Reserved37[3];   // +37 zero
};
#pragma pack(pop)

static_assert(sizeof(KFLASH_GEOMETRY) == 40);
static_assert(offsetof(KFLASH_GEOMETRY, WriteGranule) == 0);
static_assert(offsetof(KFLASH_GEOMETRY, SplitStride) == 4);
static_assert(offsetof(KFLASH_GEOMETRY, SplitStride2) == 8);
static_assert(offsetof(KFLASH_GEOMETRY, UnitSize) == 12);
static_assert(offsetof(KFLASH_GEOMETRY, UnitCount) == 28);
static_assert(offsetof(KFLASH_GEOMETRY, Layout) == 36);
