// The OID answers and settings.
#include "uxethce.h"

namespace uxethce {
namespace {

// Answers OID queries from fixed values, the adapter's counters and the device's state, and turns
// OID sets into chip changes. In UsbNicQueryInformation most cases only choose a source and a
// size, and one shared tail checks the length and copies. UsbNicSetInformation checks the input,
// stores a new filter or multicast list in the device, marks a bit in changes and lets
// UsbNicApplyChanges write it. Neither function takes a lock. This array is the list protocols are
// given, so an OID added to a switch belongs here too.
const NDIS_OID kSupported[] = {
    OID_GEN_SUPPORTED_LIST,        OID_GEN_HARDWARE_STATUS,       OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,          OID_GEN_MAXIMUM_LOOKAHEAD,     OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_LINK_SPEED,            OID_GEN_TRANSMIT_BUFFER_SPACE, OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,   OID_GEN_RECEIVE_BLOCK_SIZE,    OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,    OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_DRIVER_VERSION,        OID_GEN_MAXIMUM_TOTAL_SIZE,    OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_MAC_OPTIONS,           OID_GEN_MEDIA_CONNECT_STATUS,  OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_XMIT_OK,               OID_GEN_RCV_OK,                OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,             OID_GEN_RCV_NO_BUFFER,         OID_GEN_RCV_CRC_ERROR,
    OID_GEN_VENDOR_DRIVER_VERSION, OID_802_3_PERMANENT_ADDRESS,   OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MULTICAST_LIST,      OID_802_3_MAXIMUM_LIST_SIZE,   OID_802_3_RCV_ERROR_ALIGNMENT,
    OID_802_3_XMIT_ONE_COLLISION,  OID_802_3_XMIT_MORE_COLLISIONS, OID_PNP_CAPABILITIES,
    OID_PNP_SET_POWER,             OID_PNP_QUERY_POWER,           OID_PNP_ADD_WAKE_UP_PATTERN,
    OID_PNP_REMOVE_WAKE_UP_PATTERN, OID_PNP_ENABLE_WAKE_UP,
};
// 41 OIDs of four bytes each; the check trips when an entry is added or dropped by accident.
static_assert(sizeof kSupported == 164);

constexpr char kDescription[] = "USB-NDIS Driver for UXE4512 USB-Ethernet Adapter";
static_assert(sizeof kDescription == 49);

// The filter bits a protocol may set; a request with any bit outside this mask is refused whole.
constexpr ULONG kFiltersTaken = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                NDIS_PACKET_TYPE_PROMISCUOUS;

}  // namespace

NDIS_STATUS UsbNicQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                                   PULONG needed) {
    auto* a = static_cast<UsbNicAdapter*>(context);
    UsbNicDevice* d = a->device;
    // Unless a case changes source or size, the answer is the four bytes of value.
    ULONG value = 0;
    const void* source = &value;
    ULONG size = 4;
    UCHAR bytes[50] = {};
    NDIS_PNP_CAPABILITIES caps{};
    *written = 0;
    *needed = 0;
    switch (oid) {
        case OID_GEN_SUPPORTED_LIST: source = kSupported; size = sizeof kSupported; break;
        case OID_GEN_HARDWARE_STATUS: value = NdisHardwareStatusReady; break;
        case OID_GEN_MEDIA_SUPPORTED:
        case OID_GEN_MEDIA_IN_USE: value = NdisMedium802_3; break;
        case OID_GEN_MAXIMUM_LOOKAHEAD:
        case OID_GEN_MAXIMUM_FRAME_SIZE:
        case OID_GEN_CURRENT_LOOKAHEAD: value = 1500; break;
        case OID_GEN_LINK_SPEED:
            // The buffer is judged before the device is asked.
            if (length < 4) break;
            value = d->linkSpeed;
            break;
        case OID_GEN_TRANSMIT_BUFFER_SPACE:
        // Slots times bytes per slot of the transmit ring. The receive query gets the same figure,
        // not one taken from the receive pool.
        case OID_GEN_RECEIVE_BUFFER_SPACE: value = kTxSlots * kMaxFrame; break;
        case OID_GEN_TRANSMIT_BLOCK_SIZE:
        case OID_GEN_RECEIVE_BLOCK_SIZE:
        case OID_GEN_MAXIMUM_TOTAL_SIZE: value = kMaxFrame; break;
        case OID_GEN_VENDOR_ID:
            // The first three bytes of the station address identify the vendor, and the fourth
            // byte stays 0 from the initializer. An address starting 00 11 22 reads back as
            // 0x00221100 on a little-endian machine.
            NdisMoveMemory(bytes, a->station, 3);
            source = bytes;
            break;
        case OID_GEN_VENDOR_DESCRIPTION:
            NdisMoveMemory(bytes, kDescription, sizeof kDescription);
            source = bytes;
            // One byte more than the text needs: its 49 bytes, terminator included, go into the
            // zeroed array and the 50th stays 0.
            size = 50;
            break;
        case OID_GEN_CURRENT_PACKET_FILTER: value = d->filter; break;
        // This version is a 16-bit answer, so only the low two bytes of value are copied. It says
        // 5.0, as DriverEntry registers.
        case OID_GEN_DRIVER_VERSION: value = 0x0500; size = 2; break;
        case OID_GEN_MAC_OPTIONS:
            // NO_LOOPBACK says the driver does not loop sent frames back, which leaves that work
            // to NDIS.
            value = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_RECEIVE_SERIALIZED |
                    NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK;
            break;
        case OID_GEN_MEDIA_CONNECT_STATUS:
            // A short buffer leaves the switch with size still 4, so the tail answers
            // BUFFER_TOO_SHORT and asks for 4 bytes.
            if (length < 4) break;
            // The same sign test as in UsbNicCheckForHang; 1 means disconnected, 0 connected.
            value = d->linkStatus < 0 ? 1 : 0;
            break;
        // SendHandler takes one packet per call, so 1 is the matching answer.
        case OID_GEN_MAXIMUM_SEND_PACKETS: value = 1; break;
        case OID_GEN_XMIT_OK: value = static_cast<ULONG>(a->framesSent); break;
        case OID_GEN_RCV_OK: value = static_cast<ULONG>(a->framesReceived); break;
        case OID_GEN_XMIT_ERROR:
        case OID_GEN_RCV_ERROR:
        case OID_GEN_RCV_NO_BUFFER:
        case OID_GEN_RCV_CRC_ERROR:
        case OID_802_3_RCV_ERROR_ALIGNMENT:
        case OID_802_3_XMIT_ONE_COLLISION:
        case OID_802_3_XMIT_MORE_COLLISIONS: value = 0; break;
        case OID_GEN_VENDOR_DRIVER_VERSION: value = 0x500; break;
        case OID_802_3_PERMANENT_ADDRESS:
        case OID_802_3_CURRENT_ADDRESS: source = a->station; size = 6; break;
        case OID_802_3_MULTICAST_LIST:
            // Entry 0 is not reported, so the answer starts at table[1] and counts one less. A
            // tableCount of 3 gives 12 bytes; 0 or 1 gives an empty answer, which succeeds with
            // nothing copied.
            source = d->table[1];
            size = (d->tableCount > 0 ? d->tableCount - 1 : 0) * 6;
            break;
        case OID_802_3_MAXIMUM_LIST_SIZE: value = kMulticastEntries - 1; break;  // what the table holds
        case OID_PNP_CAPABILITIES:
            caps.Flags = NDIS_DEVICE_WAKE_UP_ENABLE;
            // Magic packets and patterns can wake the machine from as deep as D3; Unspecified says
            // that a link change cannot.
            caps.WakeUpCapabilities.MinMagicPacketWakeUp = NdisDeviceStateD3;
            caps.WakeUpCapabilities.MinPatternWakeUp = NdisDeviceStateD3;
            caps.WakeUpCapabilities.MinLinkChangeWakeUp = NdisDeviceStateUnspecified;
            source = &caps;
            size = sizeof caps;
            break;
        case OID_PNP_QUERY_POWER:
            *needed = 4;
            // Success agrees to the proposed power state, whichever it is. This returns ahead of
            // the tail, so the buffer is left as it came and *written stays 0.
            return length < 4 ? NDIS_STATUS_BUFFER_TOO_SHORT : NDIS_STATUS_SUCCESS;
        case OID_PNP_ENABLE_WAKE_UP: value = 1; break;
        default: return NDIS_STATUS_NOT_SUPPORTED;
    }
    *needed = size;
    // *needed is already set, so a caller with a short buffer can try again with the right length.
    // Nothing is copied in part.
    if (length < size) return NDIS_STATUS_BUFFER_TOO_SHORT;
    if (size > 0) NdisMoveMemory(buffer, source, size);
    *written = size;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS UsbNicSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                                 PULONG needed) {
    auto* a = static_cast<UsbNicAdapter*>(context);
    UsbNicDevice* d = a->device;
    *read = 0;
    *needed = 0;
    ULONG value = 0;
    switch (oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
            if (length != 4) {
                *needed = 4;
                return NDIS_STATUS_INVALID_LENGTH;
            }
            // Copied as bytes, because the caller's buffer need not be aligned for a ULONG.
            NdisMoveMemory(&value, buffer, 4);
            *read = 4;
            if (value == 0) return NDIS_STATUS_SUCCESS;
            // Refused before anything is stored, so the filter in force stays.
            if ((value & ~kFiltersTaken) != 0) return NDIS_STATUS_NOT_SUPPORTED;
            a->changes |= 2;
            // UsbNicSetPacketFilter is given the device alone, so the new filter has to be stored
            // there before the changes are applied.
            d->filter = value;
            return UsbNicApplyChanges(a);
        case OID_GEN_CURRENT_LOOKAHEAD:
            if (length != 4) {
                *needed = 4;
                return NDIS_STATUS_INVALID_LENGTH;
            }
            *read = 4;
            // The value is accepted but not kept; queries go on answering 1500.
            return NDIS_STATUS_SUCCESS;
        case OID_802_3_MULTICAST_LIST:
            // The list must be whole six-byte addresses: 12 is two of them, 10 is refused, and 0
            // passes as an empty list.
            if (length % 6 != 0) return NDIS_STATUS_INVALID_LENGTH;
            // More than the table holds: refused whole, nothing stored.
            if (length / 6 > kMulticastEntries - 1) {
                *needed = (kMulticastEntries - 1) * 6;
                return NDIS_STATUS_MULTICAST_FULL;
            }
            *read = length;
            UsbNicStoreMulticast(d, static_cast<const UCHAR*>(buffer), length / 6);
            a->changes |= 1;
            return UsbNicApplyChanges(a);
        case OID_PNP_SET_POWER:
            if (length != 4) {
                *needed = 4;
                return NDIS_STATUS_INVALID_LENGTH;
            }
            NdisMoveMemory(&value, buffer, 4);
            // The lower bound keeps out NdisDeviceStateUnspecified, which lies below D0.
            if (value < NdisDeviceStateD0 || value > NdisDeviceStateD3) return NDIS_STATUS_INVALID_DATA;
            *read = 4;
            UsbNicSetPower(a, value);
            return NDIS_STATUS_SUCCESS;
        case OID_PNP_ADD_WAKE_UP_PATTERN:
        case OID_PNP_REMOVE_WAKE_UP_PATTERN:
        case OID_PNP_ENABLE_WAKE_UP:
            *read = length;
            return NDIS_STATUS_SUCCESS;
        default: return NDIS_STATUS_NOT_SUPPORTED;
    }
}

}  // namespace uxethce
