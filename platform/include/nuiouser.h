// NDIS user-mode I/O ("UIO1:"), NDIS's own device ("NDS0:") and the OIDs
// the system asks of an adapter through them.
#pragma once

#include "windows.h"

typedef ULONG NDIS_OID;

// In and out: an OID request. The query's output is the same buffer with its
// full size; the bytes returned count the head and the data.
#define IOCTL_NDISUIO_QUERY_OID_VALUE 0x00120804u
#define IOCTL_NDISUIO_SET_OID_VALUE 0x00120814u
struct NDISUIO_QUERY_OID {
    NDIS_OID Oid;
    LPCWSTR ptcDeviceName;  // the adapter's name
    UCHAR Data[sizeof(ULONG)];
};
typedef NDISUIO_QUERY_OID NDISUIO_SET_OID;
// The head before the data.
#define NDISUIO_OID_HEAD (offsetof(NDISUIO_QUERY_OID, Data))

// In: the adapter's name as a list of strings ending in an empty one.
#define IOCTL_NDIS_BIND_ADAPTER 0x00170032u
#define IOCTL_NDIS_UNBIND_ADAPTER 0x00170036u

#define OID_802_11_BSSID 0x0D010101u
#define OID_802_11_SSID 0x0D010102u
#define OID_802_11_BSSID_LIST_SCAN 0x0D01011Au
#define OID_802_11_BSSID_LIST 0x0D010217u
#define OID_PNP_SET_POWER 0xFD010101u

// An adapter's power class for the power manager.
#define NDIS_POWER_CLASS u"{98C5250D-C29A-4985-AE5F-AFE5367E5006}"
