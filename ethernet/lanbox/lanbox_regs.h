// The LANBOX hardware by name: the controller's four register banks, its
// frame layout in packet memory, and the PC card's attribute space and probe.
// The driver reaches every register, bit and command through these names.
#pragma once

#include <windows.h>

namespace lanbox::regs {

// ---- every bank -----------------------------------------------------------------
// 16-bit registers at byte offsets 0 to 14; offset 14 selects the bank.
constexpr ULONG kBankSelect = 14;
constexpr USHORT kBankSelectHigh = 0x3300;  // written with the bank, reads back in the high byte
constexpr USHORT kBankMask = 0x0003;

constexpr USHORT kBankTxRx = 0;       // transmit control, EPH status, receive control
constexpr USHORT kBankSetup = 1;      // configuration, individual address, control
constexpr USHORT kBankPacket = 2;     // MMU, packet number, FIFO, pointer, data, interrupts
constexpr USHORT kBankMulticast = 3;  // multicast table, revision
constexpr USHORT kBanks = 4;

// ---- bank 0 ---------------------------------------------------------------------
constexpr ULONG kTransmitControl = 0;
constexpr USHORT kTcrEnable = 0x0001;
constexpr USHORT kTcrInitialising = 0x0002;  // the value initialisation writes
constexpr USHORT kTcrPadEnable = 0x0080;
constexpr USHORT kTcrRunning = kTcrEnable | kTcrPadEnable;

constexpr ULONG kEphStatus = 2;
constexpr USHORT kEphLinkUp = 0x4000;

constexpr ULONG kReceiveControl = 4;
constexpr USHORT kRcrPromiscuous = 0x0002;
constexpr USHORT kRcrAllMulticast = 0x0004;
constexpr USHORT kRcrReceiveEnable = 0x0100;
constexpr USHORT kRcrStripCrc = 0x0200;
constexpr USHORT kRcrSoftReset = 0x8000;
constexpr USHORT kRcrOff = 0;
constexpr USHORT kRcrShadowStart = kRcrStripCrc | kRcrReceiveEnable;

// ---- bank 1 ---------------------------------------------------------------------
constexpr ULONG kConfiguration = 0;
constexpr USHORT kConfigAtDetection = 0x10B2;  // clock and PHY settings as they stand

constexpr ULONG kIndividualAddress = 4;  // three words: station address bytes 0-1, 2-3, 4-5, low byte first
constexpr int kIndividualAddressWords = 3;

constexpr ULONG kControl = 12;
constexpr USHORT kControlEphEnable = 0x0080;  // cleared and set again to acknowledge an EPH event
constexpr USHORT kControlAtDetection = 0x00A0;
constexpr USHORT kControlAtInit = 0x09A0;

// ---- bank 2 ---------------------------------------------------------------------
constexpr ULONG kMmuCommand = 0;
constexpr USHORT kMmuBusy = 0x0001;  // as read
constexpr USHORT kMmuAllocate = 0x20;           // OR the pages (frame bytes >> kPageShift)
constexpr USHORT kMmuReset = 0x40;
constexpr USHORT kMmuRemoveRelease = 0x80;      // the received frame at the FIFO's head
constexpr USHORT kMmuReleasePacket = 0xA0;      // the one in the packet number register
constexpr USHORT kMmuEnqueuePacket = 0xC0;      // the one in the packet number register, for transmission
constexpr UINT kPageShift = 8;
constexpr UINT kPagesMask = 0xFF;

constexpr ULONG kPacketNumber = 2;      // packet number (low byte), allocation result (high byte)
constexpr UINT kAllocationResultShift = 8;

constexpr ULONG kFifoPorts = 4;         // low byte: the packet whose transmission ended
constexpr USHORT kFifoPacketMask = 0x007F;

constexpr ULONG kPointer = 6;
constexpr USHORT kPointerRead = 0x2000;          // read from offset 0 of the packet
constexpr USHORT kPointerAutoWrite = 0x4000;     // auto-increment write from offset 0
constexpr USHORT kPointerReceiveRead = 0xE000;   // receive area, auto-increment read

constexpr ULONG kData = 8;  // 16-bit data port

constexpr ULONG kInterrupt = 12;  // status and acknowledge (low byte), mask (high byte)
constexpr USHORT kIntReceive = 0x01;
constexpr USHORT kIntTransmit = 0x02;
constexpr USHORT kIntAllocation = 0x08;
constexpr USHORT kIntOverrun = 0x10;
constexpr USHORT kIntEph = 0x20;
constexpr USHORT kIntStatusMask = 0x00FF;
constexpr UINT kIntMaskShift = 8;
constexpr USHORT kIntMaskOff = 0;
constexpr USHORT kIntServiced = kIntReceive | kIntTransmit | kIntOverrun | kIntEph;
constexpr USHORT kIntMaskAllocation = USHORT(kIntAllocation << kIntMaskShift);
constexpr USHORT kIntMaskShadowStart = USHORT(kIntServiced << kIntMaskShift);  // 0x3300

// ---- bank 3 ---------------------------------------------------------------------
constexpr ULONG kMulticastTable = 0;  // four words: table bytes 0-7, low byte first
constexpr int kMulticastWords = 4;
constexpr int kMulticastBytes = 8;
constexpr UCHAR kMulticastAllByte = 0xFF;  // every group address
// An address's bit: bit (c >> 26) & 7 of byte c >> 29, c the CRC-32 of the
// address fed low bit first from all ones.
constexpr ULONG kHashCrcStart = 0xFFFFFFFFu;
constexpr ULONG kHashCrcPolynomial = 0x04C11DB7u;
constexpr int kHashByteShift = 29;
constexpr int kHashBitShift = 26;
constexpr ULONG kHashBitMask = 7;

constexpr ULONG kRevision = 10;
constexpr USHORT kRevisionMask = 0xFFF0;
constexpr USHORT kRevisionFamily = 0x3340;

// ---- frame layout in packet memory (words at the data port) ---------------------
// Status word, byte count word, data bytes (low byte first), control word.
constexpr USHORT kTxStatusOk = 0x0001;
constexpr USHORT kRxAlignmentError = 0x8000;
constexpr USHORT kRxBadCrc = 0x2000;
constexpr USHORT kRxTooLong = 0x0800;
constexpr USHORT kRxTooShort = 0x0400;
constexpr USHORT kRxErrors = kRxAlignmentError | kRxBadCrc | kRxTooLong | kRxTooShort;
constexpr USHORT kByteCountMask = 0x07FF;
constexpr USHORT kFrameStatusBlank = 0;
constexpr USHORT kControlWordCrc = 0x1000;  // even length: append CRC
constexpr USHORT kControlWordOdd = 0x2000;  // its low byte is the last data byte
constexpr USHORT kControlWordOddCrc = kControlWordCrc | kControlWordOdd;
constexpr UINT kFrameOverhead = 6;  // status, byte count and control words

// Bytes of a frame of `length` data bytes in chip memory: the control word
// carries the last byte of an odd length.
constexpr UINT FrameBytes(UINT length) { return length & 1 ? length + kFrameOverhead - 1 : length + kFrameOverhead; }

// ---- the PC card's attribute space ------------------------------------------------
// One CIS byte at every even address: code, link, then the body.
constexpr UCHAR kTupleNull = 0x00;  // no link byte
constexpr UCHAR kTupleEnd = 0xFF;
constexpr UCHAR kTupleConfig = 0x1A;   // body bytes 2-3: configuration register base
constexpr UCHAR kTupleConfigLink = 5;
constexpr UCHAR kTupleManufacturer = 0x20;  // body bytes 0-1: manufacturer code
constexpr UCHAR kTupleManufacturerLink = 4;
constexpr ULONG kTupleStride = 2;

// At the configuration register base.
constexpr ULONG kConfigOption = 0;
constexpr UCHAR kCorSoftReset = 0x80;
constexpr UCHAR kCorFunctionEnable = 0x01;
constexpr ULONG kConfigStatus = 2;
constexpr UCHAR kConfigStatusClear = 0;
constexpr UCHAR kConfigStatusRequested = 0x21;  // the value the configuration request asks for
// A card of this manufacturer has two more registers read and written back.
constexpr USHORT kManufacturerRewrites = 0x0140;
constexpr ULONG kManufacturerReg1 = 12, kManufacturerReg2 = 14;

// ---- the probe through the card's I/O window ------------------------------------
// The I/O windows of 32 ports a card's configuration may offer; the first is
// the driver's default.
constexpr ULONG kIoBases[] = {0x300, 0x320, 0x340, 0x360};
constexpr ULONG kDefaultIoBase = kIoBases[0];
constexpr ULONG kProbeByte = 0;
constexpr ULONG kProbeClearByte = 15;
constexpr UCHAR kProbeWrite = 0x21;  // '!'
constexpr UCHAR kProbeClear = 0;
constexpr UCHAR kProbeAnswerSame = 0x21;  // '!'
constexpr UCHAR kProbeAnswerOther = 0x23; // '#'

}  // namespace lanbox::regs
