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
    void SetRevision(uint16_t value);              // bank 3, offset 10 (default 0x3345)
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
