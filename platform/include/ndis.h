// The NDIS wrapper as miniport drivers see it: registration, attributes,
// memory, spin locks, packet and buffer pools, configuration, indications and
// completions, and the adapter registration by miniport and instance name.
#pragma once

#include "windows.h"

// Declares the contract between a miniport driver and the wrapper that calls it. Control starts at
// NdisRegisterAdapter, which loads the miniport's library and runs its DriverEntry; that gets a
// wrapper handle, fills a characteristics record with handlers and registers it, after which
// Initialize runs for the instance. Initialize stores its context through NdisMSetAttributesEx,
// and later handlers receive that context, while calls back into the wrapper take the adapter
// handle. Frames travel both ways as packets that chain buffer descriptors, and ownership moves
// with the send, indicate, complete and return calls. Work answered with NDIS_STATUS_PENDING stays
// open until its matching completion call.
typedef LONG NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;
typedef PVOID NDIS_HANDLE;
typedef NDIS_HANDLE* PNDIS_HANDLE;
typedef ULONG NDIS_OID;
typedef UINT* PUINT;
typedef BOOLEAN* PBOOLEAN;

// ---- Status codes ----------------------------------------------------------
#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)0x00000000L)
// Positive, like the other codes below 0x80000000, so a test for negative values does not catch
// it. Compare with it by name: treating it as finished would release a packet or buffer that is
// still in use.
#define NDIS_STATUS_PENDING ((NDIS_STATUS)0x00000103L)
#define NDIS_STATUS_NOT_RECOGNIZED ((NDIS_STATUS)0x00010001L)
#define NDIS_STATUS_NOT_COPIED ((NDIS_STATUS)0x00010002L)
#define NDIS_STATUS_NOT_ACCEPTED ((NDIS_STATUS)0x00010003L)
// The two media codes are events for NdisMIndicateStatus rather than results. With top bits 01
// they are positive as a LONG, whereas the 0x8... and 0xC... codes are negative.
#define NDIS_STATUS_MEDIA_CONNECT ((NDIS_STATUS)0x4001000BL)
#define NDIS_STATUS_MEDIA_DISCONNECT ((NDIS_STATUS)0x4001000CL)
#define NDIS_STATUS_NOT_RESETTABLE ((NDIS_STATUS)0x80010001L)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001L)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)0xC000009AL)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BBL)
#define NDIS_STATUS_CLOSING ((NDIS_STATUS)0xC0010002L)
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004L)
#define NDIS_STATUS_BAD_CHARACTERISTICS ((NDIS_STATUS)0xC0010005L)
#define NDIS_STATUS_ADAPTER_NOT_FOUND ((NDIS_STATUS)0xC0010006L)
#define NDIS_STATUS_MULTICAST_FULL ((NDIS_STATUS)0xC0010009L)
#define NDIS_STATUS_ADAPTER_NOT_READY ((NDIS_STATUS)0xC0010011L)
#define NDIS_STATUS_RESET_IN_PROGRESS ((NDIS_STATUS)0xC001000DL)
#define NDIS_STATUS_INVALID_PACKET ((NDIS_STATUS)0xC001000FL)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_BUFFER_TOO_SHORT ((NDIS_STATUS)0xC0010016L)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017L)
#define NDIS_STATUS_ADAPTER_REMOVED ((NDIS_STATUS)0xC0010018L)
#define NDIS_STATUS_UNSUPPORTED_MEDIA ((NDIS_STATUS)0xC0010019L)

// ---- Media, interfaces, attributes -----------------------------------------
enum NDIS_MEDIUM {
    NdisMedium802_3 = 0,
    NdisMedium802_5 = 1,
    NdisMediumFddi = 2,
    NdisMediumWan = 3,
    NdisMediumLocalTalk = 4,
    NdisMediumDix = 5,
    // The values jump from 5 to 9, so a medium cannot serve as an index into a dense table.
    NdisMediumWirelessWan = 9,
};
typedef NDIS_MEDIUM* PNDIS_MEDIUM;

enum NDIS_INTERFACE_TYPE {
    NdisInterfaceInternal = 0,
    NdisInterfaceIsa = 1,
    NdisInterfacePcMcia = 8,
};

// Bits to be combined in the attributeFlags of NdisMSetAttributesEx: a deserialized bus master
// passes 0x08 | 0x20 = 0x28. Deserialized means that the wrapper no longer serializes the
// handlers, so the miniport has to guard its own state with spin locks.
#define NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT 0x00000001u
#define NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT 0x00000002u
#define NDIS_ATTRIBUTE_BUS_MASTER 0x00000008u
#define NDIS_ATTRIBUTE_DESERIALIZE 0x00000020u

// Each value is one above the number in its name: D0 is 1 and D3 is 4. Zero is kept for
// "unspecified", so a zeroed record claims no power state.
enum NDIS_DEVICE_POWER_STATE {
    NdisDeviceStateUnspecified = 0,
    NdisDeviceStateD0 = 1,
    NdisDeviceStateD1 = 2,
    NdisDeviceStateD2 = 3,
    NdisDeviceStateD3 = 4,
};

// Each member names the deepest power state from which that event can still wake the device;
// NdisDeviceStateUnspecified says that the event cannot wake it.
struct NDIS_PM_WAKE_UP_CAPABILITIES {
    NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
    NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
    NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
};
struct NDIS_PNP_CAPABILITIES {
    ULONG Flags;
    NDIS_PM_WAKE_UP_CAPABILITIES WakeUpCapabilities;
};
// 4 bytes of flags and three 4-byte enums make 16. The record is copied whole into a query buffer,
// so its size is part of the interface.
static_assert(sizeof(NDIS_PNP_CAPABILITIES) == 16);
#define NDIS_DEVICE_WAKE_UP_ENABLE 0x00000001u

// ---- Packet filters and MAC options ---------------------------------------
#define NDIS_PACKET_TYPE_DIRECTED 0x00000001u
// Filter bits are combined into one u32 and set through OID_GEN_CURRENT_PACKET_FILTER: directed
// plus broadcast is 0x01 | 0x08 = 0x09. A filter of 0 asks for no packets.
#define NDIS_PACKET_TYPE_MULTICAST 0x00000002u
#define NDIS_PACKET_TYPE_ALL_MULTICAST 0x00000004u
#define NDIS_PACKET_TYPE_BROADCAST 0x00000008u
#define NDIS_PACKET_TYPE_SOURCE_ROUTING 0x00000010u
#define NDIS_PACKET_TYPE_PROMISCUOUS 0x00000020u

// A bit mask too, but reported by the miniport as the answer to OID_GEN_MAC_OPTIONS.
#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA 0x00000001u
#define NDIS_MAC_OPTION_RECEIVE_SERIALIZED 0x00000002u
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND 0x00000004u
#define NDIS_MAC_OPTION_NO_LOOPBACK 0x00000008u

// ---- Object identifiers ---------------------------------------------------
#define OID_GEN_SUPPORTED_LIST 0x00010101u
// The top byte gives the family: 0x00 general, 0x01 802.3, 0xFD power management. In the first
// two, the next byte separates operational values (01) from statistics (02).
#define OID_GEN_HARDWARE_STATUS 0x00010102u
#define OID_GEN_MEDIA_SUPPORTED 0x00010103u
#define OID_GEN_MEDIA_IN_USE 0x00010104u
#define OID_GEN_MAXIMUM_LOOKAHEAD 0x00010105u
#define OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106u
#define OID_GEN_LINK_SPEED 0x00010107u
#define OID_GEN_TRANSMIT_BUFFER_SPACE 0x00010108u
#define OID_GEN_RECEIVE_BUFFER_SPACE 0x00010109u
#define OID_GEN_TRANSMIT_BLOCK_SIZE 0x0001010Au
#define OID_GEN_RECEIVE_BLOCK_SIZE 0x0001010Bu
#define OID_GEN_VENDOR_ID 0x0001010Cu
#define OID_GEN_VENDOR_DESCRIPTION 0x0001010Du
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010Eu
#define OID_GEN_CURRENT_LOOKAHEAD 0x0001010Fu
#define OID_GEN_DRIVER_VERSION 0x00010110u
#define OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111u
#define OID_GEN_PROTOCOL_OPTIONS 0x00010112u
#define OID_GEN_MAC_OPTIONS 0x00010113u
#define OID_GEN_MEDIA_CONNECT_STATUS 0x00010114u
#define OID_GEN_MAXIMUM_SEND_PACKETS 0x00010115u
#define OID_GEN_VENDOR_DRIVER_VERSION 0x00010116u
#define OID_GEN_XMIT_OK 0x00020101u
#define OID_GEN_RCV_OK 0x00020102u
#define OID_GEN_XMIT_ERROR 0x00020103u
#define OID_GEN_RCV_ERROR 0x00020104u
#define OID_GEN_RCV_NO_BUFFER 0x00020105u
// This identifier does not follow on from 0x00020105: its third byte is 02, the group of optional
// statistics. A range check over the receive counters above would miss it.
#define OID_GEN_RCV_CRC_ERROR 0x0002020Du
#define OID_802_3_PERMANENT_ADDRESS 0x01010101u
#define OID_802_3_CURRENT_ADDRESS 0x01010102u
#define OID_802_3_MULTICAST_LIST 0x01010103u
#define OID_802_3_MAXIMUM_LIST_SIZE 0x01010104u
#define OID_802_3_RCV_ERROR_ALIGNMENT 0x01020101u
#define OID_802_3_XMIT_ONE_COLLISION 0x01020102u
#define OID_802_3_XMIT_MORE_COLLISIONS 0x01020103u
#define OID_PNP_CAPABILITIES 0xFD010100u
#define OID_PNP_SET_POWER 0xFD010101u
#define OID_PNP_QUERY_POWER 0xFD010102u
#define OID_PNP_ADD_WAKE_UP_PATTERN 0xFD010103u
#define OID_PNP_REMOVE_WAKE_UP_PATTERN 0xFD010104u
// 0xFD010105 has no name here, so the power identifiers are not a run without gaps.
#define OID_PNP_ENABLE_WAKE_UP 0xFD010106u

#define NdisHardwareStatusReady 0

// ---- Strings and physical addresses ---------------------------------------
struct NDIS_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    // Read at most Length / 2 characters from here, since a terminator is not promised.
    // NDIS_STRING_CONST("Name") gives Length 8 and MaximumLength 10, the extra 2 bytes being the
    // terminator. The constant form casts const away from a literal, so its text must not be
    // written to.
    PWSTR Buffer;
};
typedef NDIS_STRING* PNDIS_STRING;
// A constant string: NDIS_STRING k = NDIS_STRING_CONST("Name");
#define NDIS_STRING_CONST(x) \
    { sizeof(u"" x) - sizeof(WCHAR), sizeof(u"" x), const_cast<PWSTR>(u"" x) }
// No length is passed, so the source must be zero-terminated; both sizes in the result are 16-bit
// byte counts, which limits how long the text can be.
VOID NdisInitUnicodeString(PNDIS_STRING destination, LPCWSTR source);

// The halves overlay QuadPart, low half first as on a little-endian machine: LowPart 0x1000 with
// HighPart 1 reads as 0x100001000.
union NDIS_PHYSICAL_ADDRESS {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
};
typedef NDIS_PHYSICAL_ADDRESS* PNDIS_PHYSICAL_ADDRESS;
// Writes both halves, so no part of QuadPart is left undefined. Low 0xFFFFFFFF with high -1 gives
// QuadPart -1, all bits set, the usual way to accept any physical address.
inline NDIS_PHYSICAL_ADDRESS NdisPhysicalAddressConst(DWORD low, LONG high) {
    NDIS_PHYSICAL_ADDRESS a;
    a.LowPart = low;
    a.HighPart = high;
    return a;
}
// Expands to a function call, so it works as an argument or an initializer but not where a
// constant expression is required.
#define NDIS_PHYSICAL_ADDRESS_CONST(low, high) NdisPhysicalAddressConst((low), (high))

// ---- Memory -----------------------------------------------------------------
// Blocks come from the system heap (LocalAlloc), so they can be refused.
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtualAddress, UINT length, ULONG tag);
NDIS_STATUS NdisAllocateMemory(PVOID* virtualAddress, UINT length, UINT memoryFlags,
                               NDIS_PHYSICAL_ADDRESS highestAcceptableAddress);
// Give the same length and flags that the block was allocated with; the caller has to keep them.
VOID NdisFreeMemory(PVOID virtualAddress, UINT length, UINT memoryFlags);
VOID NdisZeroMemory(PVOID destination, ULONG length);
VOID NdisMoveMemory(PVOID destination, const VOID* source, ULONG length);
// The length comes before the fill byte, the reverse of memset. Swapping them still compiles,
// because both are integers.
VOID NdisFillMemory(PVOID destination, ULONG length, UCHAR fill);

// ---- Spin locks -------------------------------------------------------------
struct NDIS_SPIN_LOCK {
    // The lock's state lives behind this pointer, so NdisAllocateSpinLock must run before the
    // first acquire and NdisFreeSpinLock only after the last release.
    PVOID Lock;  // the wrapper's lock record
    ULONG OldIrql;
};
typedef NDIS_SPIN_LOCK* PNDIS_SPIN_LOCK;
VOID NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock);
VOID NdisFreeSpinLock(PNDIS_SPIN_LOCK lock);
VOID NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock);
VOID NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock);
// For callers already running at dispatch level, as in a deferred handler. Pair it with
// NdisDprReleaseSpinLock, because the plain release restores a level that this form does not save.
VOID NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock);
VOID NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock);

// ---- Buffers and packets ---------------------------------------------------
struct NDIS_BUFFER {
    NDIS_BUFFER* Next;
    PVOID VirtualAddress;
    UINT ByteCount;
    // Stays fixed while ByteCount changes. A 1514-byte receive buffer can be cut to 60 for a short
    // frame and later set back to 1514, which would be impossible to check from ByteCount alone.
    UINT Capacity;  // the byte count it was allocated with
    NDIS_HANDLE Pool;
};
typedef NDIS_BUFFER* PNDIS_BUFFER;

// Head and Tail are the ends of the buffer chain; Tail allows appending without a walk. The counts
// are cached and hold only while ValidCounts is set, so get them through NdisQueryPacket rather
// than from the fields.
struct NDIS_PACKET_PRIVATE {
    UINT PhysicalCount;
    UINT TotalLength;
    PNDIS_BUFFER Head;
    PNDIS_BUFFER Tail;
    NDIS_HANDLE Pool;
    UINT Count;
    ULONG Flags;
    BOOLEAN ValidCounts;
};

struct NDIS_PACKET_OOB_DATA {
    ULONGLONG TimeToSend;
    ULONGLONG TimeSent;
    UINT HeaderSize;
    UINT SizeMediaSpecificInfo;
    PVOID MediaSpecificInformation;
    // On receive, the miniport sets this before indicating the packet, and it decides who owns the
    // packet when the call returns.
    NDIS_STATUS Status;
};
typedef NDIS_PACKET_OOB_DATA* PNDIS_PACKET_OOB_DATA;

struct NDIS_PACKET {
    NDIS_PACKET_PRIVATE Private;
    // Scratch space for the miniport while it holds the packet, often a queue link. It is two
    // pointers wide: 8 bytes on a 32-bit build, 16 on a 64-bit one.
    UCHAR MiniportReserved[2 * sizeof(PVOID)];
    UCHAR WrapperReserved[2 * sizeof(PVOID)];
    NDIS_PACKET_OOB_DATA OobData;
    // One pointer is only the declared size: the pool's protocolReservedLength can make the space
    // longer. sizeof(NDIS_PACKET) is therefore not the full size of a pool packet, and a structure
    // copy can lose the tail.
    UCHAR ProtocolReserved[sizeof(PVOID)];  // the pool's protocol-reserved space starts here
};
typedef NDIS_PACKET* PNDIS_PACKET;
typedef PNDIS_PACKET* PPNDIS_PACKET;

#define NDIS_OOB_DATA_FROM_PACKET(packet) (&(packet)->OobData)
#define NDIS_GET_PACKET_STATUS(packet) ((packet)->OobData.Status)
#define NDIS_SET_PACKET_STATUS(packet, status) ((packet)->OobData.Status = (status))
#define NDIS_GET_PACKET_HEADER_SIZE(packet) ((packet)->OobData.HeaderSize)
#define NDIS_SET_PACKET_HEADER_SIZE(packet, size) ((packet)->OobData.HeaderSize = (size))

VOID NdisAllocatePacketPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT numberOfDescriptors,
                            UINT protocolReservedLength);
VOID NdisFreePacketPool(NDIS_HANDLE poolHandle);
// The number of packets still allocated from the pool. It should reach 0 before
// NdisFreePacketPool, since packets held by a protocol still point into the pool.
UINT NdisPacketPoolUsage(NDIS_HANDLE poolHandle);
VOID NdisAllocatePacket(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle);
VOID NdisFreePacket(PNDIS_PACKET packet);
// Detaches the buffer chain without freeing it, so take the buffers off first or keep a pointer to
// them; otherwise their descriptors are lost to the pool.
VOID NdisReinitializePacket(PNDIS_PACKET packet);

VOID NdisAllocateBufferPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT numberOfDescriptors);
VOID NdisFreeBufferPool(NDIS_HANDLE poolHandle);
// The descriptor only refers to memory that the caller provides. NdisFreeBuffer gives back the
// descriptor, and the memory must outlive it and be freed separately.
VOID NdisAllocateBuffer(PNDIS_STATUS status, PNDIS_BUFFER* buffer, NDIS_HANDLE poolHandle, PVOID virtualAddress,
                        UINT length);
VOID NdisFreeBuffer(PNDIS_BUFFER buffer);
VOID NdisQueryBuffer(PNDIS_BUFFER buffer, PVOID* virtualAddress, PUINT length);
VOID NdisAdjustBufferLength(PNDIS_BUFFER buffer, UINT length);  // at most the length allocated
VOID NdisGetNextBuffer(PNDIS_BUFFER current, PNDIS_BUFFER* next);

VOID NdisChainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER buffer);
VOID NdisChainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer);
// Call it until it yields a null buffer to empty a packet before freeing it, because freeing the
// packet does not free its buffers.
VOID NdisUnchainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER* buffer);
// Any output may be null.
VOID NdisQueryPacket(PNDIS_PACKET packet, PUINT physicalBufferCount, PUINT bufferCount, PNDIS_BUFFER* firstBuffer,
                     PUINT totalPacketLength);

// ---- Miniport characteristics -------------------------------------------
typedef BOOLEAN (*W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE adapterContext);
typedef VOID (*W_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE adapterContext);
typedef VOID (*W_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE adapterContext);
typedef VOID (*W_HALT_HANDLER)(NDIS_HANDLE adapterContext);
typedef VOID (*W_HANDLE_INTERRUPT_HANDLER)(NDIS_HANDLE adapterContext);
// The medium is chosen by array position, not by enum value: if mediumArray holds {NdisMediumWan,
// NdisMedium802_3}, an Ethernet miniport stores 1, though NdisMedium802_3 itself is 0. The
// configuration context is meant for NdisOpenConfiguration during this call.
typedef NDIS_STATUS (*W_INITIALIZE_HANDLER)(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex,
                                            PNDIS_MEDIUM mediumArray, UINT mediumArraySize,
                                            NDIS_HANDLE miniportAdapterHandle,
                                            NDIS_HANDLE wrapperConfigurationContext);
typedef VOID (*W_ISR_HANDLER)(PBOOLEAN interruptRecognized, PBOOLEAN queueHandleInterrupt,
                              NDIS_HANDLE adapterContext);
// When the buffer is too small, the handler reports the size in bytesNeeded so that the caller can
// retry: a station address asked for with a 4-byte buffer needs 6. After NDIS_STATUS_PENDING the
// buffer and both counters must stay usable until NdisMQueryInformationComplete.
typedef NDIS_STATUS (*W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE adapterContext, NDIS_OID oid, PVOID buffer,
                                                   ULONG bufferLength, PULONG bytesWritten, PULONG bytesNeeded);
typedef NDIS_STATUS (*W_RECONFIGURE_HANDLER)(PNDIS_STATUS openErrorStatus, NDIS_HANDLE adapterContext,
                                             NDIS_HANDLE wrapperConfigurationContext);
typedef NDIS_STATUS (*W_RESET_HANDLER)(PBOOLEAN addressingReset, NDIS_HANDLE adapterContext);
// NDIS_STATUS_PENDING keeps the packet with the miniport until NdisMSendComplete; any other status
// ends the send at once, and the packet must not be touched or completed again.
typedef NDIS_STATUS (*W_SEND_HANDLER)(NDIS_HANDLE adapterContext, PNDIS_PACKET packet, UINT flags);
typedef NDIS_STATUS (*W_SET_INFORMATION_HANDLER)(NDIS_HANDLE adapterContext, NDIS_OID oid, PVOID buffer,
                                                 ULONG bufferLength, PULONG bytesRead, PULONG bytesNeeded);
typedef NDIS_STATUS (*W_TRANSFER_DATA_HANDLER)(PNDIS_PACKET packet, PUINT bytesTransferred,
                                               NDIS_HANDLE adapterContext, NDIS_HANDLE receiveContext,
                                               UINT byteOffset, UINT bytesToTransfer);
typedef VOID (*W_RETURN_PACKET_HANDLER)(NDIS_HANDLE adapterContext, PNDIS_PACKET packet);
// With no return value, the outcome is reported packet by packet, not for the array as a whole.
typedef VOID (*W_SEND_PACKETS_HANDLER)(NDIS_HANDLE adapterContext, PPNDIS_PACKET packets, UINT count);
typedef VOID (*W_ALLOCATE_COMPLETE_HANDLER)(NDIS_HANDLE adapterContext, PVOID virtualAddress,
                                            PNDIS_PHYSICAL_ADDRESS physicalAddress, ULONG length, PVOID context);
typedef VOID (*W_CO_HANDLER)();  // connection-oriented entries: not served

// The 4.0 record (72 bytes on the device).
struct NDIS40_MINIPORT_CHARACTERISTICS {
    // Must agree with the length given to NdisMRegisterMiniport: 4 with the shorter record, 5 with
    // the longer.
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    USHORT Filler;
    UINT Reserved;
    W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
    W_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
    W_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
    W_HALT_HANDLER HaltHandler;
    W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
    W_INITIALIZE_HANDLER InitializeHandler;
    W_ISR_HANDLER ISRHandler;
    W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
    W_RECONFIGURE_HANDLER ReconfigureHandler;
    W_RESET_HANDLER ResetHandler;
    W_SEND_HANDLER SendHandler;
    W_SET_INFORMATION_HANDLER SetInformationHandler;
    W_TRANSFER_DATA_HANDLER TransferDataHandler;
    W_RETURN_PACKET_HANDLER ReturnPacketHandler;
    W_SEND_PACKETS_HANDLER SendPacketsHandler;
    W_ALLOCATE_COMPLETE_HANDLER AllocateCompleteHandler;
};
// The 5.0 record (96 bytes on the device): the 4.0 one and the
// connection-oriented entries.
struct NDIS50_MINIPORT_CHARACTERISTICS : NDIS40_MINIPORT_CHARACTERISTICS {
    // These six pointers add 24 bytes on the device, 72 + 24 = 96. They lie beyond the end of a
    // 4.0 record and must not be read when only that one was registered.
    W_CO_HANDLER CoCreateVcHandler;
    W_CO_HANDLER CoDeleteVcHandler;
    W_CO_HANDLER CoActivateVcHandler;
    W_CO_HANDLER CoDeactivateVcHandler;
    W_CO_HANDLER CoSendPacketsHandler;
    W_CO_HANDLER CoRequestHandler;
};
// The unversioned name is the 5.0 record, so a 4.0 record needs a pointer cast for
// NdisMRegisterMiniport, and its own size as the length.
typedef NDIS50_MINIPORT_CHARACTERISTICS NDIS_MINIPORT_CHARACTERISTICS;
typedef NDIS40_MINIPORT_CHARACTERISTICS* PNDIS40_MINIPORT_CHARACTERISTICS;
typedef NDIS_MINIPORT_CHARACTERISTICS* PNDIS_MINIPORT_CHARACTERISTICS;
#if UINTPTR_MAX == 0xFFFFFFFFu
// Two version bytes, a 2-byte filler and a 4-byte reserved field make 8, and sixteen 4-byte
// pointers add 64. With 8-byte pointers the totals differ, hence the condition.
static_assert(sizeof(NDIS40_MINIPORT_CHARACTERISTICS) == 72);
static_assert(sizeof(NDIS50_MINIPORT_CHARACTERISTICS) == 96);
#endif

// ---- The wrapper and the miniport -----------------------------------------
// DriverEntry's arguments are the wrapper's driver object and registry path.
typedef NDIS_STATUS (*PNDIS_DRIVER_ENTRY)(PVOID driverObject, PVOID registryPath);

VOID NdisMInitializeWrapper(PNDIS_HANDLE wrapperHandle, PVOID systemSpecific1, PVOID systemSpecific2,
                            PVOID systemSpecific3);
// Undoes NdisMInitializeWrapper when DriverEntry cannot register its miniport.
VOID NdisTerminateWrapper(NDIS_HANDLE wrapperHandle, PVOID systemSpecific);
// The length is sizeof the 5.0 or the 4.0 record, matching MajorNdisVersion.
NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE wrapperHandle, PNDIS_MINIPORT_CHARACTERISTICS characteristics,
                                  UINT characteristicsLength);
// A check-for-hang time of 0 is the default, 2 seconds.
VOID NdisMSetAttributesEx(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE miniportAdapterContext,
                          UINT checkForHangTimeInSeconds, ULONG attributeFlags, NDIS_INTERFACE_TYPE adapterType);
// The short form, without a hang time or flags, so it cannot ask for deserialized operation.
// Either form belongs in Initialize, before anything that can lead to a handler needing the
// context.
VOID NdisMSetAttributes(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE miniportAdapterContext, BOOLEAN busMaster,
                        NDIS_INTERFACE_TYPE adapterType);

// Received packets. A packet whose status is NDIS_STATUS_RESOURCES is copied
// before the call returns and stays the miniport's; any other is held by the
// protocol until it comes back through the ReturnPacket handler.
VOID NdisMIndicateReceivePacket(NDIS_HANDLE miniportAdapterHandle, PPNDIS_PACKET packets, UINT count);
// Hands the packet back to its sender, which may reuse it at once; read whatever is needed from it
// beforehand.
VOID NdisMSendComplete(NDIS_HANDLE miniportAdapterHandle, PNDIS_PACKET packet, NDIS_STATUS status);
VOID NdisMSendResourcesAvailable(NDIS_HANDLE miniportAdapterHandle);
VOID NdisMIndicateStatus(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS generalStatus, PVOID statusBuffer,
                         UINT statusBufferSize);
// Closes a round of one or more NdisMIndicateStatus calls, letting protocols act on them together.
VOID NdisMIndicateStatusComplete(NDIS_HANDLE miniportAdapterHandle);
// A query or set the handler answered with NDIS_STATUS_PENDING ends here.
VOID NdisMQueryInformationComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status);
// Neither completion names the request it ends, so only one query or set can be pending per
// adapter.
VOID NdisMSetInformationComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status);

// ---- Configuration ----------------------------------------------------------
// The adapter's "Comm\<instance>\Parms" key.
enum NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4,
};
// ParameterType tells which union member holds the value: IntegerData for both integer types,
// StringData for text. The string "10" reads as 10 when asked for as an integer and as 16 when
// asked for as hexadecimal.
struct NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
    } ParameterData;
};
typedef NDIS_CONFIGURATION_PARAMETER* PNDIS_CONFIGURATION_PARAMETER;

// Check the status before using the handle, and close each opened configuration once.
VOID NdisOpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE configurationHandle,
                           NDIS_HANDLE wrapperConfigurationContext);
// The parameter lives until the configuration is closed. A REG_DWORD reads as
// an integer; a string is parsed as decimal (integer) or hexadecimal (hex).
VOID NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* parameter,
                           NDIS_HANDLE configurationHandle, PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type);
// "NetworkAddress": 12 hexadecimal digits, with or without '-' or ':'
// between the octets; 6 octets, valid until the configuration is closed.
VOID NdisReadNetworkAddress(PNDIS_STATUS status, PVOID* networkAddress, PUINT networkAddressLength,
                            NDIS_HANDLE configurationHandle);
// Ends the life of the parameters and the network address read through this handle, so copy
// strings and the 6 octets out first; integers too, if only the parameter pointer was kept.
VOID NdisCloseConfiguration(NDIS_HANDLE configurationHandle);

// ---- Adapters by name -------------------------------------------------------
// Registers adapter `instanceName` of miniport `miniportName`: the miniport's
// "ImagePath" under "Comm\<miniportName>" names its library, whose
// DriverEntry runs once per load; its Initialize runs for the instance.
// The status is that of the Initialize (or why it could not be called).
VOID NdisRegisterAdapter(PNDIS_STATUS status, LPCWSTR miniportName, LPCWSTR instanceName);
// Halts the instance and forgets it.
VOID NdisDeregisterAdapter(PNDIS_STATUS status, LPCWSTR instanceName);
