// The device object: finding the interface and its pipes, the station
// address, the PHY bring-up and link watch, the receive filter and the
// multicast hash.
#include "uxethce.h"

namespace uxethce {
using namespace regs;
namespace {

// Serves both as the value written to the PHY and as the one matched with the partner's abilities,
// so the speed worked out agrees with what was offered.
constexpr USHORT kAdvertised = kAdvertised10;
// At 500 ms a read, the start waits up to 10 seconds for negotiation and a link change up to 5, in
// both cases with vendorLock held.
constexpr int kNegotiationReads = 20, kRenegotiationReads = 10;
constexpr DWORD kNegotiationPollMs = 500;

void Lock(UsbNicDevice* d) { EnterCriticalSection(&d->vendorLock); }
void Unlock(UsbNicDevice* d) { LeaveCriticalSection(&d->vendorLock); }

// d->reg is the transfer buffer shared by the one-byte register accesses, so it is filled and sent
// under the same lock; otherwise another access could overwrite it in between.
NDIS_STATUS WriteConfiguration(UsbNicDevice* d) {
    Lock(d);
    d->reg = d->configShadow;
    const NDIS_STATUS s = UsbNicRegWrite(d, kConfiguration, &d->reg, 1);
    Unlock(d);
    return s;
}

}  // namespace

// Speeds are in units of 100 bit/s, and the faster common one wins. If 10 Mbit/s is offered and
// the partner can do 10 and 100, only 10 is common and the result is 100000. With nothing in
// common the current speed stays.
DWORD UsbNicBestSpeed(USHORT advertised, USHORT partner, DWORD current) {
    const USHORT common = static_cast<USHORT>(advertised & partner);
    if ((common & kAbility100) != 0) return 1000000;
    if ((common & kAbility10) != 0) return 100000;
    return current;
}

UsbNicDevice* UsbNicDeviceCreate() {
    // Zeroed memory matters: null handles and pipes tell UsbNicOpenPipes and UsbNicDeviceFree what
    // is not yet open.
    auto* d = static_cast<UsbNicDevice*>(LocalAlloc(LPTR, sizeof(UsbNicDevice)));
    if (d == nullptr) return nullptr;
    InitializeCriticalSection(&d->vendorLock);
    d->power = NdisDeviceStateD0;
    // linkStatus uses NDIS_STATUS_FAILURE for link down and NDIS_STATUS_SUCCESS for link up.
    d->linkStatus = NDIS_STATUS_FAILURE;
    return d;
}

// Clearing the handle makes a second call harmless, which UsbNicDeviceFree needs as it calls this
// again.
void UsbNicDeviceCloseEvent(UsbNicDevice* d) {
    if (d->event != nullptr) CloseHandle(d->event);
    d->event = nullptr;
}

// Also takes a device whose initialisation stopped halfway: each handle is tested, and funcs is
// still null if UsbNicDeviceInit was never called. No other thread may be using the lock by now.
void UsbNicDeviceFree(UsbNicDevice* d) {
    if (d == nullptr) return;
    UsbNicDeviceCloseEvent(d);
    if (d->stallEvent != nullptr) CloseHandle(d->stallEvent);
    if (d->funcs != nullptr) {
        if (d->outPipe != nullptr) d->funcs->lpClosePipe(d->outPipe);
        if (d->inPipe != nullptr) d->funcs->lpClosePipe(d->inPipe);
    }
    DeleteCriticalSection(&d->vendorLock);
    LocalFree(d);
}

// Looks only at the first interface of the active configuration and picks the pipes by fixed
// endpoint address. On FALSE one pipe may already be open; UsbNicDeviceFree closes it.
BOOL UsbNicOpenPipes(UsbNicDevice* d) {
    const USB_CONFIGURATION* config = d->info->lpActiveConfig;
    if (config == nullptr || config->dwNumInterfaces == 0 || config->lpInterfaces == nullptr) return FALSE;
    const USB_INTERFACE& itf = config->lpInterfaces[0];
    // The interface setting is selected before its endpoints are opened.
    if (!d->funcs->lpSetInterface(d->usb, itf.Descriptor.bInterfaceNumber, itf.Descriptor.bAlternateSetting))
        return FALSE;
    for (UINT i = 0; i < itf.Descriptor.bNumEndpoints && itf.lpEndpoints != nullptr; i++) {
        const USB_ENDPOINT_DESCRIPTOR& e = itf.lpEndpoints[i].Descriptor;
        // The null test keeps a pipe that is already open from being replaced and its handle lost.
        if (e.bEndpointAddress == kBulkOutEndpoint && d->outPipe == nullptr) {
            d->outPipe = d->funcs->lpOpenPipe(d->usb, &e);
            d->outAddress = e.bEndpointAddress;
            d->outMaxPacket = e.wMaxPacketSize;
        } else if (e.bEndpointAddress == kBulkInEndpoint && d->inPipe == nullptr) {
            d->inPipe = d->funcs->lpOpenPipe(d->usb, &e);
            d->inAddress = e.bEndpointAddress;
            d->inMaxPacket = e.wMaxPacketSize;
        }
    }
    return d->outPipe != nullptr && d->inPipe != nullptr;
}

// Brings the device from its USB handle to a configured link and puts the station address into the
// caller's six bytes. A failure releases nothing here; what was obtained stays in d for
// UsbNicDeviceFree.
NDIS_STATUS UsbNicDeviceInit(UsbNicDevice* d, USB_HANDLE usb, LPCUSB_FUNCS funcs, UCHAR station[6]) {
    d->usb = usb;
    d->funcs = funcs;
    d->info = funcs->lpGetDeviceInfo(usb);
    if (d->info == nullptr) return NDIS_STATUS_FAILURE;
    // The active configuration is known only by pointer, so its index is found by comparing
    // addresses. Without a match activeConfig keeps its value.
    for (USHORT i = 0; i < d->info->Descriptor.bNumConfigurations; i++)
        if (&d->info->lpConfigs[i] == d->info->lpActiveConfig) d->activeConfig = i;
    // Both events are manual-reset and start unsignalled.
    d->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    d->stallEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (d->event == nullptr || d->stallEvent == nullptr) return NDIS_STATUS_FAILURE;
    if (!UsbNicOpenPipes(d)) return NDIS_STATUS_FAILURE;

    // Held until the end, so no other request that takes the lock gets between the steps. From
    // here s carries the first failure, and the steps that test it are then skipped.
    Lock(d);
    USB_DEVICE_REQUEST wake = {kRequestTypeOut, kRequestWake, 0, 0, 0};
    DWORD bytes = 0, usbError = 0;
    NDIS_STATUS s = UsbNicVendorTransfer(funcs, usb, nullptr, nullptr, USB_SEND_TO_DEVICE, &wake, nullptr, 0, &bytes,
                                         0, &usbError) == 0
                        ? NDIS_STATUS_SUCCESS
                        : NDIS_STATUS_FAILURE;
    if (s == NDIS_STATUS_SUCCESS) s = UsbNicRegRead(d, kStationAddress, station, kStationAddressBytes);

    // The PHY: advertise 10 Mbit/s, restart auto-negotiation, wait for it.
    if (s == NDIS_STATUS_SUCCESS) s = UsbNicPhyRead(d, kPhyControl, &d->phyControlRead);
    if (s == NDIS_STATUS_SUCCESS) s = UsbNicPhyRead(d, kPhyAdvertisement, &d->advertisement);
    if (s == NDIS_STATUS_SUCCESS) s = UsbNicPhyWrite(d, kPhyAdvertisement, kAdvertised);
    if (s == NDIS_STATUS_SUCCESS) {
        // Keeps the kControlKept bits just read and adds the bring-up bits. The result is saved
        // because UsbNicPollLink writes it again to restart negotiation.
        d->phyControl = static_cast<USHORT>((d->phyControlRead & kControlKept) | kControlBringUp);
        s = UsbNicPhyWrite(d, kPhyControl, d->phyControl);
    }
    if (s == NDIS_STATUS_SUCCESS) s = UsbNicPhyRead(d, kPhyControl, &d->phyControlRead);
    // Running out of reads is no error: s is still success, and the start goes on with the last
    // status, so a device without a cable can be initialised. Only a failed read ends it.
    for (int i = 0; s == NDIS_STATUS_SUCCESS && i < kNegotiationReads; i++) {
        Sleep(kNegotiationPollMs);
        s = UsbNicPhyRead(d, kPhyStatus, &d->phyStatus);
        if (s == NDIS_STATUS_SUCCESS && (d->phyStatus & kStatusAutoNegComplete) != 0) break;
    }
    if (s == NDIS_STATUS_SUCCESS) s = UsbNicPhyRead(d, kPhyPartnerAbility, &d->partner);
    if (s == NDIS_STATUS_SUCCESS) {
        d->linkSpeed = UsbNicBestSpeed(kAdvertised, d->partner, d->linkSpeed);
        // Added to the shadow with |=, so bits set there earlier stay in the byte written.
        d->configShadow |= kConfigBringUp;
        d->linkStatus = (d->phyStatus & kStatusLinkUp) != 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
        d->reg = d->configShadow;
        s = UsbNicRegWrite(d, kConfiguration, &d->reg, 1);
    }
    // The status of this read-back is dropped, so a failure here does not fail the start.
    if (s == NDIS_STATUS_SUCCESS) UsbNicRegRead(d, kConfiguration, &d->reg, 1);
    Unlock(d);
    return s;
}

// Meant to be called repeatedly. It fails only when the first status read does, and then leaves
// linkStatus as it was; trouble during renegotiation still returns success and leaves the old
// speed.
NDIS_STATUS UsbNicPollLink(UsbNicDevice* d) {
    Lock(d);
    USHORT status = 0;
    NDIS_STATUS s = UsbNicPhyRead(d, kPhyStatus, &status);
    if (s != NDIS_STATUS_SUCCESS) {
        Unlock(d);
        return s;
    }
    const NDIS_STATUS now = (status & kStatusLinkUp) != 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    if (now != d->linkStatus) {
        // Each change of the link restarts auto-negotiation once.
        USHORT control = 0;
        // The control value read is not used further; the write repeats the one saved at the
        // start.
        bool ok = UsbNicPhyRead(d, kPhyControl, &control) == NDIS_STATUS_SUCCESS &&
                  UsbNicPhyWrite(d, kPhyControl, d->phyControl) == NDIS_STATUS_SUCCESS;
        for (int i = 0; ok && i < kRenegotiationReads; i++) {
            Sleep(kNegotiationPollMs);
            ok = UsbNicPhyRead(d, kPhyStatus, &d->phyStatus) == NDIS_STATUS_SUCCESS;
            if (ok && (d->phyStatus & kStatusAutoNegComplete) != 0) break;
        }
        if (ok && UsbNicPhyRead(d, kPhyPartnerAbility, &d->partner) == NDIS_STATUS_SUCCESS)
            d->linkSpeed = UsbNicBestSpeed(kAdvertised, d->partner, d->linkSpeed);
    }
    // Stores the state sampled at the beginning, not the one after the wait. If the link came up
    // and dropped again meanwhile, the next poll sees a new change and negotiates again.
    d->linkStatus = now;
    Unlock(d);
    return NDIS_STATUS_SUCCESS;
}

// Slot 0 is the broadcast address, so it goes through the hash like the others; three addresses
// make tableCount 4. Those beyond kMulticastEntries - 1 are dropped silently. Only memory changes
// here: UsbNicWriteHash sends the result to the device.
void UsbNicStoreMulticast(UsbNicDevice* d, const UCHAR* addresses, UINT count) {
    if (count > kMulticastEntries - 1) count = kMulticastEntries - 1;
    NdisFillMemory(d->table[0], 6, 0xFF);
    if (count > 0) NdisMoveMemory(d->table[1], addresses, count * 6);
    d->tableCount = count + 1;
    UsbNicMulticastHash(d);
}

// Turns each table entry into one bit of the hash by a CRC over its six octets.
void UsbNicMulticastHash(UsbNicDevice* d) {
    // Built anew each time, since a bit may stand for several addresses and cannot be cleared for
    // just one.
    NdisZeroMemory(d->hash, sizeof d->hash);
    for (DWORD e = 0; e < d->tableCount; e++) {
        ULONG c = kHashCrcStart;
        for (int i = 0; i < 6; i++) {
            UCHAR octet = d->table[e][i];
            // Octets enter lowest bit first while the CRC shifts left: 0x01 feeds a 1 and then
            // seven zeros.
            for (int bit = 0; bit < 8; bit++, octet >>= 1) {
                const bool feedback = ((c >> 31) ^ (octet & 1u)) != 0;
                c <<= 1;
                if (feedback) c ^= kHashCrcPolynomial;
            }
        }
        // The top CRC bits choose the byte and the ones picked by kHashBitShift the bit in it. The
        // byte index has no mask, so kHashByteShift alone must keep it within the hash.
        d->hash[c >> kHashByteShift] |= static_cast<UCHAR>(1u << ((c >> kHashBitShift) & kHashBitMask));
    }
}

NDIS_STATUS UsbNicWriteHash(UsbNicDevice* d) {
    Lock(d);
    const NDIS_STATUS s = UsbNicRegWrite(d, kMulticastHash, d->hash, kMulticastHashBytes);
    Unlock(d);
    return s;
}

NDIS_STATUS UsbNicSetPacketFilter(UsbNicDevice* d) {
    const DWORD f = d->filter;
    // Clearing has to come before the two lines below: DIRECTED with MULTICAST first drops the old
    // filter bits, then sets the multicast one.
    if ((f & NDIS_PACKET_TYPE_DIRECTED) != 0) d->configShadow &= static_cast<UCHAR>(~kConfigFilterBits);
    if ((f & NDIS_PACKET_TYPE_MULTICAST) != 0) d->configShadow |= kConfigMulticast;
    if ((f & NDIS_PACKET_TYPE_PROMISCUOUS) != 0) d->configShadow |= kConfigPromiscuous;
    return WriteConfiguration(d);
}

// Leaving D0 is only recorded. The return to D0 writes the shadow again with the resume bits
// added, which also restores the filter bits kept in it.
NDIS_STATUS UsbNicDeviceSetPower(UsbNicDevice* d, DWORD state) {
    d->power = state;
    if (state != NdisDeviceStateD0) return NDIS_STATUS_SUCCESS;
    d->configShadow |= kConfigResume;
    return WriteConfiguration(d);
}

}  // namespace uxethce
