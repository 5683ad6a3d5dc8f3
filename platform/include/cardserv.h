// PC-card services, as the library "PCMCIA.DLL" offers them to client
// drivers loaded at run time: clients, windows onto a card's I/O, the
// card's configuration and its parsed tuples. Status values: 0 for success.
#pragma once

#include "windows.h"

typedef UINT* PUINT;
typedef DWORD STATUS;
#define CERR_SUCCESS 0u
#define CERR_BAD_SOCKET 0x0Bu
#define CERR_BAD_HANDLE 0x21u
#define CERR_BAD_ARGS 0x1Cu
#define CERR_OUT_OF_RESOURCE 0x20u
#define CERR_NO_CARD 0x14u
#define CERR_IN_USE 0x1Eu
#define CERR_GENERAL_FAILURE 0x19u

// A socket and a function on the card in it.
typedef struct _CARD_SOCKET_HANDLE {
    UCHAR uSocket;
    UCHAR uFunction;
} CARD_SOCKET_HANDLE, *PCARD_SOCKET_HANDLE;

typedef struct CardClient* CARD_CLIENT_HANDLE;
typedef struct CardWindow* CARD_WINDOW_HANDLE;

typedef STATUS (*CLIENT_CALLBACK)(DWORD event, CARD_SOCKET_HANDLE socket, PVOID parms);

typedef struct _CARD_REGISTER_PARMS {
    ULONG fAttributes;  // client kind and what it is told of
    ULONG fEventMask;
    ULONG uClientData;
} CARD_REGISTER_PARMS, *PCARD_REGISTER_PARMS;

#define WIN_ATTR_IO_SPACE 0x0001u
typedef struct _CARD_WINDOW_PARMS {
    CARD_SOCKET_HANDLE hSocket;
    USHORT fAttributes;
    ULONG uWindowSize;
    UCHAR fAccessSpeed;
} CARD_WINDOW_PARMS, *PCARD_WINDOW_PARMS;

#define CFG_IFACE_MEMORY 1u
#define CFG_IFACE_MEMORY_IO 2u
#define CFG_REG_OPTION 0x01u
#define CFG_REG_STATUS 0x02u
typedef struct _CARD_CONFIG_INFO {
    CARD_SOCKET_HANDLE hSocket;
    USHORT fAttributes;
    UCHAR fInterfaceType;
    UCHAR uVcc;   // in 0.1 V
    UCHAR uVpp1;
    UCHAR uVpp2;
    UCHAR fRegisters;  // which of the values below are written
    UCHAR uConfigReg;  // configuration option register
    UCHAR uStatusReg;  // card configuration and status register
    UCHAR uPinReg;
    UCHAR uCopyReg;
    UCHAR uExtendedStatus;
} CARD_CONFIG_INFO, *PCARD_CONFIG_INFO;

// A configuration table entry tuple (code 0x1B), parsed: 92 bytes.
#define CISTPL_CFTABLE_ENTRY 0x1Bu
typedef struct _PARSED_CFTABLE {
    UCHAR PowerAndTiming[48];  // power descriptions and timing, not read by the drivers here
    ULONG IOLength[4];         // length - 1 of each I/O range
    ULONG IOBase[4];
    UCHAR NumIOEntries;
    UCHAR ConfigIndex;         // the configuration option byte of this entry
    UCHAR ContainsDefaults;
    UCHAR IFacePresent;
    UCHAR IFaceType;
    UCHAR IOAccess;
    UCHAR NumMemEntries;
    UCHAR Reserved;
    ULONG IrqMask;
} PARSED_CFTABLE, *PPARSED_CFTABLE;
static_assert(sizeof(PARSED_CFTABLE) == 92, "parsed table entry layout");
static_assert(offsetof(PARSED_CFTABLE, IOLength) == 48 && offsetof(PARSED_CFTABLE, IOBase) == 64 &&
                  offsetof(PARSED_CFTABLE, NumIOEntries) == 80 && offsetof(PARSED_CFTABLE, ConfigIndex) == 81,
              "parsed table entry offsets");

// The entries, bound by name from "PCMCIA.DLL".
typedef STATUS (*PFN_CardGetParsedTuple)(CARD_SOCKET_HANDLE socket, UCHAR code, PVOID buffer, PUINT count);
typedef PVOID (*PFN_CardMapWindow)(CARD_WINDOW_HANDLE window, ULONG cardAddress, ULONG size, PULONG granularity);
typedef CARD_CLIENT_HANDLE (*PFN_CardRegisterClient)(CLIENT_CALLBACK callback, PCARD_REGISTER_PARMS parms);
typedef STATUS (*PFN_CardDeregisterClient)(CARD_CLIENT_HANDLE client);
typedef STATUS (*PFN_CardRequestConfiguration)(CARD_CLIENT_HANDLE client, PCARD_CONFIG_INFO info);
typedef STATUS (*PFN_CardReleaseConfiguration)(CARD_CLIENT_HANDLE client, CARD_SOCKET_HANDLE socket);
typedef CARD_WINDOW_HANDLE (*PFN_CardRequestWindow)(CARD_CLIENT_HANDLE client, PCARD_WINDOW_PARMS parms);
typedef STATUS (*PFN_CardReleaseWindow)(CARD_WINDOW_HANDLE window);
typedef STATUS (*PFN_CardResetFunction)(CARD_CLIENT_HANDLE client, CARD_SOCKET_HANDLE socket);

// Device types a detection entry is asked about.
#define PCCARD_TYPE_NETWORK 6u
