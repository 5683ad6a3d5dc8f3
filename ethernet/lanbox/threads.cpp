// The receive thread that indicates packets in batches, the transmit thread
// that copies queued packets into chip memory, and the packet lists they
// share with NDIS's calls.
#include "pcnic.h"

namespace lanbox {
using namespace regs;
namespace {

void PutFree(PcNicAdapter* a, PNDIS_PACKET p) {
    PNDIS_BUFFER buffer = nullptr;
    NdisQueryPacket(p, nullptr, nullptr, &buffer, nullptr);
    if (buffer != nullptr) NdisAdjustBufferLength(buffer, kBufferBytes);
    p->Private.ValidCounts = FALSE;
    NextOf(p) = a->freeList;
    a->freeList = p;
    SetEvent(a->freeEvent);
}

bool Stopping(PcNicAdapter* a) { return a->stop != 0; }

// The first queued packet, or null.
PNDIS_PACKET TakeQueued(PcNicAdapter* a) {
    PNDIS_PACKET p = a->txHead;
    if (p == nullptr) {
        ResetEvent(a->txEvent);
        return nullptr;
    }
    a->txHead = NextOf(p);
    if (a->txHead == nullptr) {
        a->txTail = nullptr;
        ResetEvent(a->txEvent);
    }
    return p;
}

}  // namespace

VOID PcNicReturnPacket(NDIS_HANDLE context, PNDIS_PACKET packet) {
    auto* a = static_cast<PcNicAdapter*>(context);
    EnterCriticalSection(&Driver().lock);
    PutFree(a, packet);
    LeaveCriticalSection(&Driver().lock);
}

VOID PcNicSendPackets(NDIS_HANDLE context, PPNDIS_PACKET packets, UINT count) {
    auto* a = static_cast<PcNicAdapter*>(context);
    EnterCriticalSection(&Driver().lock);
    for (UINT i = 0; i < count; i++) {
        NextOf(packets[i]) = nullptr;
        if (a->txTail != nullptr) NextOf(a->txTail) = packets[i];
        else a->txHead = packets[i];
        a->txTail = packets[i];
    }
    if (count != 0) SetEvent(a->txEvent);
    LeaveCriticalSection(&Driver().lock);
}

DWORD PcNicRxThread(LPVOID param) {
    auto* a = static_cast<PcNicAdapter*>(param);
    PNDIS_PACKET batch[kPackets];
    for (;;) {
        // Checked before the wait too: the list drained under the lock
        // resets the event, and may reset the one the halt set.
        if (Stopping(a) || WaitForSingleObject(a->rxEvent, INFINITE) != WAIT_OBJECT_0 || Stopping(a)) return 0;
        EnterCriticalSection(&Driver().lock);
        UINT n = 0;
        while (a->rxHead != nullptr && n < kPackets) {
            batch[n++] = a->rxHead;
            a->rxHead = NextOf(a->rxHead);
        }
        if (a->rxHead == nullptr) {
            a->rxTail = nullptr;
            ResetEvent(a->rxEvent);
        }
        const bool resources = a->freeList == nullptr;
        if (resources)
            for (UINT i = 0; i < n; i++) NDIS_SET_PACKET_STATUS(batch[i], NDIS_STATUS_RESOURCES);
        LeaveCriticalSection(&Driver().lock);
        if (n == 0) continue;
        NdisMIndicateReceivePacket(a->miniportHandle, batch, n);
        if (resources) {
            EnterCriticalSection(&Driver().lock);
            for (UINT i = 0; i < n; i++) PutFree(a, batch[i]);
            LeaveCriticalSection(&Driver().lock);
        }
    }
}

DWORD PcNicTxThread(LPVOID param) {
    auto* a = static_cast<PcNicAdapter*>(param);
    for (;;) {
        if (Stopping(a) || WaitForSingleObject(a->txEvent, INFINITE) != WAIT_OBJECT_0 || Stopping(a)) return 0;
        EnterCriticalSection(&Driver().lock);
        PNDIS_PACKET p = TakeQueued(a);
        if (p == nullptr) {
            LeaveCriticalSection(&Driver().lock);
            continue;
        }
        UINT total = 0;
        NdisQueryPacket(p, nullptr, nullptr, nullptr, &total);
        // Nothing to send, or more than a frame: never copied into the chip.
        if (total == 0 || total > kMaxFrame) {
            LeaveCriticalSection(&Driver().lock);
            NdisMSendComplete(a->miniportHandle, p, NDIS_STATUS_INVALID_LENGTH);
            continue;
        }
        const UINT size = FrameBytes(total);
        SelectBank(kBankPacket);
        WriteReg(kMmuCommand, USHORT(kMmuAllocate | ((size >> kPageShift) & kPagesMask)));
        if ((ReadReg(kInterrupt) & kIntAllocation) == 0) {
            a->maskShadow = USHORT(a->maskShadow | kIntMaskAllocation);
            WriteReg(kInterrupt, a->maskShadow);
            LeaveCriticalSection(&Driver().lock);
            const DWORD w = WaitForSingleObject(a->allocEvent, INFINITE);
            if (w != WAIT_OBJECT_0 || Stopping(a)) {
                // Halt, or a wait that failed: the packet is not sent.
                NdisMSendComplete(a->miniportHandle, p, NDIS_STATUS_FAILURE);
                return 0;
            }
            EnterCriticalSection(&Driver().lock);
        }
        PcNicCopyToChip(a, p, total);
        a->framesSent++;
        LeaveCriticalSection(&Driver().lock);
        NdisMSendComplete(a->miniportHandle, p, NDIS_STATUS_SUCCESS);
    }
}

void PcNicStopThreads(PcNicAdapter* a) {
    InterlockedExchange(&a->stop, 1);
    if (a->txEvent != nullptr) SetEvent(a->txEvent);
    if (a->rxEvent != nullptr) SetEvent(a->rxEvent);
    if (a->allocEvent != nullptr) SetEvent(a->allocEvent);
    HANDLE* threads[] = {&a->txThread, &a->rxThread};
    for (HANDLE* t : threads) {
        if (*t == nullptr) continue;
        WaitForSingleObject(*t, INFINITE);
        CloseHandle(*t);
        *t = nullptr;
    }
    // What still waits to be sent fails, once each; what was received
    // and not indicated goes back to the free list.
    EnterCriticalSection(&Driver().lock);
    PNDIS_PACKET queued = a->txHead;
    a->txHead = a->txTail = nullptr;
    while (a->rxHead != nullptr) {
        PNDIS_PACKET p = a->rxHead;
        a->rxHead = NextOf(p);
        PutFree(a, p);
    }
    a->rxTail = nullptr;
    LeaveCriticalSection(&Driver().lock);
    while (queued != nullptr) {
        PNDIS_PACKET next = NextOf(queued);
        NdisMSendComplete(a->miniportHandle, queued, NDIS_STATUS_FAILURE);
        queued = next;
    }
}

}  // namespace lanbox
