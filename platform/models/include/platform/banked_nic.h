// An Ethernet controller with a banked 16-byte register window: four banks
// behind the bank select register at offset 14, packet memory in 256-byte
// pages handed out by an MMU, receive and transmit-done FIFOs, a station
// address and a 64-bit multicast hash, and one interrupt line.
//
// Frames in packet memory: status word, byte count word (data + 6, or + 5
// for an odd length), the data, control word (0x2000 odd: its low byte is
// the last data byte; 0x1000 append CRC). The wire side hands frames in
// (Deliver) and takes transmitted ones (the transmit hook). The line drives a
// GPIO input high while (status AND mask) is not 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/hw.h"

namespace platform::hw {

class GpioModel;

// Kernel address of the bus-wired chip: the window at 0xAB800000, the
// registers at its offset 0x300.
constexpr uint32_t kBankedNicBusWindow = 0xAB800000u;
constexpr uint32_t kBankedNicBusRegisters = 0xAB800300u;
constexpr uint32_t kBankedNicWindowSize = 0x10000u;
constexpr uint32_t kBankedNicRegisterBytes = 16;

// The register map as the model decodes it: byte offsets within a bank.
constexpr uint32_t kNicBankSelect = 14;  // every bank; reads 0x33 in its high byte
constexpr uint16_t kNicBankSelectHigh = 0x3300;
constexpr uint32_t kNicTcr = 0, kNicEph = 2, kNicRcr = 4, kNicCounter = 6, kNicMir = 8, kNicMcr = 10;  // bank 0
constexpr uint32_t kNicConfig = 0, kNicBase = 2, kNicIa = 4, kNicGeneral = 10, kNicControl = 12;      // bank 1
constexpr uint32_t kNicMmu = 0, kNicPnr = 2, kNicFifo = 4, kNicPointer = 6, kNicData = 8, kNicData2 = 10,
                   kNicInterrupt = 12;                                                           // bank 2
constexpr uint32_t kNicMt = 0, kNicMgmt = 8, kNicRevision = 10;                                 // bank 3

constexpr uint16_t kNicTcrEnable = 0x0001, kNicTcrPad = 0x0080;
constexpr uint16_t kNicEphLink = 0x4000, kNicEphTxOk = 0x0001;  // also a sent frame's status word
constexpr uint16_t kNicRcrSoftReset = 0x8000, kNicRcrEnable = 0x0100, kNicRcrStripCrc = 0x0200,
                   kNicRcrAllMulti = 0x0004, kNicRcrPromiscuous = 0x0002;
constexpr uint16_t kNicCtlLinkIrq = 0x0080;
// A frame sent with success frees its memory at once and leaves no entry in
// the done FIFO (no transmit interrupt); a failed one is kept and reported.
constexpr uint16_t kNicCtlAutoRelease = 0x0800;
// MMU commands (top three bits of the low byte) and the busy bit it reads.
constexpr uint16_t kNicMmuCommandBits = 0xE0, kNicMmuPagesBits = 0x07;
constexpr uint16_t kNicMmuAlloc = 0x20, kNicMmuReset = 0x40, kNicMmuRemove = 0x60, kNicMmuRemoveRelease = 0x80,
                   kNicMmuRelease = 0xA0, kNicMmuEnqueue = 0xC0;
constexpr uint16_t kNicMmuBusy = 0x0001;
constexpr uint8_t kNicPnrMask = 0x7F;
constexpr uint8_t kNicArrFailed = 0x80, kNicFifoEmpty = 0x80;
constexpr uint16_t kNicPtrRx = 0x8000, kNicPtrAutoIncrement = 0x4000, kNicPtrRead = 0x2000, kNicPtrOffset = 0x07FF;
constexpr uint16_t kNicRevisionDefault = 0x3345;
// The control word of a frame in memory.
constexpr uint16_t kNicFrameOdd = 0x2000, kNicFrameCrc = 0x1000;
constexpr uint16_t kNicByteCountMask = 0x07FF;

// Interrupt status bits (bank 2, offset 12, low byte).
constexpr uint8_t kNicIntRx = 0x01, kNicIntTx = 0x02, kNicIntAlloc = 0x08, kNicIntOverrun = 0x10,
                  kNicIntEph = 0x20;
// Receive status bits of a frame in memory.
constexpr uint16_t kNicRxAlignment = 0x8000, kNicRxBadCrc = 0x2000, kNicRxTooLong = 0x0800,
                   kNicRxTooShort = 0x0400;

class BankedNicModel : public RegisterModel {
public:
    BankedNicModel();
    ~BankedNicModel() override;

    uint32_t Read(uint32_t offset, int width) override;
    void ReadWords(uint32_t offset, uint16_t* out, uint32_t count) override;
    void Write(uint32_t offset, uint32_t value, int width) override;

    // Power-on state: registers, packet memory, FIFOs and the records
    // below cleared; the station address, revision, link and fault knobs
    // are kept.
    void PowerOn();

    // ---- wiring ----
    // The interrupt line onto a GPIO input (active high); -1 unwires it.
    void ConnectGpio(GpioModel* gpio, int pin);
    // Frames the chip transmits, without CRC (called outside the model's lock).
    // Returns once no call of the old hook is under way; never call it from
    // within the hook.
    void SetTransmitHook(std::function<void(const std::vector<uint8_t>&)> hook);

    // ---- the wire side ----
    struct RxFault {
        uint16_t statusBits = 0;       // receive error bits to report
        int byteCountDelta = 0;        // added to the byte count word written
    };
    // A frame arriving from the wire (without CRC). False when it was not
    // taken: filtered out, receiver off, or overrun (memory or FIFO full).
    bool Deliver(const std::vector<uint8_t>& frame, RxFault fault);
    bool Deliver(const std::vector<uint8_t>& frame) { return Deliver(frame, RxFault()); }

    // ---- steering ----
    void SetStationAddress(const uint8_t mac[6]);  // the address the chip holds at power-on
    void SetRevision(uint16_t value);              // bank 3, kNicRevision (default kNicRevisionDefault)
    void SetLink(bool up);                         // raises EPH when link interrupts are enabled
    void SetTotalPages(int pages);                 // packet memory (default 24 pages of 256 bytes)
    void SetRxFifoLimit(int frames);               // received frames held at most (default 16)
    void SetLineDead(bool dead);                   // the line never rises (lost interrupts)
    void SetAllocationStuck(bool stuck);           // allocations never complete
    void SetMmuBusyReads(int reads);               // reads of the busy bit after each command; -1: stuck
    void SetResetReadsBack(bool readsBack);        // the soft reset bit reads back while set
    void SetTransmitFails(bool fails);             // frames leave without success status

    // ---- what a test looks at ----
    struct RegisterWrite {
        int bank;
        uint32_t offset;
        uint32_t value;
        int width;
    };
    std::vector<RegisterWrite> Writes();  // every register write (the first 100000)
    void ClearWrites();
    uint16_t Register(int bank, uint32_t offset);  // as the chip holds it, no side effects
    int Bank();
    bool LineAsserted();
    void StationAddress(uint8_t mac[6]);
    uint64_t MulticastTable();           // bank 3 words 0-3, byte 0 lowest
    int FreePages();
    int PacketsAllocated();
    size_t RxQueued();
    uint32_t Transmitted();
    uint32_t Received();                 // frames placed in packet memory
    uint32_t Overruns();
    uint32_t Filtered();                 // frames the address filter refused
    uint32_t BadAccesses();              // data-port accesses past a packet or without one
    uint32_t LineRises();

    // The receive filter as the chip applies it (CRC-32 hash of the
    // destination, top six bits select the table bit).
    static uint32_t AddressCrc(const uint8_t* bytes, size_t length);

    struct State;  // the model's inside

private:
    std::unique_ptr<State> s_;
};

// The bus-wired chip of the module at kBankedNicBusRegisters (the rest of
// its 64 KiB window answers all ones), its line on `pin`. Attach replaces an
// earlier attachment; Detach removes it.
BankedNicModel& BusNic();
void AttachBusNic(int pin);
void DetachBusNic();

}  // namespace platform::hw
