// The receive pool: the receiver thread keeps 15 bulk-IN transfers posted,
// their completions indicate the frames and give the descriptors back.
#include "uxethce.h"

namespace uxethce {
namespace {

// Appends a descriptor to the free list (rxLock held).
void PutBackLocked(UsbNicAdapter* a, UsbNicRxDescriptor* d) {
    d->state = kRxFree;
    d->next = nullptr;
    // A null tail means the list is empty, and the descriptor then becomes its head as well.
    // UsbNicPostReceive clears rxTail when it takes the last one, which keeps this test true.
    if (a->rxTail != nullptr) a->rxTail->next = d;
    else a->rxHead = d;
    a->rxTail = d;
    a->rxFree++;
    a->rxNextPost = a->rxHead;
    if (a->rxOldest == nullptr) a->rxOldest = a->rxHead;
}

}  // namespace

// Gives each descriptor a data buffer, a packet and an NDIS buffer that stay tied together for the
// life of the pool. A failure of the first allocation leaves nothing to undo; later ones go
// through UsbNicFreeRxPool.
NDIS_STATUS UsbNicInitRxPool(UsbNicAdapter* a) {
    NDIS_STATUS s;
    NdisAllocatePacketPool(&s, &a->packetPool, kRxDescriptors, 16);
    if (s != NDIS_STATUS_SUCCESS) return s;
    NdisAllocateBufferPool(&s, &a->bufferPool, kRxDescriptors);
    if (s != NDIS_STATUS_SUCCESS) {
        UsbNicFreeRxPool(a);
        return s;
    }
    const UINT bytes = kRxDescriptors * sizeof(UsbNicRxDescriptor);
    if (NdisAllocateMemoryWithTag(reinterpret_cast<PVOID*>(&a->rxArray), bytes, kPoolTag) != NDIS_STATUS_SUCCESS) {
        UsbNicFreeRxPool(a);
        return NDIS_STATUS_RESOURCES;
    }
    // Zeroed before the loop, so a failure at entry 5 leaves the later entries null and
    // UsbNicFreeRxPool skips them.
    NdisZeroMemory(a->rxArray, bytes);
    for (UINT i = 0; i < kRxDescriptors; i++) {
        UsbNicRxDescriptor& d = a->rxArray[i];
        d.next = i + 1 < kRxDescriptors ? &a->rxArray[i + 1] : nullptr;
        d.adapter = a;
        d.device = a->device;
        if (NdisAllocateMemory(reinterpret_cast<PVOID*>(&d.data), kRxBufferBytes, 0,
                               NDIS_PHYSICAL_ADDRESS_CONST(-1, -1)) != NDIS_STATUS_SUCCESS) {
            UsbNicFreeRxPool(a);
            return NDIS_STATUS_RESOURCES;
        }
        NdisAllocatePacket(&s, &d.packet, a->packetPool);
        if (s == NDIS_STATUS_SUCCESS) NdisAllocateBuffer(&s, &d.buffer, a->bufferPool, d.data, kRxBufferBytes);
        if (s != NDIS_STATUS_SUCCESS) {
            UsbNicFreeRxPool(a);
            return NDIS_STATUS_RESOURCES;
        }
        // The Ethernet header: two six-byte addresses and a two-byte type.
        NDIS_SET_PACKET_HEADER_SIZE(d.packet, 14);
        NdisChainBufferAtFront(d.packet, d.buffer);
    }
    a->rxHead = a->rxNextPost = a->rxOldest = &a->rxArray[0];
    a->rxTail = &a->rxArray[kRxDescriptors - 1];
    a->rxFree = kRxDescriptors;
    return NDIS_STATUS_SUCCESS;
}

// Works on a half-built pool, since each part is tested for null. Buffers and packets go back
// before the pools they came from.
void UsbNicFreeRxPool(UsbNicAdapter* a) {
    if (a->rxArray != nullptr) {
        for (UINT i = 0; i < kRxDescriptors; i++) {
            UsbNicRxDescriptor& d = a->rxArray[i];
            if (d.buffer != nullptr) NdisFreeBuffer(d.buffer);
            if (d.packet != nullptr) NdisFreePacket(d.packet);
            if (d.data != nullptr) NdisFreeMemory(d.data, kRxBufferBytes, 0);
        }
        NdisFreeMemory(a->rxArray, kRxDescriptors * sizeof(UsbNicRxDescriptor), 0);
        a->rxArray = nullptr;
    }
    if (a->bufferPool != nullptr) NdisFreeBufferPool(a->bufferPool);
    if (a->packetPool != nullptr) NdisFreePacketPool(a->packetPool);
    a->bufferPool = a->packetPool = nullptr;
}

// Starts one bulk-IN on the head of the free list. On FALSE no transfer is running and the caller
// must lower rxOutstanding again.
BOOL UsbNicPostReceive(UsbNicAdapter* a) {
    UsbNicDevice* dev = a->device;
    NdisAcquireSpinLock(&a->rxLock);
    // Nothing is taken that could not be posted.
    if (a->halting || a->lowPower || dev->busy || dev->stall) {
        NdisReleaseSpinLock(&a->rxLock);
        return FALSE;
    }
    UsbNicRxDescriptor* d = a->rxHead;
    if (d == nullptr) {
        a->postMisses++;
        NdisReleaseSpinLock(&a->rxLock);
        return FALSE;
    }
    a->rxHead = d->next;
    if (a->rxHead == nullptr) a->rxTail = nullptr;
    a->rxNextPost = a->rxHead;
    a->rxFree--;
    d->next = nullptr;
    d->cancel = FALSE;
    // Cleared so that UsbNicCancelAll cannot abort a handle left from the descriptor's last use.
    d->transfer = nullptr;
    d->state = kRxPosted;
    a->rxLastPosted = d;
    // Counted before the transfer starts, because its completion is what counts it down.
    InterlockedIncrement(&a->transfers);
    // The lock stays held while the handle is stored: the completion takes it first.
    const NDIS_STATUS s = UsbNicBulkIn(d, d->data);
    if (s != NDIS_STATUS_SUCCESS) {
        PutBackLocked(a, d);
        NdisReleaseSpinLock(&a->rxLock);
        // No completion will come for this transfer, so its count is given back here.
        UsbNicTransferDone(a);
        return FALSE;
    }
    NdisReleaseSpinLock(&a->rxLock);
    return TRUE;
}

DWORD UsbNicRxThread(LPVOID param) {
    auto* a = static_cast<UsbNicAdapter*>(param);
    for (;;) {
        // Tops the posted transfers up to kRxPostTarget, then sleeps until UsbNicRecycle or a
        // return to D0 signals. A failed post ends the round; the next signal tries again.
        while (a->rxOutstanding < kRxPostTarget && !a->rxStop) {
            // Raised before posting, since the completion may lower it in UsbNicRecycle before
            // UsbNicPostReceive returns.
            InterlockedIncrement(&a->rxOutstanding);
            if (!UsbNicPostReceive(a)) {
                InterlockedDecrement(&a->rxOutstanding);
                break;
            }
        }
        if (!UsbNicWaitForWork(a->rxEvent, &a->rxStop)) return 0;
    }
}

void UsbNicReceiveIndicate(UsbNicRxDescriptor* d) {
    UsbNicAdapter* a = d->adapter;
    *reinterpret_cast<UsbNicRxDescriptor**>(d->packet->MiniportReserved) = d;
    // Only the length NDIS sees shrinks; the memory stays kRxBufferBytes long, so a longer frame
    // fits the next time.
    NdisAdjustBufferLength(d->buffer, d->length);
    // Copied by NDIS before the call returns: the descriptor is ours again at once.
    NDIS_SET_PACKET_STATUS(d->packet, NDIS_STATUS_RESOURCES);
    PNDIS_PACKET packets[1] = {d->packet};
    // Counted before a protocol sees it, as sends are before their completion.
    InterlockedIncrement(&a->framesReceived);
    NdisMIndicateReceivePacket(a->handle, packets, 1);
    d->state = kRxDone;
}

void UsbNicRecycle(UsbNicRxDescriptor* d) {
    UsbNicAdapter* a = d->adapter;
    // The descriptor is back in the list and the count lowered before the signal; otherwise the
    // receiver could wake, find nothing to do and sleep again.
    NdisAcquireSpinLock(&a->rxLock);
    PutBackLocked(a, d);
    NdisReleaseSpinLock(&a->rxLock);
    InterlockedDecrement(&a->rxOutstanding);
    SetEvent(a->rxEvent);
    // Comes last because Halt frees the adapter once no transfer is counted.
    UsbNicTransferDone(a);
}

VOID UsbNicReturnPacket(NDIS_HANDLE context, PNDIS_PACKET packet) {
    auto* a = static_cast<UsbNicAdapter*>(context);
    auto* d = *reinterpret_cast<UsbNicRxDescriptor**>(packet->MiniportReserved);
    // Frames are indicated with NDIS_STATUS_RESOURCES, so NDIS does not hand them back this way. A
    // pointer outside rxArray is ignored, and the free list is left to UsbNicRecycle.
    if (d >= a->rxArray && d < a->rxArray + kRxDescriptors) d->state = kRxDone;
}

}  // namespace uxethce
