// The interrupt path: masking all chip interrupts, and the handler that
// drains link changes, overruns, transmit completions and received frames.
#include "pcnic.h"

namespace lanbox {
using namespace regs;
namespace {

// Services the chip's interrupts under the driver-wide lock. PcNicHandleInterrupt saves the
// selected bank, works in the packet bank until no serviced status bit is left, then writes
// receive control and the interrupt mask back from the adapter's shadows and restores the bank.
// LinkChange and TransmitDone switch banks but return with the packet bank selected, which the
// loop depends on. ReceiveOne moves packets from the free list to the receive list and sets the
// event that announces them.
constexpr ULONG kMmuReads = 10000;

// freeEvent is manual-reset, so it is cleared when the last packet goes; left set, it would
// announce an empty list. The caller holds the driver lock.
PNDIS_PACKET TakeFree(PcNicAdapter* a) {
    PNDIS_PACKET p = a->freeList;
    if (p == nullptr) return nullptr;
    a->freeList = NextOf(p);
    if (a->freeList == nullptr) ResetEvent(a->freeEvent);
    return p;
}

void PutFree(PcNicAdapter* a, PNDIS_PACKET p) {
    NextOf(p) = a->freeList;
    a->freeList = p;
    SetEvent(a->freeEvent);
}

void LinkChange(PcNicAdapter* a) {
    SelectBank(kBankTxRx);
    const bool up = (ReadReg(kEphStatus) & kEphLinkUp) != 0;
    a->linkUp = up ? 1 : 0;
    NdisMIndicateStatus(a->miniportHandle, up ? NDIS_STATUS_MEDIA_CONNECT : NDIS_STATUS_MEDIA_DISCONNECT, nullptr, 0);
    NdisMIndicateStatusComplete(a->miniportHandle);
    SelectBank(kBankSetup);
    const USHORT control = ReadReg(kControl);
    WriteReg(kControl, USHORT(control & ~kControlEphEnable));
    // This event gets no write to the interrupt register; without the off-and-on toggle the
    // handler's loop would keep finding kIntEph set.
    WriteReg(kControl, USHORT(control | kControlEphEnable));
    SelectBank(kBankPacket);
}

void TransmitDone(PcNicAdapter* a) {
    // The finished packet's number must be in the register first: both the status read at offset 0
    // and the release below act on the packet named there.
    WriteReg(kPacketNumber, USHORT(ReadReg(kFifoPorts) & kFifoPacketMask));
    WriteReg(kPointer, kPointerRead);
    if ((ReadReg(kData) & kTxStatusOk) == 0) a->transmitErrors++;
    WriteReg(kMmuCommand, kMmuReleasePacket);
    PcNicWaitMmu(kMmuReads);
    WriteReg(kInterrupt, kIntTransmit);  // all masked while the handler runs
    SelectBank(kBankTxRx);
    WriteReg(kTransmitControl, USHORT(ReadReg(kTransmitControl) | kTcrEnable));
    SelectBank(kBankPacket);
}

// One received frame: into a free packet and onto the receive list, or
// dropped; either way released in the chip.
void ReceiveOne(PcNicAdapter* a) {
    // The pointer advances with each data read, so status, byte count, data and control word must
    // be read in exactly this order.
    WriteReg(kPointer, kPointerReceiveRead);
    const USHORT status = ReadReg(kData);
    if (status & kRxErrors) {
        if (status & kRxAlignmentError) a->alignmentErrors++;
        if (status & kRxBadCrc) a->receiveErrors++;
    } else {
        // A byte count that leaves no Ethernet header, or more than the
        // buffer holds, is not a frame: dropped, never read past its end.
        const int length = int(ReadReg(kData) & kByteCountMask) - int(kFrameOverhead);
        // A byte count of 70 gives length 64. Null means a bad length or an empty free list;
        // either way the frame is dropped without being counted.
        PNDIS_PACKET p = length >= int(kHeaderBytes) && length <= int(kBufferBytes) ? TakeFree(a) : nullptr;
        if (p != nullptr) {
            PNDIS_BUFFER buffer = nullptr;
            NdisQueryPacket(p, nullptr, nullptr, &buffer, nullptr);
            PVOID va = nullptr;
            UINT capacity = 0;
            NdisQueryBuffer(buffer, &va, &capacity);
            auto* data = static_cast<PUCHAR>(va);
            USHORT words[kBufferBytes / 2];
            const int count = length / 2;
            ReadRegWords(kData, words, ULONG(count));
            for (int i = 0; i < count; i++) {
                data[2 * i] = UCHAR(words[i]);
                data[2 * i + 1] = UCHAR(words[i] >> 8);
            }
            const USHORT control = ReadReg(kData);
            // By FrameBytes a 65-byte frame also counts 70: 64 bytes come as 32 words, and the
            // control word's low byte becomes data[64], making stored 65.
            UINT stored = UINT(length & ~1);
            bool fits = true;
            if (control & kControlWordOdd) {
                if (stored < kBufferBytes) data[stored++] = UCHAR(control);
                else fits = false;
            }
            if (fits) {
                NdisAdjustBufferLength(buffer, stored);
                // The packet's cached totals predate the new buffer length; clearing the flag
                // makes NDIS count again.
                p->Private.ValidCounts = FALSE;
                NDIS_SET_PACKET_STATUS(p, NDIS_STATUS_SUCCESS);
                // The link still points into the free list and must be cut before the packet
                // becomes the tail.
                NextOf(p) = nullptr;
                if (a->rxTail != nullptr) NextOf(a->rxTail) = p;
                else a->rxHead = p;
                a->rxTail = p;
                SetEvent(a->rxEvent);
                a->framesReceived++;
            } else {
                PutFree(a, p);
            }
        }
    }
    // Reached on every path, since a frame left at the FIFO's head would be met again by the
    // handler's receive loop.
    WriteReg(kMmuCommand, kMmuRemoveRelease);
    PcNicWaitMmu(kMmuReads);
}

}  // namespace

// Leaves maskShadow alone, so the handler can restore the mask, and puts the bank back for code
// that had selected another.
VOID PcNicDisableInterrupt(NDIS_HANDLE) {
    EnterCriticalSection(&Driver().lock);
    const USHORT was = CurrentBank();
    SelectBank(kBankPacket);
    WriteReg(kInterrupt, kIntMaskOff);
    SelectBank(was);
    LeaveCriticalSection(&Driver().lock);
}

VOID PcNicHandleInterrupt(NDIS_HANDLE context) {
    auto* a = static_cast<PcNicAdapter*>(context);
    EnterCriticalSection(&Driver().lock);
    const USHORT was = CurrentBank();
    SelectBank(kBankPacket);
    USHORT status;
    while ((status = USHORT(ReadReg(kInterrupt) & kIntStatusMask)) & kIntServiced) {
        if (status & kIntEph) LinkChange(a);
        if (status & kIntOverrun) {
            a->receiveOverruns++;
            a->overrunPending = TRUE;
            SelectBank(kBankTxRx);
            WriteReg(kReceiveControl, USHORT(a->rcrShadow & ~kRcrReceiveEnable));
            SelectBank(kBankPacket);
            WriteReg(kInterrupt, kIntOverrun);
        }
        while (ReadReg(kInterrupt) & kIntTransmit) TransmitDone(a);
        while (ReadReg(kInterrupt) & kIntReceive) ReceiveOne(a);
    }
    // Allocation is not in kIntServiced, so it does not keep the loop running. It is one-shot: a
    // shadow of 0x3B00 drops to 0x3300, and the mask written below no longer includes it.
    if ((a->maskShadow & kIntMaskAllocation) && (status & kIntAllocation)) {
        a->maskShadow = USHORT(a->maskShadow & ~kIntMaskAllocation);
        SetEvent(a->allocEvent);
    }
    SelectBank(kBankTxRx);
    // Also turns the receiver back on after an overrun, now that the waiting frames have been
    // drained.
    WriteReg(kReceiveControl, a->rcrShadow);
    a->overrunPending = FALSE;
    SelectBank(kBankPacket);
    WriteReg(kInterrupt, a->maskShadow);
    SelectBank(was);
    LeaveCriticalSection(&Driver().lock);
}

}  // namespace lanbox
