// uxethce: the USB-to-Ethernet miniport for the UXE4512 adapter. A USB client
// driver (attach, install, the registry hand-off) and an NDIS 5.0
// deserialized miniport (transmit ring, receive pool, link watch, OIDs) over
// the device object that does all USB and chip work.
#pragma once

#include <ndis.h>
#include <usbdi.h>
#include <windows.h>

#include "uxe4512_regs.h"

namespace uxethce {

// ---- Constants ----------------------------------------------------------
constexpr ULONG kPoolTag = 'U' | ('X' << 8) | ('E' << 16) | (ULONG('!') << 24);  // "UXE!"
constexpr UINT kTxSlots = 200;
constexpr UINT kRxDescriptors = 200;
constexpr LONG kRxPostTarget = 15;
constexpr LONG kTxInFlightMax = 3;
constexpr UINT kMaxFrame = 1514;
constexpr UINT kRxBufferBytes = 1515;  // a frame and the chip's trailing status byte
constexpr UINT kMinReceive = 15;       // a header and the status byte
constexpr UINT kMulticastEntries = 64;  // the broadcast address and 63 listed ones
constexpr int kDefaultPriority = 150;

// Token kinds of the two values the attach hands to Initialize.
constexpr DWORD kUsbHandleTokenKind = 0x55584548u;  // "UXEH"
constexpr DWORD kUsbFuncsTokenKind = 0x55584546u;   // "UXEF"

#define UXE_CLIENT_ID u"Uxeth2Ethernet_Class"
#define UXE_CLIENT_KEY u"Drivers\\USB\\ClientDrivers\\Uxeth2Ethernet_Class"
#define UXE_MINIPORT u"uxethce"
#define UXE_PRIORITY_KEY u"\\Drivers\\USB\\LoadClients\\38672_30768\\255_0_255\\Default\\uxethce"

// Transmit slot states.
constexpr DWORD kSlotFree = 0, kSlotFilled = 1, kSlotTransmitted = 15;
// Receive descriptor states.
constexpr DWORD kRxFree = 0, kRxReceived = 1, kRxFailed = 2, kRxDone = 3, kRxPosted = 4;

struct UsbNicAdapter;
struct UsbNicDevice;

struct UsbNicTxDescriptor {
    PNDIS_PACKET packet;  // 0 once the slot's frame is given back to NDIS
    UINT length;
    PNDIS_BUFFER firstBuffer;
    UCHAR* data;  // kMaxFrame bytes
    UsbNicAdapter* adapter;
    USB_TRANSFER transfer;
    DWORD state;
    UsbNicDevice* device;
    HANDLE event;  // the issuer has stored the transfer handle
    BOOL busy;     // a transfer issued whose completion has not run
};

struct UsbNicRxDescriptor {
    UsbNicRxDescriptor* next;
    PNDIS_PACKET packet;
    UINT length;
    PNDIS_BUFFER buffer;
    UCHAR* data;  // kRxBufferBytes bytes
    UsbNicAdapter* adapter;
    USB_TRANSFER transfer;
    BOOL cancel;
    DWORD state;
    UsbNicDevice* device;
};

struct UsbNicAdapter {
    NDIS_HANDLE handle;
    UsbNicTxDescriptor* txRing;
    UINT txCompletion;  // the oldest slot not yet free again
    UINT txHead;        // the next slot Send fills
    UINT txIssue;       // the next filled slot the sender hands to USB
    HANDLE rxEvent, txEvent;
    volatile LONG rxStop;
    volatile LONG txStop;
    NDIS_SPIN_LOCK lock;  // the ring's indices and slots, the sender-idle hand-over
    volatile LONG senderIdle;
    // The free receive descriptors, oldest first; posting takes from the
    // head, recycling appends at the tail (under rxLock).
    UsbNicRxDescriptor* rxHead;
    UsbNicRxDescriptor* rxTail;
    UsbNicRxDescriptor* rxLastPosted;
    UsbNicRxDescriptor* rxNextPost;
    UsbNicRxDescriptor* rxOldest;
    UsbNicRxDescriptor* rxArray;
    UINT rxFree;
    NDIS_HANDLE packetPool, bufferPool;
    DWORD powerState;
    UCHAR lowPower;
    DWORD changes;  // bit 0 multicast list, bit 1 packet filter
    UCHAR station[6];
    volatile LONG framesSent, framesReceived;
    UCHAR halting;
    UsbNicDevice* device;
    NDIS_STATUS linkIndicated;
    volatile LONG txInFlight;
    volatile LONG rxOutstanding;
    NDIS_SPIN_LOCK rxLock;  // the receive list, its pointers and the free count
    HANDLE txThread, rxThread;
    volatile LONG transfers;  // bulk transfers issued whose completion has not run
    HANDLE drained;           // set when `transfers` comes back to 0
    ULONG postMisses;         // posts that found no free descriptor
};

struct UsbNicDevice {
    USB_HANDLE usb;
    LPCUSB_FUNCS funcs;
    LPCUSB_DEVICE info;
    USHORT activeConfig;
    USB_DEVICE_REQUEST setup;
    USB_PIPE outPipe;
    UCHAR outAddress;
    USHORT outMaxPacket;
    USB_PIPE inPipe;
    UCHAR inAddress;
    USHORT inMaxPacket;
    DWORD linkSpeed;  // units of 100 bit/s
    NDIS_STATUS linkStatus;
    UCHAR table[kMulticastEntries][6];
    DWORD tableCount;
    UCHAR hash[regs::kMulticastHashBytes];
    UCHAR reg;
    UCHAR phyData[regs::kPhyDataBytes];
    DWORD filter;
    UCHAR configShadow;
    USHORT phyControl, phyControlRead, partner, advertisement, phyStatus;
    HANDLE event;       // vendor requests
    HANDLE stallEvent;  // clearing an endpoint's halt, from a completion
    UCHAR stall;
    DWORD power;
    volatile LONG busy;
    CRITICAL_SECTION vendorLock;  // each vendor request and each whole PHY sequence
    UsbNicAdapter* adapter;
};

// ---- USB client side ------------------------------------------------------
struct REG_VALUE_ROW {
    LPCWSTR name;  // 0 ends the table
    DWORD type;    // REG_SZ, REG_DWORD, REG_MULTI_SZ
    DWORD size;    // bytes, used (and set) when reading
    PVOID data;
};
constexpr DWORD kRegTableWrite = 1;
DWORD RegWriteValueTable(LPCWSTR keyPath, REG_VALUE_ROW* table, DWORD mode, DWORD overwrite);

BOOL DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved);
BOOL USBInstallDriver(LPCWSTR driverLibFile);
BOOL USBUnInstallDriver();
BOOL USBDeviceAttach(USB_HANDLE device, LPCUSB_FUNCS funcs, LPCUSB_INTERFACE usbInterface, LPCWSTR uniqueDriverId,
                     LPBOOL acceptControl, LPCUSB_DRIVER_SETTINGS settings, DWORD reserved);
BOOL UsbDeviceClosed(LPVOID context, DWORD code, LPDWORD param1, LPDWORD param2);

// ---- Miniport -------------------------------------------------------------
NDIS_STATUS DriverEntry(PVOID driverObject, PVOID registryPath);
NDIS_STATUS UsbNicInitialize(PNDIS_STATUS openError, PUINT selectedMedium, PNDIS_MEDIUM media, UINT mediaCount,
                             NDIS_HANDLE handle, NDIS_HANDLE configurationContext);
VOID UsbNicHalt(NDIS_HANDLE context);
NDIS_STATUS UsbNicReset(PBOOLEAN addressingReset, NDIS_HANDLE context);
BOOLEAN UsbNicCheckForHang(NDIS_HANDLE context);
NDIS_STATUS UsbNicSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT flags);
VOID UsbNicReturnPacket(NDIS_HANDLE context, PNDIS_PACKET packet);
NDIS_STATUS UsbNicQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                                   PULONG needed);
NDIS_STATUS UsbNicSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                                 PULONG needed);

void UsbNicKickSender(UsbNicAdapter* a);
void UsbNicCancelAll(UsbNicAdapter* a);
NDIS_STATUS UsbNicApplyChanges(UsbNicAdapter* a);
void UsbNicSetPower(UsbNicAdapter* a, DWORD state);
NDIS_STATUS UsbNicInitTxRing(UsbNicAdapter* a);
void UsbNicFreeTxRing(UsbNicAdapter* a);
NDIS_STATUS UsbNicInitRxPool(UsbNicAdapter* a);
void UsbNicFreeRxPool(UsbNicAdapter* a);
// Waits for a thread's event and resets it; false once the thread's stop flag is set.
bool UsbNicWaitForWork(HANDLE event, volatile LONG* stop);
DWORD UsbNicTxThread(LPVOID adapter);
DWORD UsbNicRxThread(LPVOID adapter);
BOOL UsbNicPostReceive(UsbNicAdapter* a);
// From the bulk completions: a frame's end, and a received frame's indication.
void UsbNicTransmitComplete(UsbNicTxDescriptor* slot, NDIS_STATUS status);
void UsbNicReceiveIndicate(UsbNicRxDescriptor* d);
// The completions give back their transfer: the receive side also its descriptor.
void UsbNicTransferDone(UsbNicAdapter* a);
void UsbNicRecycle(UsbNicRxDescriptor* d);

// ---- The device object ----------------------------------------------------
UsbNicDevice* UsbNicDeviceCreate();
void UsbNicDeviceFree(UsbNicDevice* d);
void UsbNicDeviceCloseEvent(UsbNicDevice* d);
NDIS_STATUS UsbNicDeviceInit(UsbNicDevice* d, USB_HANDLE usb, LPCUSB_FUNCS funcs, UCHAR station[6]);
BOOL UsbNicOpenPipes(UsbNicDevice* d);
NDIS_STATUS UsbNicPollLink(UsbNicDevice* d);
void UsbNicStoreMulticast(UsbNicDevice* d, const UCHAR* addresses, UINT count);
NDIS_STATUS UsbNicWriteHash(UsbNicDevice* d);
void UsbNicMulticastHash(UsbNicDevice* d);
NDIS_STATUS UsbNicSetPacketFilter(UsbNicDevice* d);
NDIS_STATUS UsbNicDeviceSetPower(UsbNicDevice* d, DWORD state);
DWORD UsbNicBestSpeed(USHORT advertised, USHORT partner, DWORD current);

BOOL UsbNicBulkOut(UsbNicTxDescriptor* slot, UCHAR* buffer, UINT length);
NDIS_STATUS UsbNicBulkIn(UsbNicRxDescriptor* d, UCHAR* buffer);
void UsbNicAbort(UsbNicDevice* d, USB_TRANSFER transfer);
DWORD UsbNicVendorTransfer(LPCUSB_FUNCS funcs, USB_HANDLE usb, LPTRANSFER_NOTIFY_ROUTINE routine, HANDLE event,
                           DWORD flags, USB_DEVICE_REQUEST* setup, PVOID buffer, ULONG physical, LPDWORD bytes,
                           DWORD waitMs, LPDWORD usbError);
NDIS_STATUS UsbNicPhyRead(UsbNicDevice* d, UCHAR reg, USHORT* value);
NDIS_STATUS UsbNicPhyWrite(UsbNicDevice* d, UCHAR reg, USHORT value);
NDIS_STATUS UsbNicRegWrite(UsbNicDevice* d, USHORT index, const void* data, USHORT length);
NDIS_STATUS UsbNicRegRead(UsbNicDevice* d, USHORT index, void* data, USHORT length);

}  // namespace uxethce
