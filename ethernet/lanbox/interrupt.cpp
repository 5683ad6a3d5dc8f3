// The interrupt path: masking all chip interrupts, and the handler that
// drains link changes, overruns, transmit completions and received frames.
#include "pcnic.h"

namespace lanbox {
namespace {

constexpr ULONG kEph = 2, kRcr = 4, kTcr = 0, kControl = 12;
constexpr ULONG kMmu = 0, kPnr = 2, kFifo = 4, kPointer = 6, kData = 8, kInterrupt = 12;
constexpr ULONG kMmuReads = 10000;
constexpr USHORT kRxErrors = 0x8000 | 0x2000 | 0x0800 | 0x0400;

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
    SelectBank(0);
    const bool up = (ReadReg(kEph) & 0x4000) != 0;
    a->linkUp = up ? 1 : 0;
    NdisMIndicateStatus(a->miniportHandle, up ? NDIS_STATUS_MEDIA_CONNECT : NDIS_STATUS_MEDIA_DISCONNECT, nullptr, 0);
    NdisMIndicateStatusComplete(a->miniportHandle);
    SelectBank(1);
    const USHORT control = ReadReg(kControl);
    WriteReg(kControl, USHORT(control & ~0x0080));
    WriteReg(kControl, USHORT(control | 0x0080));
    SelectBank(2);
}

void TransmitDone(PcNicAdapter* a) {
    WriteReg(kPnr, USHORT(ReadReg(kFifo) & 0x7F));
    WriteReg(kPointer, 0x2000);
    if ((ReadReg(kData) & 0x0001) == 0) a->transmitErrors++;
    WriteReg(kMmu, 0xA0);
    PcNicWaitMmu(kMmuReads);
    WriteReg(kInterrupt, 0x02);  // all masked while the handler runs
    SelectBank(0);
    WriteReg(kTcr, USHORT(ReadReg(kTcr) | 0x0001));
    SelectBank(2);
}

// One received frame: into a free packet and onto the receive list, or
// dropped; either way released in the chip.
void ReceiveOne(PcNicAdapter* a) {
    WriteReg(kPointer, 0xE000);
    const USHORT status = ReadReg(kData);
    if (status & kRxErrors) {
        if (status & 0x8000) a->alignmentErrors++;
        if (status & 0x2000) a->receiveErrors++;
    } else {
        // A byte count that leaves no Ethernet header, or more than the
        // buffer holds, is not a frame: dropped, never read past its end.
        const int length = int(ReadReg(kData) & 0x7FF) - 6;
        PNDIS_PACKET p = length >= int(kHeaderBytes) && length <= int(kBufferBytes) ? TakeFree(a) : nullptr;
        if (p != nullptr) {
            PNDIS_BUFFER buffer = nullptr;
            NdisQueryPacket(p, nullptr, nullptr, &buffer, nullptr);
            PVOID va = nullptr;
            UINT capacity = 0;
            NdisQueryBuffer(buffer, &va, &capacity);
            auto* data = static_cast<PUCHAR>(va);
            for (int i = 0; i + 1 < length; i += 2) {
                const USHORT w = ReadReg(kData);
                data[i] = UCHAR(w);
                data[i + 1] = UCHAR(w >> 8);
            }
            const USHORT control = ReadReg(kData);
            UINT stored = UINT(length & ~1);
            bool fits = true;
            if (control & 0x2000) {
                if (stored < kBufferBytes) data[stored++] = UCHAR(control);
                else fits = false;
            }
            if (fits) {
                NdisAdjustBufferLength(buffer, stored);
                p->Private.ValidCounts = FALSE;
                NDIS_SET_PACKET_STATUS(p, NDIS_STATUS_SUCCESS);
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
    WriteReg(kMmu, 0x80);
    PcNicWaitMmu(kMmuReads);
}

}  // namespace

VOID PcNicDisableInterrupt(NDIS_HANDLE) {
    EnterCriticalSection(&Driver().lock);
    const USHORT was = CurrentBank();
    SelectBank(2);
    WriteReg(kInterrupt, 0);
    SelectBank(was);
    LeaveCriticalSection(&Driver().lock);
}

VOID PcNicHandleInterrupt(NDIS_HANDLE context) {
    auto* a = static_cast<PcNicAdapter*>(context);
    EnterCriticalSection(&Driver().lock);
    const USHORT was = CurrentBank();
    SelectBank(2);
    USHORT status;
    while ((status = USHORT(ReadReg(kInterrupt) & 0xFF)) & (0x01 | 0x02 | 0x10 | 0x20)) {
        if (status & 0x20) LinkChange(a);
        if (status & 0x10) {
            a->receiveOverruns++;
            a->overrunPending = TRUE;
            SelectBank(0);
            WriteReg(kRcr, USHORT(a->rcrShadow & ~0x0100));
            SelectBank(2);
            WriteReg(kInterrupt, USHORT(0x10));
        }
        while (ReadReg(kInterrupt) & 0x02) TransmitDone(a);
        while (ReadReg(kInterrupt) & 0x01) ReceiveOne(a);
    }
    if ((a->maskShadow & 0x0800) && (status & 0x08)) {
        a->maskShadow = USHORT(a->maskShadow & ~0x0800);
        SetEvent(a->allocEvent);
    }
    SelectBank(0);
    WriteReg(kRcr, a->rcrShadow);
    a->overrunPending = FALSE;
    SelectBank(2);
    WriteReg(kInterrupt, a->maskShadow);
    SelectBank(was);
    LeaveCriticalSection(&Driver().lock);
}

}  // namespace lanbox
