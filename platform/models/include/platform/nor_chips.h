// NOR flash chips of the Intel command set on the board's flash bus: one x16
// chip on a 16-bit bus, or a pair of x16 chips on a 32-bit bus (the low chip
// on bits 0-15). The cells are the kernel flash service's chips' array
// (flash_model.h), so the service and the chips see the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hw.h"

namespace platform::hw {

struct NorGeometry {
    uint16_t manufacturer = 0x0089;
    uint16_t device = 0x0018;
    uint32_t size = 16u << 20;        // bytes of this chip
    uint32_t blockSize = 128u << 10;  // main block
    uint32_t paramBlocks = 0;         // at the bottom of the chip
    uint32_t paramBlockSize = 32u << 10;
    uint8_t bufferExponent = 5;       // write buffer of 2^n bytes (id word 0x2A)
    // Busy times on the platform clock, microseconds.
    uint32_t programUs = 0;
    uint32_t bufferProgramUs = 0;
    uint32_t eraseUs = 0;
    uint32_t unlockUs = 0;
};

// The geometry of a device code of the board's chips (16 MB, 128 KB blocks
// when the code is not known).
NorGeometry GeometryForDevice(uint16_t device);

// Faults on purpose, per chip; all off by default.
struct NorFaults {
    bool programFails = false;   // programs end with SR.4
    bool eraseFails = false;     // erases end with SR.5
    bool busyForever = false;    // SR.7 never comes after a command
    bool eraseSuspended = false; // an erase stops suspended (SR.6) until 0xD0 resumes it
    bool vppLow = false;         // programs and erases end with SR.3 and SR.4 / SR.5
    std::map<uint32_t, uint16_t> stuckOnes;  // chip word -> bits that stay 1 (SR.4 when asked to clear)
    bool stuckSilently = false;  // stuck bits end the program without SR.4 (a chip that lies)
    bool lockedDown = false;     // unlock commands leave the locks as they are (WP# held low)
};

class NorChip {
public:
    // SR bits
    static constexpr uint16_t kReady = 0x80, kSuspended = 0x40, kEraseError = 0x20,
                              kProgramError = 0x10, kVppLow = 0x08, kLocked = 0x02;

    // `arrayBase`: byte offset of the chip's word 0 in the chips' array;
    // `stride`: bytes between its words there (2 alone, 4 in a pair).
    NorChip(const NorGeometry& geometry, uint32_t arrayBase, uint32_t stride);

    void Write(uint32_t word, uint16_t value);
    uint16_t Read(uint32_t word);
    // Power-on: read array, status clear, no command pending; locks stay.
    void PowerOn();
    bool InReadArray();

    const NorGeometry& Geometry() const { return geometry_; }
    void SetGeometry(const NorGeometry& g);
    NorFaults& Faults() { return faults_; }

    uint32_t Blocks() const;
    uint32_t BlockOf(uint32_t word) const;
    void SetLocked(uint32_t block, bool locked);
    void LockAll(bool locked);
    bool Locked(uint32_t block);
    uint16_t Status();

    struct BlockCounts {
        uint32_t erases = 0;
        uint32_t programs = 0;  // word or buffer program commands
    };
    BlockCounts Counts(uint32_t block);
    void ClearCounts();

private:
    enum class Mode { Array, Id, Status };
    enum class Pending { None, ProgramData, EraseConfirm, LockConfirm, BufferCount, BufferData, BufferConfirm };

    uint32_t BlockStartWord(uint32_t block) const;
    uint32_t BlockWords(uint32_t block) const;
    uint32_t CellOffset(uint32_t word) const { return arrayBase_ + word * stride_; }
    bool Ready() const;
    void Busy(uint32_t us);
    void Program(const std::vector<std::pair<uint32_t, uint16_t>>& words);
    void Erase(uint32_t block);
    bool Refused(uint32_t block, uint16_t errorBit);

    std::mutex mu_;
    NorGeometry geometry_;
    NorFaults faults_;
    uint32_t arrayBase_, stride_;
    Mode mode_ = Mode::Array;
    Pending pending_ = Pending::None;
    uint16_t sr_ = kReady;
    uint64_t readyAt_ = 0;
    bool suspended_ = false;
    uint32_t suspendedBlock_ = 0;
    uint32_t bufferBlock_ = 0, bufferLeft_ = 0;
    bool bufferBad_ = false;
    std::vector<std::pair<uint32_t, uint16_t>> buffer_;
    std::vector<bool> locks_;
    std::vector<BlockCounts> counts_;
};

// The flash bus: one chip (16-bit) or a pair (32-bit) at a physical address,
// with a log of the bus writes.
class FlashBus : public RegisterModel {
public:
    struct BusWrite {
        uint32_t offset;
        uint32_t value;
        int width;
    };

    // pair: two chips of `geometry` on a 32-bit bus.
    void Configure(const NorGeometry& geometry, bool pair);
    uint32_t Read(uint32_t offset, int width) override;
    void Write(uint32_t offset, uint32_t value, int width) override;

    bool Pair() const { return pair_; }
    int Chips() const { return pair_ ? 2 : 1; }
    NorChip& Chip(int index);  // 0 = the low chip
    uint32_t Size() const;     // bytes on the bus
    void PowerOn();
    bool InReadArray();

    static constexpr size_t kLogLimit = 200000;
    std::vector<BusWrite> Writes();
    uint64_t WriteCount();
    void ClearLog();
    // Called on the accessing thread after each read and write of the bus;
    // an empty function removes it.
    using AccessHook = std::function<void(bool write, uint32_t offset, uint32_t value)>;
    void SetAccessHook(AccessHook hook);

private:
    void Track();
    void Accessed(bool write, uint32_t offset, uint32_t value);

    bool pair_ = false;
    std::vector<std::unique_ptr<NorChip>> chips_;
    std::mutex logMu_;
    std::vector<BusWrite> log_;
    uint64_t writes_ = 0;
    std::shared_ptr<const AccessHook> hook_;
};

}  // namespace platform::hw
