// The fingerprint sensor's capture path on the board: the three SSP ports,
// the DMA controller, the clock enables, and the physical memory a driver
// allocates for DMA. Tests feed bytes into a port as the sensor clocks them
// and steer the DMA's faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "hw.h"

namespace platform::hw {

constexpr uint32_t kGpioPhysical = 0x40E00000u;
constexpr uint32_t kDmaPhysical = 0x40000000u;
constexpr uint32_t kDmaSize = 0x2000u;
constexpr uint32_t kClockPhysical = 0x41300000u;
constexpr uint32_t kSspPhysical[3] = {0x41000000u, 0x41700000u, 0x41900000u};
constexpr uint32_t kSspSize = 0x40u;
constexpr int kSspRequest[3] = {13, 15, 66};      // DRCMR numbers of the receive requests
constexpr uint32_t kSspClockBit[3] = {23, 3, 4};  // CKEN bits

// CKEN (0x41300004): the peripheral clock enables.
class ClockModel : public RegisterModel {
public:
    uint32_t Read(uint32_t offset, int width) override;
    void Write(uint32_t offset, uint32_t value, int width) override;
    void PowerOn();
    uint32_t Enables();

private:
    std::mutex mu_;
    uint32_t cken_ = 0;
};

class SspModel : public RegisterModel {
public:
    static constexpr uint32_t kSse = 0x80;        // SSCR0: port enabled
    static constexpr uint32_t kRne = 0x8;         // SSSR: receive FIFO not empty
    static constexpr uint32_t kRor = 0x80;        // SSSR: receive overrun (sticky)
    static constexpr uint32_t kBce = 0x800000;    // SSSR: bit count error (sticky)
    static constexpr size_t kFifo = 16;

    SspModel(int port, ClockModel* clock) : port_(port), clock_(clock) {}
    uint32_t Read(uint32_t offset, int width) override;
    void Write(uint32_t offset, uint32_t value, int width) override;
    void PowerOn();

    // Bytes the sensor clocks in. Taken only while the port is enabled and
    // clocked; a full FIFO drops the byte and sets the overrun bit. The DMA
    // is served after each byte. Returns the bytes that reached the FIFO.
    size_t Feed(const uint8_t* bytes, size_t count);
    bool Pop(uint8_t* byte);  // the DMA's read of SSDR
    void RaiseBitCountError();

    uint32_t Sscr0();
    uint32_t Sscr1();
    size_t FifoLevel();
    uint64_t Dropped();  // bytes lost to a full FIFO
    int Port() const { return port_; }

private:
    bool Clocked();
    const int port_;
    ClockModel* clock_;
    std::mutex mu_;
    uint32_t sscr0_ = 0, sscr1_ = 0, sticky_ = 0;
    std::vector<uint8_t> fifo_;
    uint64_t dropped_ = 0;
};

class DmaModel : public RegisterModel {
public:
    static constexpr int kChannels = 32;
    static constexpr uint32_t kRun = 0x80000000u;
    static constexpr uint32_t kStopState = 0x8;
    static constexpr uint32_t kEndIntr = 0x4;
    static constexpr uint32_t kBusErrIntr = 0x1;

    uint32_t Read(uint32_t offset, int width) override;
    void Write(uint32_t offset, uint32_t value, int width) override;
    void PowerOn();

    // Moves what the port holds into running channels mapped to `request`.
    void Service(int request, SspModel& source);

    // Called when a descriptor of `channel` ends with its interrupt enabled;
    // returns true when the channel's previous interrupt is still
    // unacknowledged. Kept across PowerOn.
    using InterruptHook = std::function<bool(int channel)>;
    void SetInterruptHook(InterruptHook hook);

    // Faults: the channel's next descriptor ends in a bus error; the DMA
    // stops draining the ports (their FIFOs overrun); the channel's next
    // end interrupt is lost. Each clears with PowerOn or its own call.
    void InjectBusError(int channel, bool on = true);
    void SetStalled(bool stalled);
    void DropNextInterrupt(int channel, bool on = true);

    // Descriptors ended while the channel's previous interrupt was still
    // unacknowledged (a page rewritten before its reader saw it).
    uint64_t UnacknowledgedEnds(int channel);
    uint64_t DescriptorsEnded(int channel);

private:
    struct Channel {
        uint32_t dcsr = kStopState, ddadr = 0, dsadr = 0, dtadr = 0, dcmd = 0;
        uint32_t done = 0;  // bytes moved for the current descriptor
        bool busError = false, dropInterrupt = false;
        uint64_t unacknowledged = 0, ended = 0;
    };
    bool Fetch(int ch);
    void Fail(int ch);
    void End(int ch, std::vector<int>* interrupts);
    int ChannelOf(int request);

    std::mutex mu_;
    Channel ch_[kChannels];
    uint32_t dalgn_ = 0;
    uint32_t drcmr_[128] = {};
    bool stalled_ = false;
    InterruptHook hook_;
};

ClockModel& Clock();
SspModel& Ssp(int port);  // 0..2: SSP1..SSP3
DmaModel& Dma();

// ---- Physical memory for DMA (AllocPhysMem) ---------------------------------

// Host bytes of [physical, physical + length) when one allocated block holds
// all of it; nullptr otherwise.
uint8_t* PhysicalMemory(uint32_t physical, uint32_t length);
// Blocks AllocPhysMem handed out and not yet freed.
int LivePhysicalBlocks();
// Windows MmMapIoSpace made and not yet unmapped.
int LiveIoMappings();

}  // namespace platform::hw
