// The swipe sensor chip on the board: it takes (register, value) pairs from
// the command lines (GPIO 27 clock, GPIO 25 data, sampled at each falling
// clock edge while its supply pin is high) into a register file, and clocks
// its replies into an SSP port at a fixed byte rate, paced by the platform
// clock. Built so far: the register dump (0x81:02) of both families with its
// pad bytes; registers 0x9D and 0x9F hold the chip's identity and are read
// only. Tests steer faults: a short or altered dump, a missing pad, silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace platform::sensor {

struct ChipModelConfig {
    char family = 'B';           // 'A' (pad register 0xB0) or 'B' (0x85)
    uint8_t id9D = 11, id9F = 0x11;
    int port = 0;                // SSP1..SSP3 as 0..2
    int powerPin = 13;
    uint64_t bytesPerMillisecond = 500;  // on SSP
    uint64_t latencyMicroseconds = 100;  // from the trigger to the first byte
};

class SensorChipModel {
public:
    static constexpr int kDataPin = 25;
    static constexpr int kClockPin = 27;
    static constexpr size_t kDumpBytes = 126;  // registers 0x80 to 0xBE

    explicit SensorChipModel(const ChipModelConfig& config);
    ~SensorChipModel();
    SensorChipModel(const SensorChipModel&) = delete;
    SensorChipModel& operator=(const SensorChipModel&) = delete;

    // Feeds the port every reply byte due by now; returns how many.
    size_t Pump();
    // Virtual time: moves the platform clock on and feeds what came due.
    size_t Advance(uint64_t microseconds);

    std::vector<uint8_t> WireBytes();  // every byte taken from the command lines
    uint8_t Register(uint8_t reg);
    size_t PendingBytes();             // of replies not yet clocked out
    uint64_t RepliesStarted();
    bool Powered();

    // Faults. A dump of `bytes` instead of 126; a dump byte replaced; no pad
    // bytes appended; no reply at all.
    void SetDumpLength(size_t bytes);
    void SetDumpByte(size_t index, uint8_t value);
    void SetNoPad(bool on);
    void SetSilent(bool on);

private:
    void OnLevel(int pin, bool level);  // with the GPIO model's lock held
    void Reset();
    void TakePair(uint8_t reg, uint8_t value);
    void StartReply(std::vector<uint8_t> bytes);

    const ChipModelConfig config_;
    int listener_ = 0;
    std::mutex mu_;
    bool power_ = false, data_ = false, clock_ = false;
    int bits_ = 0;
    uint8_t shift_ = 0;
    bool haveRegister_ = false;
    uint8_t pendingRegister_ = 0;
    uint8_t registers_[256] = {};
    std::vector<uint8_t> wire_;
    std::deque<uint8_t> reply_;
    uint64_t replyStart_ = 0, replySent_ = 0, replies_ = 0;
    size_t dumpLength_ = kDumpBytes;
    std::vector<std::pair<size_t, uint8_t>> dumpPatches_;
    bool noPad_ = false, silent_ = false;
};

}  // namespace platform::sensor
