// Inside LANBOX: the adapter block, the driver-wide record and the chip
// level's operations.
#pragma once

#include <ndis.h>
#include <ndis_hardware.h>
#include <windows.h>

#include "lanbox_regs.h"

namespace lanbox {

constexpr UINT kPackets = 60;
constexpr UINT kBufferBytes = 1536;
constexpr UINT kMaxMulticast = 8;
constexpr UINT kMaxFrame = 1514;
constexpr UINT kHeaderBytes = 14;
constexpr DWORD kDefaultRegBase = 0xAB800300u;

struct PcNicAdapter {
    NDIS_HANDLE miniportHandle;
    NDIS_MINIPORT_INTERRUPT interrupt;
    PcNicAdapter* next;
    ULONG ioBase;
    UCHAR interruptNumber;
    ULONG maxMulticast;
    UCHAR busType;
    ULONG cardType;
    PNDIS_PACKET packets[kPackets];
    PNDIS_BUFFER buffers[kPackets];
    NDIS_HANDLE bufferPool;
    PVOID portMapping;
    UCHAR currentAddress[6];
    UCHAR permanentAddress[6];
    ULONG packetFilter;
    BOOLEAN shutDown;
    ULONG framesSent, framesReceived, transmitErrors, oneCollision, moreCollisions, alignmentErrors,
        receiveErrors, receiveOverruns;
    UCHAR linkUp;
    USHORT rcrShadow;
    USHORT maskShadow;
    UCHAR multicast[kMaxMulticast][6];
    ULONG multicastCount;
    HANDLE txThread, rxThread;
    PNDIS_PACKET freeList;
    HANDLE freeEvent;
    PNDIS_PACKET txHead, txTail;
    HANDLE txEvent;
    PNDIS_PACKET rxHead, rxTail;
    HANDLE rxEvent;
    HANDLE allocEvent;
    // Kept besides the fields above: the packet pool, the buffers' memory,
    // the threads' stop flag and whether the interrupt and ports are held.
    NDIS_HANDLE packetPool;
    PUCHAR memory[kPackets];
    volatile LONG stop;
    BOOLEAN interruptHeld;
    BOOLEAN shutdownHeld;
    BOOLEAN overrunPending;  // an overrun switched the receiver off; the interrupt turns it on again
};

struct PcNicDriver {
    NDIS_HANDLE wrapper;
    PcNicAdapter* adapters;
    CRITICAL_SECTION lock;
    BOOL lockMade;
    DWORD regBase;
    USHORT overrideWords[3];
    volatile USHORT* registers;  // the register window, mapped once
    PVOID registerReservation;
    volatile UCHAR* attribute;   // the PC card's attribute window
    PVOID attributeReservation;
    ULONG configBase;
    USHORT manufacturer;
    USHORT revision;
};
PcNicDriver& Driver();

// The packet list link, in the packet's miniport-reserved space.
inline PNDIS_PACKET& NextOf(PNDIS_PACKET p) { return *reinterpret_cast<PNDIS_PACKET*>(p->MiniportReserved); }

// ---- chip level ---------------------------------------------------------------
// Register access with the bank selected first.
void SelectBank(USHORT bank);
USHORT CurrentBank();
USHORT ReadReg(ULONG offset);
void ReadRegWords(ULONG offset, PUSHORT words, ULONG count);  // `count` reads of one register
void WriteReg(ULONG offset, USHORT value);

int PcNicDetectChip(PcNicAdapter* a);
int PcNicReadMac(PcNicAdapter* a);
int PcNicInitChip(PcNicAdapter* a);
void PcNicEnable(PcNicAdapter* a);
void PcNicReceiverOff();
int PcNicReceiverStopped();
int PcNicReinitialise(PcNicAdapter* a);
int PcNicChipReset(PcNicAdapter* a);
void PcNicComputeMulticast(const PcNicAdapter* a, UCHAR table[regs::kMulticastBytes]);
void PcNicWriteMulticast(PcNicAdapter* a);     // under interrupt synchronisation
void PcNicWriteAllMulticast(PcNicAdapter* a);  // under interrupt synchronisation
void PcNicWriteRcr(PcNicAdapter* a);           // under interrupt synchronisation
void PcNicBankCycle();
void PcNicCopyToChip(PcNicAdapter* a, PNDIS_PACKET packet, UINT total);
void PcNicBusyDelay(ULONG count);
// The CIS walk over an attribute window of `size` bytes: the configuration
// base and the manufacturer code; FALSE when it leaves the window.
BOOL PcNicWalkCis(volatile const UCHAR* attribute, ULONG size, ULONG* configBase, USHORT* manufacturer);
ULONG PcNicCrc(const UCHAR* bytes, UINT length);

// Waits while the MMU is busy, at most `reads` reads; TRUE when it finished.
BOOL PcNicWaitMmu(ULONG reads);

// ---- miniport ---------------------------------------------------------------------
NDIS_STATUS PcNicInitialize(PNDIS_STATUS openError, PUINT selected, PNDIS_MEDIUM media, UINT mediaCount,
                            NDIS_HANDLE handle, NDIS_HANDLE configContext);
VOID PcNicHalt(NDIS_HANDLE context);
VOID PcNicShutdown(PVOID context);
NDIS_STATUS PcNicReset(PBOOLEAN addressingReset, NDIS_HANDLE context);
VOID PcNicDisableInterrupt(NDIS_HANDLE context);
VOID PcNicHandleInterrupt(NDIS_HANDLE context);
VOID PcNicReturnPacket(NDIS_HANDLE context, PNDIS_PACKET packet);
VOID PcNicSendPackets(NDIS_HANDLE context, PPNDIS_PACKET packets, UINT count);
NDIS_STATUS PcNicQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                                  PULONG needed);
NDIS_STATUS PcNicSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                                PULONG needed);
DWORD PcNicRxThread(LPVOID param);
DWORD PcNicTxThread(LPVOID param);
NDIS_STATUS PcNicRegisterAdapter(PcNicAdapter* a, BOOL errorFlag, NDIS_ERROR_CODE errorCode);

// Both threads stopped and joined; queued packets completed with failure.
void PcNicStopThreads(PcNicAdapter* a);

}  // namespace lanbox
