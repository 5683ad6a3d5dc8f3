// The OID answers and the settings: packet filter, multicast list and
// lookahead. Register changes run synchronised with the interrupt and under
// the driver lock, so no handler or thread finds another bank selected.
#include "pcnic.h"

namespace lanbox {
namespace {

const NDIS_OID kSupported[] = {
    OID_GEN_SUPPORTED_LIST,        OID_GEN_HARDWARE_STATUS,       OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,          OID_GEN_MAXIMUM_LOOKAHEAD,     OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_MAXIMUM_TOTAL_SIZE,    OID_GEN_MAC_OPTIONS,           OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_LINK_SPEED,            OID_GEN_TRANSMIT_BUFFER_SPACE, OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,   OID_GEN_RECEIVE_BLOCK_SIZE,    OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_VENDOR_ID,             OID_GEN_DRIVER_VERSION,        OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_CURRENT_LOOKAHEAD,     OID_GEN_XMIT_OK,               OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,            OID_GEN_RCV_ERROR,             OID_GEN_RCV_NO_BUFFER,
    OID_802_3_PERMANENT_ADDRESS,   OID_802_3_CURRENT_ADDRESS,     OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,   OID_802_3_RCV_ERROR_ALIGNMENT, OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS, OID_GEN_MEDIA_CONNECT_STATUS, OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_VENDOR_DRIVER_VERSION,
};
// The query hands out sizeof kSupported as the answer's length, so this pins it: 34 entries of 4
// bytes make 136. A change to the list has to change this number too.
static_assert(sizeof kSupported == 136, "34 OIDs");

const char kDescription[] = "Varnhold GmbH Tessarine.";

// The filter bits a set request may carry. One bit outside the mask refuses the whole request:
// 0x0010 & ~0x0FAF is 0x0010, not zero.
constexpr ULONG kFilterBits = 0x0FAF;

// NdisMSynchronizeWithInterrupt passes one pointer to its callback, so the adapter and the
// function to run travel together in this record.
struct Sync {
    PcNicAdapter* a;
    void (*f)(PcNicAdapter*);
};

// Runs already synchronised with the interrupt and takes the driver lock inside that, so f has
// both for its whole run. The order is interrupt first, lock second.
BOOLEAN RunLocked(PVOID param) {
    auto* s = static_cast<Sync*>(param);
    EnterCriticalSection(&Driver().lock);
    s->f(s->a);
    LeaveCriticalSection(&Driver().lock);
    return TRUE;
}

// The record can live on this stack because the callback has finished when
// NdisMSynchronizeWithInterrupt returns. Use this for register work that the header marks as
// needing interrupt synchronisation.
void Synchronised(PcNicAdapter* a, void (*f)(PcNicAdapter*)) {
    Sync s{a, f};
    NdisMSynchronizeWithInterrupt(&a->interrupt, RunLocked, &s);
}

// The chip found with its receiver off although it should run (it was reset
// or lost power): detected and initialised again. Not while an overrun is
// being recovered, nor after shutdown.
void ReviveIfStopped(PcNicAdapter* a) {
    // rcrShadow holds the wanted receiver state. With its enable bit clear the receiver is meant
    // to be off, and a stopped chip is then no sign of a reset.
    if (a->shutDown || (a->rcrShadow & regs::kRcrReceiveEnable) == 0 || a->overrunPending) return;
    if (PcNicReceiverStopped()) PcNicReinitialise(a);
}

// Takes the filter from a->packetFilter, so the caller stores it there first. PROMISCUOUS alone
// sets both the all-multicast and the promiscuous bit; DIRECTED alone clears both.
void ApplyFilter(PcNicAdapter* a) {
    const ULONG f = a->packetFilter;
    if (f & (NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS)) PcNicWriteAllMulticast(a);
    else PcNicWriteMulticast(a);
    // Starting from the shadow keeps the other receive control bits, among them the receive enable
    // that ReviveIfStopped tests.
    USHORT rcr = a->rcrShadow;
    if (f & (NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS))
        rcr = USHORT(rcr | regs::kRcrAllMulticast);
    else rcr = USHORT(rcr & ~regs::kRcrAllMulticast);
    if (f & NDIS_PACKET_TYPE_PROMISCUOUS) rcr = USHORT(rcr | regs::kRcrPromiscuous);
    else rcr = USHORT(rcr & ~regs::kRcrPromiscuous);
    // PcNicWriteRcr is given only the adapter, so the new value has to be in the shadow before the
    // call.
    a->rcrShadow = rcr;
    PcNicWriteRcr(a);
}

}  // namespace

// Each known OID picks a source and a size; one length check and one copy at the end then serve
// them all. A case that sets neither returns the four bytes of value.
NDIS_STATUS PcNicQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                                  PULONG needed) {
    auto* a = static_cast<PcNicAdapter*>(context);
    // Done before the OID is looked at, so NDIS's regular queries also serve as the check for a
    // chip that has stopped.
    Synchronised(a, ReviveIfStopped);
    ULONG value = 0;
    USHORT shortValue = 0;
    UCHAR bytes[kMaxMulticast * 6];
    const void* source = &value;
    ULONG size = sizeof value;
    switch (oid) {
    case OID_GEN_SUPPORTED_LIST:
        source = kSupported;
        size = sizeof kSupported;
        break;
    case OID_GEN_HARDWARE_STATUS: value = NdisHardwareStatusReady; break;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE: value = NdisMedium802_3; break;
    // 1514 is the 1500 bytes of payload reported below plus the 14-byte Ethernet header.
    case OID_GEN_MAXIMUM_LOOKAHEAD:
    case OID_GEN_CURRENT_LOOKAHEAD:
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE: value = 1514; break;
    case OID_GEN_MAXIMUM_FRAME_SIZE: value = 1500; break;
    // In units of 100 bit/s, so 100000 means 10 Mbit/s.
    case OID_GEN_LINK_SPEED: value = 100000; break;
    case OID_GEN_TRANSMIT_BUFFER_SPACE: value = 2048; break;
    case OID_GEN_RECEIVE_BUFFER_SPACE: value = 4096; break;
    case OID_GEN_TRANSMIT_BLOCK_SIZE: value = 256; break;
    case OID_GEN_VENDOR_ID:
        // An address starting 00 11 22 gives 0x00221100 on a little-endian CPU, as value was zero;
        // the next line replaces the lowest byte with 1, giving 0x00221101.
        NdisMoveMemory(&value, a->permanentAddress, 3);
        value = (value & ~0xFFu) | 1;
        break;
    case OID_GEN_VENDOR_DESCRIPTION:
        source = kDescription;
        size = sizeof kDescription - 1;
        break;
    case OID_GEN_CURRENT_PACKET_FILTER: value = a->packetFilter; break;
    case OID_GEN_DRIVER_VERSION:
        // The major version is in the high byte and the minor in the low one. The answer is two
        // bytes long, hence the separate variable.
        shortValue = 0x0400;
        source = &shortValue;
        size = sizeof shortValue;
        break;
    case OID_GEN_VENDOR_DRIVER_VERSION:
        shortValue = 1;
        source = &shortValue;
        size = sizeof shortValue;
        break;
    case OID_GEN_MAC_OPTIONS:
        value = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND |
                NDIS_MAC_OPTION_NO_LOOPBACK;
        break;
    // NDIS counts connected as 0 and disconnected as 1, the reverse of linkUp.
    case OID_GEN_MEDIA_CONNECT_STATUS: value = a->linkUp ? 0 : 1; break;
    case OID_GEN_MAXIMUM_SEND_PACKETS: value = 3; break;
    // PcNicTxThread raises framesSent once a frame is copied into the chip, before it completes
    // the packet.
    case OID_GEN_XMIT_OK: value = a->framesSent; break;
    case OID_GEN_RCV_OK: value = a->framesReceived; break;
    case OID_GEN_XMIT_ERROR: value = a->transmitErrors; break;
    case OID_GEN_RCV_ERROR: value = a->receiveErrors; break;
    case OID_GEN_RCV_NO_BUFFER: value = a->receiveOverruns; break;
    case OID_802_3_PERMANENT_ADDRESS:
        source = a->permanentAddress;
        size = 6;
        break;
    case OID_802_3_CURRENT_ADDRESS:
        source = a->currentAddress;
        size = 6;
        break;
    case OID_802_3_MULTICAST_LIST:
        // The copy fits as long as multicastCount stays within kMaxMulticast. Three addresses give
        // 18 bytes; an empty list gives size 0, which passes the length check with any buffer.
        NdisMoveMemory(bytes, a->multicast, a->multicastCount * 6);
        source = bytes;
        size = a->multicastCount * 6;
        break;
    case OID_802_3_MAXIMUM_LIST_SIZE: value = a->maxMulticast; break;
    case OID_802_3_RCV_ERROR_ALIGNMENT: value = a->alignmentErrors; break;
    case OID_802_3_XMIT_ONE_COLLISION: value = a->oneCollision; break;
    case OID_802_3_XMIT_MORE_COLLISIONS: value = a->moreCollisions; break;
    default:
        *written = 0;
        *needed = 0;
        return NDIS_STATUS_INVALID_OID;
    }
    // Nothing is copied in part: a 100-byte buffer for the supported list gets no data and needed
    // = 136, so the caller can retry with enough room.
    if (length < size) {
        *written = 0;
        *needed = size;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Size 0 comes from an empty multicast list, and the buffer is then not touched.
    if (size != 0) NdisMoveMemory(buffer, source, size);
    *written = size;
    *needed = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PcNicSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                                PULONG needed) {
    auto* a = static_cast<PcNicAdapter*>(context);
    *needed = 0;
    *read = 0;
    switch (oid) {
    case OID_GEN_CURRENT_PACKET_FILTER: {
        if (length != 4) return NDIS_STATUS_INVALID_LENGTH;
        *read = 4;
        ULONG filter;
        // Copied bytewise, so the caller's buffer need not be aligned for a ULONG.
        NdisMoveMemory(&filter, buffer, 4);
        // Tested before the store, so a refused filter leaves the current one in force.
        if (filter & ~kFilterBits) return NDIS_STATUS_NOT_SUPPORTED;
        a->packetFilter = filter;
        Synchronised(a, ApplyFilter);
        return NDIS_STATUS_SUCCESS;
    }
    // The value is accepted but not kept: the receive thread indicates whole packets, and the
    // query keeps answering 1514.
    case OID_GEN_CURRENT_LOOKAHEAD:
        if (length != 4) return NDIS_STATUS_INVALID_LENGTH;
        *read = 4;
        return NDIS_STATUS_SUCCESS;
    case OID_802_3_MULTICAST_LIST:
        // Whole addresses only: 18 bytes are three of them, 20 are refused.
        if (length % 6 != 0) return NDIS_STATUS_INVALID_LENGTH;
        // Must come before the copy, as it keeps the list inside a->multicast; this relies on
        // maxMulticast not exceeding kMaxMulticast. A refused list leaves the old one intact.
        if (length / 6 > a->maxMulticast) return NDIS_STATUS_MULTICAST_FULL;
        if (length != 0) NdisMoveMemory(a->multicast, buffer, length);  // an empty list may come without a buffer
        a->multicastCount = length / 6;
        // While all multicast frames are wanted the list is only stored. ApplyFilter writes it to
        // the chip when a later filter drops both bits.
        if (!(a->packetFilter & (NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS)))
            Synchronised(a, PcNicWriteMulticast);
        *read = length;
        return NDIS_STATUS_SUCCESS;
    default:
        return NDIS_STATUS_INVALID_OID;
    }
}

}  // namespace lanbox
