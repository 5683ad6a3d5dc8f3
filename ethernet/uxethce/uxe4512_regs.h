// The UXE4512 hardware by name: its USB identity and endpoints, the vendor
// requests on the default pipe, the chip registers they address, and the
// registers of its internal PHY. The driver reaches the chip only through
// these names.
#pragma once

#include <windows.h>

namespace uxethce::regs {

// ---- USB identity and endpoints -------------------------------------------------
constexpr DWORD kVendorId = 0x9710;
constexpr DWORD kProductId = 0x7830;
constexpr UCHAR kBulkOutEndpoint = 0x02;  // one frame per transfer
constexpr UCHAR kBulkInEndpoint = 0x81;   // one frame and a trailing status byte per transfer

// ---- vendor requests (default pipe) ---------------------------------------------
constexpr UCHAR kRequestTypeOut = 0x40;  // vendor, to the device
constexpr UCHAR kRequestTypeIn = 0xC0;   // vendor, from the device
constexpr UCHAR kRequestWriteRegister = 0x0D;  // wIndex: the first register, wLength: bytes
constexpr UCHAR kRequestReadRegister = 0x0E;
constexpr UCHAR kRequestWake = 0x10;  // no data, once before the station address is read

// ---- chip registers (wIndex) ----------------------------------------------------
constexpr USHORT kMulticastHash = 0x00;  // 8 bytes: bit (c >> 26) & 7 of byte c >> 29
constexpr USHORT kMulticastHashBytes = 8;
// The hash is the CRC-32 of the address, fed low bit first from all ones.
constexpr ULONG kHashCrcStart = 0xFFFFFFFFu;
constexpr ULONG kHashCrcPolynomial = 0x04C11DB7u;
constexpr int kHashByteShift = 29;
constexpr int kHashBitShift = 26;
constexpr ULONG kHashBitMask = 7;

constexpr USHORT kPhyData = 0x0A;  // 2 bytes, little-endian
constexpr USHORT kPhyDataBytes = 2;

constexpr USHORT kPhyCommand1 = 0x0C;  // 1 byte: the operation and the PHY address
constexpr UCHAR kPhyAddress = 0x01;
constexpr UCHAR kPhyOpRead = 0x40;
constexpr UCHAR kPhyOpWrite = 0x20;
constexpr UCHAR kPhyCommandRead = kPhyOpRead | kPhyAddress;    // 0x41
constexpr UCHAR kPhyCommandWrite = kPhyOpWrite | kPhyAddress;  // 0x21

constexpr USHORT kPhyCommand2 = 0x0D;  // 1 byte: start OR the PHY register; done as read
constexpr UCHAR kPhyStart = 0x80;
constexpr UCHAR kPhyRegisterMask = 0x1F;
constexpr UCHAR kPhyDone = 0x40;

constexpr USHORT kConfiguration = 0x0E;  // 1 byte
constexpr UCHAR kConfigPromiscuous = 0x01;
constexpr UCHAR kConfigMulticast = 0x02;
constexpr UCHAR kConfigFilterBits = kConfigPromiscuous | kConfigMulticast;
constexpr UCHAR kConfigBringUp = 0x3A;  // ORed in at bring-up (bits 0x08, 0x10, 0x20 as they stand)
constexpr UCHAR kConfigResume = 0x1A;   // ORed in on the return to D0

constexpr USHORT kStationAddress = 0x0F;  // 6 bytes
constexpr USHORT kStationAddressBytes = 6;

// ---- the PHY's registers (IEEE 802.3 clause 22) ---------------------------------
constexpr UCHAR kPhyControl = 0;
constexpr USHORT kControlFullDuplex = 0x0100;
constexpr USHORT kControlRestartAutoNeg = 0x0200;
constexpr USHORT kControlAutoNegEnable = 0x1000;
constexpr USHORT kControlKept = 0xCCFF;  // speed select and the other cleared bits go
constexpr USHORT kControlBringUp = kControlAutoNegEnable | kControlRestartAutoNeg | kControlFullDuplex;

constexpr UCHAR kPhyStatus = 1;
constexpr USHORT kStatusLinkUp = 0x0004;
constexpr USHORT kStatusAutoNegComplete = 0x0020;

constexpr UCHAR kPhyAdvertisement = 4;
constexpr UCHAR kPhyPartnerAbility = 5;
// Ability bits of both.
constexpr USHORT kAbilitySelector8023 = 0x0001;
constexpr USHORT kAbility10Half = 0x0020;
constexpr USHORT kAbility10Full = 0x0040;
constexpr USHORT kAbility100Half = 0x0080;
constexpr USHORT kAbility100Full = 0x0100;
constexpr USHORT kAbilityPause = 0x0400;
constexpr USHORT kAbility10 = kAbility10Half | kAbility10Full;
constexpr USHORT kAbility100 = kAbility100Half | kAbility100Full;
constexpr USHORT kAdvertised10 = kAbilityPause | kAbility10 | kAbilitySelector8023;  // 0x0461

}  // namespace uxethce::regs
