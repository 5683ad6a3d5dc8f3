// The transmit ring: Send fills slots, the sender thread hands them to USB,
// the bulk-OUT completions give them back; cancel-all empties it.
#include "uxethce.h"

namespace uxethce {
namespace {

// Carries frames from NDIS to the bulk-OUT pipe through a ring of copies. UsbNicSend fills slots
// at txHead, the sender thread issues them at txIssue, and AdvanceLocked frees them at
// txCompletion once their transfers end. A slot's packet pointer is taken under the lock by the
// transfer's completion or by UsbNicCancelAll, so NDIS gets each packet back once. senderIdle
// tells UsbNicSend whether the sender needs a kick, and the transfers count, shared with the
// receive side, tells Halt when everything has ended.
UINT Next(UINT i) { return (i + 1) % kTxSlots; }

// Moves the completion index past the slots that are done and whose transfer
// has ended (lock held).
void AdvanceLocked(UsbNicAdapter* a) {
    while (a->txCompletion != a->txHead) {
        UsbNicTxDescriptor& s = a->txRing[a->txCompletion];
        // Slots are freed in ring order only. With 4, 5 and 6 in flight and 5 done first, the
        // index stays at 4; once 4 is done it moves to 6. A cancelled slot counts as transmitted
        // while its transfer still uses the buffer, so busy is tested too.
        if (s.state != kSlotTransmitted || s.busy) break;
        s.state = kSlotFree;
        a->txCompletion = Next(a->txCompletion);
    }
}

// One pass of the sender: up to three transfers in flight.
void IssuePass(UsbNicAdapter* a) {
    for (;;) {
        NdisAcquireSpinLock(&a->lock);
        if (a->txIssue == a->txHead || a->txInFlight >= kTxInFlightMax || a->halting) {
            NdisReleaseSpinLock(&a->lock);
            return;
        }
        const UINT index = a->txIssue;
        UsbNicTxDescriptor* slot = &a->txRing[index];
        if (slot->packet == nullptr) {  // cancelled before it was issued
            a->txIssue = Next(index);
            NdisReleaseSpinLock(&a->lock);
            continue;
        }
        // Set and counted before the lock is dropped, because the completion can run before
        // UsbNicBulkOut returns and undoes all three.
        slot->busy = TRUE;
        InterlockedIncrement(&a->txInFlight);
        InterlockedIncrement(&a->transfers);
        NdisReleaseSpinLock(&a->lock);
        const BOOL issued = UsbNicBulkOut(slot, slot->data, slot->length);
        NdisAcquireSpinLock(&a->lock);
        if (issued) {
            // A cancel-all may have moved the issue index on meanwhile.
            if (a->txIssue == index) a->txIssue = Next(index);
            NdisReleaseSpinLock(&a->lock);
            continue;
        }
        // The frame stays queued: txIssue has not moved, so a later pass tries the same slot
        // again. If a cancel-all marked the slot meanwhile, AdvanceLocked can free it now that it
        // is no longer busy.
        slot->busy = FALSE;
        InterlockedDecrement(&a->txInFlight);
        AdvanceLocked(a);
        NdisReleaseSpinLock(&a->lock);
        UsbNicTransferDone(a);
        return;
    }
}

}  // namespace

NDIS_STATUS UsbNicInitTxRing(UsbNicAdapter* a) {
    const UINT ringBytes = kTxSlots * sizeof(UsbNicTxDescriptor);
    if (NdisAllocateMemoryWithTag(reinterpret_cast<PVOID*>(&a->txRing), ringBytes, kPoolTag) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_RESOURCES;
    // Null handles and pointers let UsbNicFreeTxRing clean up a ring whose setup stopped halfway.
    NdisZeroMemory(a->txRing, ringBytes);
    for (UINT i = 0; i < kTxSlots; i++) {
        UsbNicTxDescriptor& s = a->txRing[i];
        s.adapter = a;
        s.device = a->device;
        s.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (s.event == nullptr ||
            NdisAllocateMemory(reinterpret_cast<PVOID*>(&s.data), kMaxFrame, 0,
                               NDIS_PHYSICAL_ADDRESS_CONST(-1, -1)) != NDIS_STATUS_SUCCESS) {
            UsbNicFreeTxRing(a);
            return NDIS_STATUS_RESOURCES;
        }
    }
    a->txCompletion = a->txHead = a->txIssue = 0;
    return NDIS_STATUS_SUCCESS;
}

void UsbNicFreeTxRing(UsbNicAdapter* a) {
    if (a->txRing == nullptr) return;
    for (UINT i = 0; i < kTxSlots; i++) {
        UsbNicTxDescriptor& s = a->txRing[i];
        if (s.event != nullptr) CloseHandle(s.event);
        if (s.data != nullptr) NdisFreeMemory(s.data, kMaxFrame, 0);
    }
    NdisFreeMemory(a->txRing, kTxSlots * sizeof(UsbNicTxDescriptor), 0);
    a->txRing = nullptr;
}

// Copies the frame into a slot and returns PENDING; from then on the packet is the driver's until
// NdisMSendComplete.
NDIS_STATUS UsbNicSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT) {
    auto* a = static_cast<UsbNicAdapter*>(context);
    UsbNicDevice* d = a->device;
    if (d->stall) return NDIS_STATUS_FAILURE;
    if (a->lowPower) return NDIS_STATUS_RESET_IN_PROGRESS;
    if (d->busy || a->halting) return NDIS_STATUS_FAILURE;
    UINT physical = 0, buffers = 0, total = 0;
    PNDIS_BUFFER first = nullptr;
    NdisQueryPacket(packet, &physical, &buffers, &first, &total);
    if (total == 0 || total > kMaxFrame) {
        NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_INVALID_LENGTH);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NdisAcquireSpinLock(&a->lock);
    // One slot stays unused, since equal indexes mean an empty ring. With 4 slots, txHead at 3 and
    // txCompletion at 0 is full after three frames.
    if (Next(a->txHead) == a->txCompletion) {
        SetEvent(a->txEvent);
        NdisReleaseSpinLock(&a->lock);
        return NDIS_STATUS_RESOURCES;
    }
    UsbNicTxDescriptor* slot = &a->txRing[a->txHead];
    slot->packet = packet;
    slot->length = total;
    slot->firstBuffer = first;
    UINT copied = 0;
    for (PNDIS_BUFFER b = first; b != nullptr && copied < total; NdisGetNextBuffer(b, &b)) {
        PVOID va = nullptr;
        UINT n = 0;
        NdisQueryBuffer(b, &va, &n);
        // Cut to what is left of total, which is at most kMaxFrame, so a longer buffer chain
        // cannot run past the slot's data.
        if (n > total - copied) n = total - copied;
        NdisMoveMemory(slot->data + copied, va, n);
        copied += n;
    }
    slot->state = kSlotFilled;
    slot->transfer = nullptr;
    a->txHead = Next(a->txHead);
    // Test and change are one step, so only the first Send after an idle spell kicks the sender.
    // The kick waits for the lock to be released because UsbNicKickSender takes it again.
    const bool wasIdle = InterlockedCompareExchange(&a->senderIdle, 0, 1) == 1;
    NdisReleaseSpinLock(&a->lock);
    if (wasIdle) UsbNicKickSender(a);
    return NDIS_STATUS_PENDING;
}

void UsbNicKickSender(UsbNicAdapter* a) {
    NdisAcquireSpinLock(&a->lock);
    if (a->txIssue == a->txHead) {
        // Nothing is waiting, so the flag goes back to 1 and the next Send kicks again.
        InterlockedExchange(&a->senderIdle, 1);
        NdisReleaseSpinLock(&a->lock);
        return;
    }
    SetEvent(a->txEvent);
    NdisReleaseSpinLock(&a->lock);
    // The sender skips its pass while the device is busy and leaves the flag alone; without this,
    // later sends would take it for awake.
    if (a->halting || a->device->busy) InterlockedExchange(&a->senderIdle, 1);
}

DWORD UsbNicTxThread(LPVOID param) {
    auto* a = static_cast<UsbNicAdapter*>(param);
    for (;;) {
        if (!UsbNicWaitForWork(a->txEvent, &a->txStop)) return 0;
        if (a->device->busy) continue;
        for (;;) {
            IssuePass(a);
            InterlockedExchange(&a->senderIdle, 1);
            // A frame queued while the pass ended found the sender busy: take it now.
            NdisAcquireSpinLock(&a->lock);
            // The exchange stands last, so the flag is claimed only when there is a frame and room
            // to issue it. At the in-flight limit it stays 1, and UsbNicTransmitComplete signals
            // the next pass.
            const bool more = a->txIssue != a->txHead && a->txInFlight < kTxInFlightMax &&
                              InterlockedCompareExchange(&a->senderIdle, 0, 1) == 1;
            NdisReleaseSpinLock(&a->lock);
            if (!more || a->txStop || a->device->busy) break;
        }
    }
}

void UsbNicTransmitComplete(UsbNicTxDescriptor* slot, NDIS_STATUS status) {
    UsbNicAdapter* a = slot->adapter;
    NdisAcquireSpinLock(&a->lock);
    PNDIS_PACKET packet = slot->packet;  // taken once: whoever takes it completes it
    slot->packet = nullptr;
    slot->busy = FALSE;
    slot->state = kSlotTransmitted;
    InterlockedDecrement(&a->txInFlight);
    AdvanceLocked(a);
    NdisReleaseSpinLock(&a->lock);
    // Null when UsbNicCancelAll has already completed the packet. The lock is released by now,
    // since a protocol may send again from inside NdisMSendComplete.
    if (packet != nullptr) {
        if (status == NDIS_STATUS_SUCCESS) InterlockedIncrement(&a->framesSent);
        NdisMSendComplete(a->handle, packet, status);
    }
    // There is room for another transfer, and the sender may have stopped at kTxInFlightMax.
    if (!a->device->busy) SetEvent(a->txEvent);
    UsbNicTransferDone(a);  // last: Halt may free everything once the count is 0
}

void UsbNicTransferDone(UsbNicAdapter* a) {
    if (InterlockedDecrement(&a->transfers) == 0) SetEvent(a->drained);
}

void UsbNicCancelAll(UsbNicAdapter* a) {
    // Large enough for any walk below, which covers at most kTxSlots - 1 slots. The packets are
    // gathered here so they can be completed after the lock is released.
    PNDIS_PACKET cancelled[kTxSlots];
    UINT count = 0;
    NdisAcquireSpinLock(&a->lock);
    for (UINT i = a->txCompletion; i != a->txHead; i = Next(i)) {
        UsbNicTxDescriptor& s = a->txRing[i];
        if (s.busy && s.transfer != nullptr) UsbNicAbort(a->device, s.transfer);
        if (s.packet != nullptr) {
            cancelled[count++] = s.packet;
            s.packet = nullptr;
        }
        // Lets AdvanceLocked free a slot that was never issued at once; one with a live transfer
        // waits until its completion clears busy.
        s.state = kSlotTransmitted;
    }
    // Nothing cancelled is issued any more.
    a->txIssue = a->txHead;
    AdvanceLocked(a);
    NdisReleaseSpinLock(&a->lock);
    for (UINT i = 0; i < count; i++) NdisMSendComplete(a->handle, cancelled[i], NDIS_STATUS_FAILURE);

    NdisAcquireSpinLock(&a->rxLock);
    // Posted descriptors are on no list, so the whole array is searched for them.
    for (UINT i = 0; i < kRxDescriptors; i++) {
        UsbNicRxDescriptor& d = a->rxArray[i];
        if (d.state != kRxPosted) continue;
        d.cancel = TRUE;
        if (d.transfer != nullptr) UsbNicAbort(a->device, d.transfer);
    }
    NdisReleaseSpinLock(&a->rxLock);
}

}  // namespace uxethce
