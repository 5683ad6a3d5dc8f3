// The chip level: the banked register window, the PC card's attribute space
// and CIS, soft reset and identity, station address, initialisation, the
// multicast table and the copy of a frame into chip memory.
#include <ceddk.h>

#include "pcnic.h"

namespace lanbox {
namespace {

constexpr ULONG kWindowBytes = 0x10000;
constexpr DWORD kAttributeAddress = 0xB0000000u;
constexpr ULONG kMmuReads = 10000;

constexpr ULONG kBankSelect = 14;
// bank 0
constexpr ULONG kTcr = 0, kRcr = 4;  // the EPH status (2) is read by the interrupt path
// bank 1
constexpr ULONG kConfig = 0, kIa = 4, kControl = 12;
// bank 2
constexpr ULONG kMmu = 0, kPnr = 2, kPointer = 6, kData = 8, kInterrupt = 12;
// bank 3
constexpr ULONG kMulticast = 0, kRevision = 10;

volatile USHORT* Reg(ULONG offset) {
    return reinterpret_cast<volatile USHORT*>(reinterpret_cast<volatile UCHAR*>(Driver().registers) + offset);
}

// Reserves and maps `bytes` of kernel address space; 0 on failure.
volatile UCHAR* MapWindow(DWORD kernelAddress, PVOID* reservation) {
    PVOID p = VirtualAlloc(nullptr, kWindowBytes, MEM_RESERVE, PAGE_NOACCESS);
    if (p == nullptr) return nullptr;
    if (!VirtualCopy(p, reinterpret_cast<LPVOID>(uintptr_t(kernelAddress)), kWindowBytes,
                     PAGE_READWRITE | PAGE_NOCACHE)) {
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
    PcNicDriver& d = Driver();
    if (d.attribute == nullptr) {
        d.attribute = MapWindow(kAttributeAddress, &d.attributeReservation);
        if (d.attribute == nullptr) return FALSE;
    }
    if (!PcNicWalkCis(d.attribute, kWindowBytes, &d.configBase, &d.manufacturer)) return FALSE;
    const ULONG cor = d.configBase;
    SetAttr(cor, 0x80);  // soft reset
    PcNicBusyDelay(500);
    SetAttr(cor, 0);
    PcNicBusyDelay(5000);
    SetAttr(cor, UCHAR(Attr(cor) | 0x01));  // function enabled
    SetAttr(cor + 2, 0);
    if (d.manufacturer == 0x0140) {
        SetAttr(cor + 12, Attr(cor + 12));
        SetAttr(cor + 14, Attr(cor + 14));
    }
    PcNicBusyDelay(500);
    SelectBank(3);
    (void)ReadReg(kRevision);
    return TRUE;
}

}  // namespace

void SelectBank(USHORT bank) { WRITE_REGISTER_USHORT(Reg(kBankSelect), USHORT(0x3300 | bank)); }
USHORT CurrentBank() { return USHORT(READ_REGISTER_USHORT(Reg(kBankSelect)) & 0x0003); }
USHORT ReadReg(ULONG offset) { return READ_REGISTER_USHORT(Reg(offset)); }
void WriteReg(ULONG offset, USHORT value) { WRITE_REGISTER_USHORT(Reg(offset), value); }

void PcNicBusyDelay(ULONG count) {
    volatile ULONG turns = 0;
    for (ULONG i = 0; i < count * 2000; i++) turns = i;
    (void)turns;
}

BOOL PcNicWaitMmu(ULONG reads) {
    for (ULONG i = 0; i < reads; i++)
        if ((ReadReg(kMmu) & 0x0001) == 0) return TRUE;
    return FALSE;
}

BOOL PcNicWalkCis(volatile const UCHAR* attribute, ULONG size, ULONG* configBase, USHORT* manufacturer) {
    UCHAR body[256];
    ULONG at = 0;  // attribute address of the tuple's code byte
    while (at < size) {
        const UCHAR code = READ_REGISTER_UCHAR(const_cast<volatile UCHAR*>(attribute + at));
        if (code == 0xFF) break;
        if (code == 0x00) {  // a null tuple has no link byte
            at += 2;
            continue;
        }
        if (at + 2 >= size) break;  // no terminator before the window's end
        const UCHAR link = READ_REGISTER_UCHAR(const_cast<volatile UCHAR*>(attribute + at + 2));
        if (link == 0xFF) break;  // end of the chain
        const ULONG first = at + 4;
        if (link != 0 && first + 2 * (ULONG(link) - 1) >= size) return FALSE;
        for (ULONG i = 0; i < link; i++)
            body[i] = READ_REGISTER_UCHAR(const_cast<volatile UCHAR*>(attribute + first + 2 * i));
        if (code == 0x1A && link == 5) *configBase = ULONG(body[2] | (body[3] << 8));
        if (code == 0x20 && link == 4) *manufacturer = USHORT(body[0] | (body[1] << 8));
        at = first + 2 * ULONG(link);
    }
    // The option register and the bytes up to 14 past it must be there.
    return *configBase + 14 < size;
}

int PcNicDetectChip(PcNicAdapter* a) {
    PcNicDriver& d = Driver();
    if (d.regBase == 0) {
        // A PC card: its registers where the I/O port registration put them.
        if (a->portMapping == nullptr) return 0;
        d.registers = static_cast<volatile USHORT*>(a->portMapping);
        if (!ConfigureCard()) return 0;
    } else if (d.registerReservation == nullptr) {
        volatile UCHAR* w = MapWindow(d.regBase & ~0x3FFu, &d.registerReservation);
        if (w == nullptr) return 0;
        d.registers = reinterpret_cast<volatile USHORT*>(w + (d.regBase & 0x3FFu));
    }
    SelectBank(0);
    WriteReg(kRcr, 0x8000);
    Sleep(10);
    WriteReg(kRcr, 0);
    Sleep(800);
    SelectBank(3);
    d.revision = ReadReg(kRevision);
    if ((d.revision & 0xFFF0) != 0x3340) return 0;
    SelectBank(1);
    WriteReg(kControl, 0x00A0);
    WriteReg(kConfig, 0x10B2);
    SelectBank(2);
    WriteReg(kMmu, 0x40);
    return PcNicWaitMmu(kMmuReads) ? 1 : 0;
}

int PcNicReadMac(PcNicAdapter* a) {
    const USHORT* w = Driver().overrideWords;
    SelectBank(1);
    const bool allOnes = w[0] == 0xFFFF && w[1] == 0xFFFF && w[2] == 0xFFFF;
    const bool allZero = w[0] == 0 && w[1] == 0 && w[2] == 0;
    if (!allOnes && !allZero)
        for (int i = 0; i < 3; i++) WriteReg(kIa + 2 * i, USHORT((w[i] >> 8) | (w[i] << 8)));
    for (int i = 0; i < 3; i++) {
        const USHORT v = ReadReg(kIa + 2 * i);
        a->permanentAddress[2 * i] = UCHAR(v);
        a->permanentAddress[2 * i + 1] = UCHAR(v >> 8);
    }
    NdisMoveMemory(a->currentAddress, a->permanentAddress, 6);
    return 1;
}

void PcNicComputeMulticast(const PcNicAdapter* a, UCHAR table[8]) {
    for (int i = 0; i < 8; i++) table[i] = 0;
    for (ULONG k = 0; k < a->multicastCount && k < kMaxMulticast; k++) {
        const ULONG c = PcNicCrc(a->multicast[k], 6);
        table[c >> 29] = UCHAR(table[c >> 29] | (1u << ((c >> 26) & 7)));
    }
}

ULONG PcNicCrc(const UCHAR* bytes, UINT length) {
    ULONG crc = 0xFFFFFFFFu;
    for (UINT i = 0; i < length; i++) {
        UCHAR b = bytes[i];
        for (int k = 0; k < 8; k++) {
            const ULONG in = ((crc >> 31) ^ b) & 1;
            crc <<= 1;
            if (in) crc ^= 0x04C11DB7u;
            b = UCHAR(b >> 1);
        }
    }
    return crc;
}

static void WriteTable(const UCHAR table[8]) {
    SelectBank(3);
    for (int i = 0; i < 4; i++) WriteReg(kMulticast + 2 * i, USHORT(table[2 * i] | (table[2 * i + 1] << 8)));
}

int PcNicInitChip(PcNicAdapter* a) {
    SelectBank(0);
    WriteReg(kRcr, 0x8000);
    Sleep(10);
    if ((ReadReg(kRcr) & 0x8000) == 0) return 0;
    WriteReg(kRcr, 0);
    Sleep(10);
    SelectBank(1);
    WriteReg(kControl, 0x09A0);
    SelectBank(0);
    WriteReg(kTcr, 0x0002);
    SelectBank(2);
    WriteReg(kInterrupt, ReadReg(kInterrupt));
    WriteReg(kInterrupt, a->maskShadow);
    UCHAR table[8];
    if (a->packetFilter & NDIS_PACKET_TYPE_ALL_MULTICAST) {
        for (int i = 0; i < 8; i++) table[i] = 0xFF;
    } else {
        PcNicComputeMulticast(a, table);
    }
    WriteTable(table);
    PcNicBankCycle();
    return 1;
}

void PcNicEnable(PcNicAdapter* a) {
    SelectBank(0);
    WriteReg(kTcr, 0x0081);
    WriteReg(kRcr, a->rcrShadow);
}

void PcNicReceiverOff() {
    SelectBank(0);
    WriteReg(kRcr, 0);
}

int PcNicReceiverStopped() {
    SelectBank(0);
    return (ReadReg(kRcr) & 0x0100) == 0 ? 1 : 0;
}

int PcNicReinitialise(PcNicAdapter* a) {
    if (!PcNicDetectChip(a)) return 0;
    if (!PcNicInitChip(a)) return 0;
    PcNicEnable(a);
    return 1;
}

int PcNicChipReset(PcNicAdapter* a) {
    SelectBank(0);
    WriteReg(kRcr, 0);
    WriteReg(kRcr, 0x8000);
    Sleep(10);
    if ((ReadReg(kRcr) & 0x8000) == 0) return 0;
    WriteReg(kRcr, 0);
    Sleep(10);
    return PcNicReinitialise(a);
}

void PcNicWriteMulticast(PcNicAdapter* a) {
    UCHAR table[8];
    PcNicComputeMulticast(a, table);
    WriteTable(table);
    PcNicBankCycle();
    SelectBank(3);
    Driver().revision = ReadReg(kRevision);
}

void PcNicWriteAllMulticast(PcNicAdapter*) {
    UCHAR table[8];
    for (int i = 0; i < 8; i++) table[i] = 0xFF;
    WriteTable(table);
}

void PcNicWriteRcr(PcNicAdapter* a) {
    SelectBank(0);
    WriteReg(kRcr, a->rcrShadow);
}

void PcNicBankCycle() {
    const USHORT was = CurrentBank();
    for (USHORT b = 0; b < 4; b++) SelectBank(b);
    SelectBank(was);
}

void PcNicCopyToChip(PcNicAdapter*, PNDIS_PACKET packet, UINT total) {
    SelectBank(2);
    WriteReg(kPnr, USHORT(ReadReg(kPnr) >> 8));
    WriteReg(kPointer, 0x4000);
    WriteReg(kData, 0);
    WriteReg(kData, USHORT(total & 1 ? total + 5 : total + 6));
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
    WriteReg(kData, pending ? USHORT(0x3000 | held) : USHORT(0x1000));
    WriteReg(kMmu, 0xC0);
}

}  // namespace lanbox
