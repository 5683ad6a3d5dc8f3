// The chip level: the banked register window, the PC card's attribute space
// and CIS, soft reset and identity, station address, initialisation, the
// multicast table and the copy of a frame into chip memory.
#include <ceddk.h>

#include "pcnic.h"

namespace lanbox {
using namespace regs;
namespace {

constexpr ULONG kWindowBytes = 0x10000;
constexpr DWORD kAttributeAddress = 0xB0000000u;
constexpr DWORD kRegBaseInPage = 0x3FFu;  // the window is mapped from "RegBase" with these bits cleared
// A count of register reads, not a time: how long the wait lasts depends on how fast the bus
// answers.
constexpr ULONG kMmuReads = 10000;

// Offsets are in bytes, so the base is cast to a byte pointer before the addition; adding to the
// USHORT pointer directly would double every offset.
volatile USHORT* Reg(ULONG offset) {
    return reinterpret_cast<volatile USHORT*>(reinterpret_cast<volatile UCHAR*>(Driver().registers) + offset);
}

// Reserves and maps `bytes` of kernel address space; 0 on failure.
volatile UCHAR* MapWindow(DWORD kernelAddress, PVOID* reservation) {
    PVOID p = VirtualAlloc(nullptr, kWindowBytes, MEM_RESERVE, PAGE_NOACCESS);
    if (p == nullptr) return nullptr;
    if (!VirtualCopy(p, reinterpret_cast<LPVOID>(uintptr_t(kernelAddress)), kWindowBytes,
                     PAGE_READWRITE | PAGE_NOCACHE)) {
        // The reservation is given back here because the caller's pointer is written only on
        // success. It stays null after a failure, so a later detection tries the mapping again.
        VirtualFree(p, 0, MEM_RELEASE);
        return nullptr;
    }
    *reservation = p;
    return static_cast<volatile UCHAR*>(p);
}

UCHAR Attr(ULONG offset) { return READ_REGISTER_UCHAR(Driver().attribute + offset); }
void SetAttr(ULONG offset, UCHAR v) { WRITE_REGISTER_UCHAR(Driver().attribute + offset, v); }

// The PC card: its configuration option register set up as the card needs.
BOOL ConfigureCard() {
    // The attribute window is mapped on the first call and kept, so a later detection reuses it
    // and repeats only the walk and the register writes.
    PcNicDriver& d = Driver();
    if (d.attribute == nullptr) {
        d.attribute = MapWindow(kAttributeAddress, &d.attributeReservation);
        if (d.attribute == nullptr) return FALSE;
    }
    if (!PcNicWalkCis(d.attribute, kWindowBytes, &d.configBase, &d.manufacturer)) return FALSE;
    const ULONG cor = d.configBase;
    // The reset bit is set, held, cleared and given a longer delay before the enable bit is merged
    // into whatever the option register then reads.
    SetAttr(cor + kConfigOption, kCorSoftReset);
    PcNicBusyDelay(500);
    SetAttr(cor + kConfigOption, 0);
    PcNicBusyDelay(5000);
    SetAttr(cor + kConfigOption, UCHAR(Attr(cor + kConfigOption) | kCorFunctionEnable));
    SetAttr(cor + kConfigStatus, kConfigStatusClear);
    if (d.manufacturer == kManufacturerRewrites) {
        SetAttr(cor + kManufacturerReg1, Attr(cor + kManufacturerReg1));
        SetAttr(cor + kManufacturerReg2, Attr(cor + kManufacturerReg2));
    }
    PcNicBusyDelay(500);
    // Needs Driver().registers set already, since the bank select and the revision read go through
    // the I/O window and not the attribute window.
    SelectBank(kBankMulticast);
    (void)ReadReg(kRevision);
    return TRUE;
}

}  // namespace

// The register helpers below do not choose a bank: the same offset reaches another register in
// another bank, so the caller selects first. Only the bank select register itself is used without
// that step.
void SelectBank(USHORT bank) { WRITE_REGISTER_USHORT(Reg(kBankSelect), USHORT(kBankSelectHigh | bank)); }
USHORT CurrentBank() { return USHORT(READ_REGISTER_USHORT(Reg(kBankSelect)) & kBankMask); }
USHORT ReadReg(ULONG offset) { return READ_REGISTER_USHORT(Reg(offset)); }
void ReadRegWords(ULONG offset, PUSHORT words, ULONG count) { READ_REGISTER_BUFFER_USHORT(Reg(offset), words, count); }
void WriteReg(ULONG offset, USHORT value) { WRITE_REGISTER_USHORT(Reg(offset), value); }

// Spins without sleeping, 2000 turns per unit, so 500 gives 1,000,000 turns. The volatile variable
// keeps the compiler from dropping the loop; the real time depends on the processor.
void PcNicBusyDelay(ULONG count) {
    volatile ULONG turns = 0;
    for (ULONG i = 0; i < count * 2000; i++) turns = i;
    (void)turns;
}

// The packet bank must be selected on entry. FALSE means the busy bit was still set at the last
// read; with `reads` 0 the answer is FALSE at once.
BOOL PcNicWaitMmu(ULONG reads) {
    for (ULONG i = 0; i < reads; i++)
        if ((ReadReg(kMmuCommand) & kMmuBusy) == 0) return TRUE;
    return FALSE;
}

// Walks the tuple chain, whose bytes lie kTupleStride apart: code, link, then `link` body bytes.
// The outputs are written only when a matching tuple turns up, so otherwise they keep the caller's
// values, and the final range check then judges that old configBase.
BOOL PcNicWalkCis(volatile const UCHAR* attribute, ULONG size, ULONG* configBase, USHORT* manufacturer) {
    // The link is a single byte, so a body always fits in 256 bytes.
    UCHAR body[256];
    ULONG at = 0;  // attribute address of the tuple's code byte
    while (at < size) {
        const UCHAR code = READ_REGISTER_UCHAR(const_cast<volatile UCHAR*>(attribute + at));
        if (code == kTupleEnd) break;
        // A null tuple is a lone code byte without a link, so the walk moves on by one stride
        // only.
        if (code == kTupleNull) {
            at += kTupleStride;
            continue;
        }
        if (at + kTupleStride >= size) break;  // no terminator before the window's end
        const UCHAR link = READ_REGISTER_UCHAR(const_cast<volatile UCHAR*>(attribute + at + kTupleStride));
        if (link == kTupleEnd) break;  // end of the chain
        const ULONG first = at + 2 * kTupleStride;
        // Tests the address of the last body byte. An empty body is let through first, because
        // link - 1 would wrap round to a huge number.
        if (link != 0 && first + kTupleStride * (ULONG(link) - 1) >= size) return FALSE;
        for (ULONG i = 0; i < link; i++)
            body[i] = READ_REGISTER_UCHAR(const_cast<volatile UCHAR*>(attribute + first + kTupleStride * i));
        // Both tuples count only with the exact expected length, and a later match replaces an
        // earlier one. Values are low byte first: body bytes 0xF0, 0x03 give 0x03F0.
        if (code == kTupleConfig && link == kTupleConfigLink) *configBase = ULONG(body[2] | (body[3] << 8));
        if (code == kTupleManufacturer && link == kTupleManufacturerLink)
            *manufacturer = USHORT(body[0] | (body[1] << 8));
        // With a link of 3 the next tuple starts five strides after this one: code, link and three
        // body bytes.
        at = first + kTupleStride * ULONG(link);
    }
    // The option register and the bytes up to 14 past it must be there.
    return *configBase + kManufacturerReg2 < size;
}

// Returns 1 only when the revision belongs to the expected family and the MMU reset has finished.
// Windows mapped here stay mapped after a failure and are reused by the next call.
int PcNicDetectChip(PcNicAdapter* a) {
    PcNicDriver& d = Driver();
    if (d.regBase == 0) {
        // A PC card: its registers where the I/O port registration put them.
        if (a->portMapping == nullptr) return 0;
        // Must come before ConfigureCard, which ends by reading a chip register through this
        // pointer.
        d.registers = static_cast<volatile USHORT*>(a->portMapping);
        if (!ConfigureCard()) return 0;
    } else if (d.registerReservation == nullptr) {
        // The mapping starts at a 1 KB boundary and the remainder is added to the pointer: a
        // regBase ending in 0x300 maps from 0x300 lower and then adds 0x300.
        volatile UCHAR* w = MapWindow(d.regBase & ~kRegBaseInPage, &d.registerReservation);
        if (w == nullptr) return 0;
        d.registers = reinterpret_cast<volatile USHORT*>(w + (d.regBase & kRegBaseInPage));
    }
    SelectBank(kBankTxRx);
    WriteReg(kReceiveControl, kRcrSoftReset);
    Sleep(10);
    WriteReg(kReceiveControl, kRcrOff);
    // The chip gets 800 ms after the reset is lifted before its revision is read.
    Sleep(800);
    SelectBank(kBankMulticast);
    d.revision = ReadReg(kRevision);
    if ((d.revision & kRevisionMask) != kRevisionFamily) return 0;
    SelectBank(kBankSetup);
    WriteReg(kControl, kControlAtDetection);
    WriteReg(kConfiguration, kConfigAtDetection);
    SelectBank(kBankPacket);
    WriteReg(kMmuCommand, kMmuReset);
    return PcNicWaitMmu(kMmuReads) ? 1 : 0;
}

// An override of all ones or all zeros counts as none, and the address already in the chip stands.
// In both cases the address is read back from the registers, so the adapter reports what the chip
// holds.
int PcNicReadMac(PcNicAdapter* a) {
    const USHORT* w = Driver().overrideWords;
    SelectBank(kBankSetup);
    const bool allOnes = w[0] == 0xFFFF && w[1] == 0xFFFF && w[2] == 0xFFFF;
    const bool allZero = w[0] == 0 && w[1] == 0 && w[2] == 0;
    // Override words carry the earlier address byte in their high half, the registers in their low
    // half: 0x0011 is written as 0x1100 and read back below as bytes 00, 11.
    if (!allOnes && !allZero)
        for (int i = 0; i < kIndividualAddressWords; i++)
            WriteReg(kIndividualAddress + 2 * i, USHORT((w[i] >> 8) | (w[i] << 8)));
    for (int i = 0; i < kIndividualAddressWords; i++) {
        const USHORT v = ReadReg(kIndividualAddress + 2 * i);
        a->permanentAddress[2 * i] = UCHAR(v);
        a->permanentAddress[2 * i + 1] = UCHAR(v >> 8);
    }
    NdisMoveMemory(a->currentAddress, a->permanentAddress, 6);
    return 1;
}

// Each address sets one bit: the top bits of its CRC pick the byte, a lower field the bit.
// Addresses that share a hash share the bit, and entries past kMaxMulticast are ignored.
void PcNicComputeMulticast(const PcNicAdapter* a, UCHAR table[kMulticastBytes]) {
    for (int i = 0; i < kMulticastBytes; i++) table[i] = 0;
    for (ULONG k = 0; k < a->multicastCount && k < kMaxMulticast; k++) {
        const ULONG c = PcNicCrc(a->multicast[k], 6);
        const ULONG byte = c >> kHashByteShift;
        table[byte] = UCHAR(table[byte] | (1u << ((c >> kHashBitShift) & kHashBitMask)));
    }
}

// The register shifts left while each byte is fed lowest bit first. There is no final inversion,
// so a length of 0 returns the start value.
ULONG PcNicCrc(const UCHAR* bytes, UINT length) {
    ULONG crc = kHashCrcStart;
    for (UINT i = 0; i < length; i++) {
        UCHAR b = bytes[i];
        for (int k = 0; k < 8; k++) {
            const ULONG in = ((crc >> 31) ^ b) & 1;
            crc <<= 1;
            if (in) crc ^= kHashCrcPolynomial;
            b = UCHAR(b >> 1);
        }
    }
    return crc;
}

// Pairs bytes low first, so 0x01, 0x80 becomes 0x8001. Leaves the multicast bank selected.
static void WriteTable(const UCHAR table[kMulticastBytes]) {
    SelectBank(kBankMulticast);
    for (int i = 0; i < kMulticastWords; i++)
        WriteReg(kMulticastTable + 2 * i, USHORT(table[2 * i] | (table[2 * i + 1] << 8)));
}

int PcNicInitChip(PcNicAdapter* a) {
    SelectBank(kBankTxRx);
    WriteReg(kReceiveControl, kRcrSoftReset);
    Sleep(10);
    // The reset bit must read back as set; otherwise initialisation stops before anything else is
    // programmed.
    if ((ReadReg(kReceiveControl) & kRcrSoftReset) == 0) return 0;
    WriteReg(kReceiveControl, kRcrOff);
    Sleep(10);
    SelectBank(kBankSetup);
    WriteReg(kControl, kControlAtInit);
    SelectBank(kBankTxRx);
    WriteReg(kTransmitControl, kTcrInitialising);
    SelectBank(kBankPacket);
    // What is pending is written back first and the mask last, so maskShadow is the value the
    // final write leaves.
    WriteReg(kInterrupt, ReadReg(kInterrupt));
    WriteReg(kInterrupt, a->maskShadow);
    UCHAR table[kMulticastBytes];
    if (a->packetFilter & NDIS_PACKET_TYPE_ALL_MULTICAST) {
        for (int i = 0; i < kMulticastBytes; i++) table[i] = kMulticastAllByte;
    } else {
        PcNicComputeMulticast(a, table);
    }
    WriteTable(table);
    PcNicBankCycle();
    return 1;
}

// Kept apart from PcNicInitChip, which leaves the receiver off, so reception starts only once the
// tables and mask are in place.
void PcNicEnable(PcNicAdapter* a) {
    SelectBank(kBankTxRx);
    WriteReg(kTransmitControl, kTcrRunning);
    WriteReg(kReceiveControl, a->rcrShadow);
}

void PcNicReceiverOff() {
    SelectBank(kBankTxRx);
    WriteReg(kReceiveControl, kRcrOff);
}

int PcNicReceiverStopped() {
    SelectBank(kBankTxRx);
    return (ReadReg(kReceiveControl) & kRcrReceiveEnable) == 0 ? 1 : 0;
}

int PcNicReinitialise(PcNicAdapter* a) {
    if (!PcNicDetectChip(a)) return 0;
    if (!PcNicInitChip(a)) return 0;
    PcNicEnable(a);
    return 1;
}

// Sleeps about 850 ms when all goes well: 20 here, 810 in detection and 20 in initialisation. The
// caller must be able to sleep.
int PcNicChipReset(PcNicAdapter* a) {
    SelectBank(kBankTxRx);
    WriteReg(kReceiveControl, kRcrOff);
    WriteReg(kReceiveControl, kRcrSoftReset);
    Sleep(10);
    if ((ReadReg(kReceiveControl) & kRcrSoftReset) == 0) return 0;
    WriteReg(kReceiveControl, kRcrOff);
    Sleep(10);
    return PcNicReinitialise(a);
}

void PcNicWriteMulticast(PcNicAdapter* a) {
    UCHAR table[kMulticastBytes];
    PcNicComputeMulticast(a, table);
    WriteTable(table);
    PcNicBankCycle();
    SelectBank(kBankMulticast);
    Driver().revision = ReadReg(kRevision);
}

void PcNicWriteAllMulticast(PcNicAdapter*) {
    UCHAR table[kMulticastBytes];
    for (int i = 0; i < kMulticastBytes; i++) table[i] = kMulticastAllByte;
    WriteTable(table);
}

void PcNicWriteRcr(PcNicAdapter* a) {
    SelectBank(kBankTxRx);
    WriteReg(kReceiveControl, a->rcrShadow);
}

// Restores the bank it found, so a caller's selection survives.
void PcNicBankCycle() {
    const USHORT was = CurrentBank();
    for (USHORT b = 0; b < kBanks; b++) SelectBank(b);
    SelectBank(was);
}

// Expects a finished allocation, whose packet number is taken from the result register. `total`
// must equal the sum of the buffer lengths, because the size word comes from it and the data from
// the chain.
void PcNicCopyToChip(PcNicAdapter*, PNDIS_PACKET packet, UINT total) {
    SelectBank(kBankPacket);
    WriteReg(kPacketNumber, USHORT(ReadReg(kPacketNumber) >> kAllocationResultShift));
    WriteReg(kPointer, kPointerAutoWrite);
    WriteReg(kData, kFrameStatusBlank);
    WriteReg(kData, USHORT(FrameBytes(total)));
    // Words low byte first; a byte left at the end of one buffer pairs with
    // the first of the next.
    bool pending = false;
    UCHAR held = 0;
    PNDIS_BUFFER buffer = nullptr;
    NdisQueryPacket(packet, nullptr, nullptr, &buffer, nullptr);
    while (buffer != nullptr) {
        PVOID va = nullptr;
        UINT length = 0;
        NdisQueryBuffer(buffer, &va, &length);
        const UCHAR* p = static_cast<const UCHAR*>(va);
        for (UINT i = 0; i < length; i++) {
            // Buffers A B C and D E F go out as the words BA, DC, FE. The held byte survives the
            // buffer change, and an empty buffer changes nothing.
            if (pending) {
                WriteReg(kData, USHORT(held | (p[i] << 8)));
                pending = false;
            } else {
                held = p[i];
                pending = true;
            }
        }
        NdisGetNextBuffer(buffer, &buffer);
    }
    // An odd last byte travels inside the control word; an even frame gets a control word without
    // data. Queuing comes after this, once the whole frame is in chip memory.
    WriteReg(kData, pending ? USHORT(kControlWordOddCrc | held) : kControlWordCrc);
    WriteReg(kMmuCommand, kMmuEnqueuePacket);
}

}  // namespace lanbox
