// NOR chips of the Intel command set: the command state machine of one x16
// chip over its cells in the chips' array, and the flash bus that puts one
// chip or a pair of them on the board.
#include "platform/nor_chips.h"

#include "platform/clock.h"
#include "platform/flash_model.h"

namespace platform::hw {

namespace {

// The commands a chip takes: the low byte of a command write.
enum class Command : uint8_t {
    ReadArray = 0xFF,
    ReadIdentifier = 0x90,
    ReadStatus = 0x70,
    ClearStatus = 0x50,
    WordProgram = 0x40,
    WordProgramAlternate = 0x10,
    WriteToBuffer = 0xE8,
    BlockErase = 0x20,
    LockSetup = 0x60,
    LockBlock = 0x01,          // after LockSetup
    ReadConfiguration = 0x03,  // after LockSetup
    ConfirmOrResume = 0xD0,
};

// Words of the identifier space, from a block's start.
enum IdWord : uint32_t { kManufacturerWord = 0, kDeviceWord = 1, kLockWord = 2, kBufferSizeWord = 0x2A };

constexpr bool Is(uint8_t byte, Command command) { return byte == uint8_t(command); }

}  // namespace

// Sizes are in bytes, so 4u << 20 is 4 MiB. A device that is not listed keeps NorGeometry's
// default size and blocks, with only its code filled in.
NorGeometry GeometryForDevice(uint16_t device) {
    NorGeometry g;
    g.device = device;
    switch (device) {
        case 0x0016: g.size = 4u << 20; break;
        case 0x0017: case 0x8801: g.size = 8u << 20; break;
        case 0x0018: case 0x8802: g.size = 16u << 20; break;
        case 0x881B: case 0x8821: g.size = 16u << 20; g.paramBlocks = 4; break;
        case 0x001D: case 0x8803: g.size = 32u << 20; break;
        case 0x881C: case 0x891C: case 0x8922: g.size = 32u << 20; g.paramBlocks = 4; break;
        default: break;
    }
    return g;
}

NorChip::NorChip(const NorGeometry& geometry, uint32_t arrayBase, uint32_t stride)
    : arrayBase_(arrayBase), stride_(stride) {
    SetGeometry(geometry);
}

void NorChip::SetGeometry(const NorGeometry& g) {
    std::lock_guard<std::mutex> lock(mu_);
    geometry_ = g;
    locks_.assign(Blocks(), false);
    counts_.assign(Blocks(), BlockCounts{});
}

// Takes no lock, because SetGeometry calls it while holding mu_. With 16 MiB, four parameter
// blocks of 32 KiB and main blocks of 128 KiB, the parameter blocks use 128 KiB and the result is
// 4 + 127 = 131.
uint32_t NorChip::Blocks() const {
    const NorGeometry& g = geometry_;
    if (g.paramBlocks == 0) return g.size / g.blockSize;
    uint32_t paramBytes = g.paramBlocks * g.paramBlockSize;
    return g.paramBlocks + (g.size - paramBytes) / g.blockSize;
}

// Parameter blocks come first, main blocks follow. With four 32 KiB parameter blocks, word 0x10000
// is byte 0x20000, just past them, so it falls in block 4. A remainder after the last whole block
// counts as part of that block.
uint32_t NorChip::BlockOf(uint32_t word) const {
    const NorGeometry& g = geometry_;
    uint64_t byte = uint64_t(word) * 2;
    uint32_t paramBytes = g.paramBlocks * g.paramBlockSize;
    if (byte < paramBytes) return uint32_t(byte / g.paramBlockSize);
    uint64_t b = g.paramBlocks + (byte - paramBytes) / g.blockSize;
    return uint32_t(std::min<uint64_t>(b, Blocks() - 1));
}

// Inverse of BlockOf for a block's first word. In the same layout with 128 KiB main blocks, block
// 5 starts at byte 0x40000, which is word 0x20000.
uint32_t NorChip::BlockStartWord(uint32_t block) const {
    const NorGeometry& g = geometry_;
    if (block < g.paramBlocks) return block * g.paramBlockSize / 2;
    return (g.paramBlocks * g.paramBlockSize + (block - g.paramBlocks) * g.blockSize) / 2;
}

uint32_t NorChip::BlockWords(uint32_t block) const {
    return (block < geometry_.paramBlocks ? geometry_.paramBlockSize : geometry_.blockSize) / 2;
}

// A program changes the cells at once; only this test makes it look slow, by comparing the clock
// with the deadline that Busy left.
bool NorChip::Ready() const {
    return !faults_.busyForever && clock::NowMicroseconds() >= readyAt_;
}

void NorChip::Busy(uint32_t us) { readyAt_ = clock::NowMicroseconds() + us; }

// Locked blocks, VPP low and injected failures leave the cells alone.
bool NorChip::Refused(uint32_t block, uint16_t errorBit) {
    // The checks run in order and the first that applies decides the status bits: with VPP low, a
    // locked block reports kVppLow, not kLocked. errorBit tells a program from an erase and so
    // selects which injected failure counts.
    if (faults_.vppLow) {
        sr_ |= kVppLow | errorBit;
        return true;
    }
    if (locks_[block]) {
        sr_ |= kLocked | errorBit;
        return true;
    }
    if ((errorBit == kProgramError && faults_.programFails) ||
        (errorBit == kEraseError && faults_.eraseFails)) {
        sr_ |= errorBit;
        return true;
    }
    return false;
}

void NorChip::Program(const std::vector<std::pair<uint32_t, uint16_t>>& words) {
    if (words.empty()) return;
    // The first word decides the block for the whole list; Write holds back a buffer that strays
    // into another block.
    uint32_t block = BlockOf(words.front().first);
    ++counts_[block].programs;
    if (Refused(block, kProgramError)) return;
    std::vector<flash::ChipCell> cells;
    cells.reserve(words.size());
    for (const auto& [word, value] : words) {
        uint16_t v = value;
        auto stuck = faults_.stuckOnes.find(word);
        // With stuck bit 0x0001, value 0xFFF0 and the cell still at 0xFFFF, the bit is set but
        // should become 0. The program error is raised, unless stuckSilently is on, and 0xFFF1
        // goes to the cell.
        if (stuck != faults_.stuckOnes.end()) {
            uint16_t now = 0xFFFF;
            flash::ChipRead(CellOffset(word), &now);
            // The chip cannot clear a stuck bit: its verify fails.
            if ((stuck->second & now & ~value) != 0 && !faults_.stuckSilently) sr_ |= kProgramError;
            v = uint16_t(value | stuck->second);
        }
        cells.push_back({CellOffset(word), v});
    }
    flash::ChipProgram(cells.data(), cells.size());
}

// Checks neither locks nor faults: the caller has to pass Refused first. stride_ is the byte
// distance between this chip's words, so in a pair the other chip's words are stepped over.
void NorChip::Erase(uint32_t block) {
    flash::ChipErase(CellOffset(BlockStartWord(block)), stride_, BlockWords(block));
}

// A write that completes an earlier command is taken by pending_ before it can be read as a
// command: after 0x40, a write of 0xFF programs 0xFF and does not return the chip to array reads.
// With nothing pending, the low byte picks the command.
void NorChip::Write(uint32_t word, uint16_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!flash::PowerIsOn()) return;
    if (word >= geometry_.size / 2) return;
    const uint8_t c = uint8_t(value);
    switch (pending_) {
        case Pending::ProgramData:
            pending_ = Pending::None;
            Program({{word, value}});
            Busy(geometry_.programUs);
            return;
        case Pending::EraseConfirm: {
            pending_ = Pending::None;
            // The block comes from the address of the confirm write; the address of the setup
            // write is not kept.
            uint32_t block = BlockOf(word);
            if (!Is(c, Command::ConfirmOrResume)) {
                sr_ |= kEraseError | kProgramError;  // command sequence error
                return;
            }
            ++counts_[block].erases;
            Busy(geometry_.eraseUs);
            if (Refused(block, kEraseError)) return;
            if (faults_.eraseSuspended) {
                suspended_ = true;
                suspendedBlock_ = block;
                sr_ |= kSuspended;
                return;
            }
            Erase(block);
            return;
        }
        case Pending::LockConfirm:
            pending_ = Pending::None;
            if (Is(c, Command::ConfirmOrResume)) {
                // On a locked-down chip the unlock leaves the lock in place and raises no error
                // bit; the lock word shows it.
                if (!faults_.lockedDown) locks_[BlockOf(word)] = false;
                Busy(geometry_.unlockUs);
            } else if (Is(c, Command::LockBlock)) {
                locks_[BlockOf(word)] = true;
            } else if (!Is(c, Command::ReadConfiguration)) {
                sr_ |= kEraseError | kProgramError;
            }
            return;
        case Pending::BufferCount: {
            // The chip is told the number of words less one, so the count is at least 1 and
            // BufferData has a word to take. With bufferExponent 6 the buffer holds 64 bytes or 32
            // words: 0x1F passes as 32, 0x20 means 33 and is refused.
            uint32_t count = uint32_t(value) + 1;
            if (count > (1u << geometry_.bufferExponent) / 2) {
                pending_ = Pending::None;
                sr_ |= kEraseError | kProgramError;
                return;
            }
            bufferLeft_ = count;
            bufferBad_ = false;
            buffer_.clear();
            pending_ = Pending::BufferData;
            return;
        }
        case Pending::BufferData:
            // A word outside the block spoils the buffer but is still counted, so that the
            // following writes stay in step; the error shows at the confirm.
            if (BlockOf(word) != bufferBlock_) bufferBad_ = true;
            buffer_.push_back({word, value});
            if (--bufferLeft_ == 0) pending_ = Pending::BufferConfirm;
            return;
        case Pending::BufferConfirm:
            pending_ = Pending::None;
            if (!Is(c, Command::ConfirmOrResume) || bufferBad_) {
                sr_ |= kEraseError | kProgramError;
                return;
            }
            Program(buffer_);
            Busy(geometry_.bufferProgramUs);
            return;
        case Pending::None:
            break;
    }
    switch (Command(c)) {
        case Command::ReadArray: mode_ = Mode::Array; return;
        case Command::ReadIdentifier: mode_ = Mode::Id; return;
        case Command::ReadStatus: mode_ = Mode::Status; return;
        case Command::ClearStatus: sr_ &= uint16_t(~(kEraseError | kProgramError | kVppLow | kLocked)); return;
        case Command::WordProgram:
        // mode_ turns to Status with the setup write, so the driver can poll straight away. It
        // stays there after the command ends: reading cells again takes a ReadArray command.
        case Command::WordProgramAlternate: pending_ = Pending::ProgramData; mode_ = Mode::Status; return;
        case Command::BlockErase: pending_ = Pending::EraseConfirm; mode_ = Mode::Status; return;
        case Command::LockSetup: pending_ = Pending::LockConfirm; mode_ = Mode::Status; return;
        case Command::WriteToBuffer:
            mode_ = Mode::Status;
            // The buffer is free once the last command is done.
            if (Ready()) {
                // On a busy chip no count is expected and the next write is taken as a new
                // command, so the driver has to see the ready bit before it sends the count.
                pending_ = Pending::BufferCount;
                bufferBlock_ = BlockOf(word);
            }
            return;
        case Command::ConfirmOrResume:
            mode_ = Mode::Status;
            // Without a suspended erase the command only switches to status. The suspended one
            // passed Refused when it was confirmed, so it is not checked again.
            if (suspended_) {
                suspended_ = false;
                sr_ &= uint16_t(~kSuspended);
                Erase(suspendedBlock_);
                Busy(geometry_.eraseUs);
            }
            return;
        default:
            mode_ = Mode::Status;
            sr_ |= kEraseError | kProgramError;
            return;
    }
}

uint16_t NorChip::Read(uint32_t word) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!flash::PowerIsOn() || word >= geometry_.size / 2) return 0xFFFF;
    switch (mode_) {
        case Mode::Array: {
            uint16_t v = 0xFFFF;
            flash::ChipRead(CellOffset(word), &v);
            return v;
        }
        case Mode::Id: {
            uint32_t block = BlockOf(word);
            // The identifier words repeat in every block, counted from its start; the lock word
            // therefore answers for the block that is addressed.
            switch (word - BlockStartWord(block)) {
                case kManufacturerWord: return geometry_.manufacturer;
                case kDeviceWord: return geometry_.device;
                case kLockWord: return locks_[block] ? 1 : 0;
                case kBufferSizeWord: return geometry_.bufferExponent;
                default: return 0;
            }
        }
        case Mode::Status:
        default:
            return Status();
    }
}

uint16_t NorChip::Status() {
    // Called with or without mu_: reads plain fields only.
    return uint16_t((sr_ & ~kReady) | (Ready() ? kReady : 0));
}

// Resets the command state only: locks_, counts_ and faults_ keep their values through a power
// cycle.
void NorChip::PowerOn() {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = Mode::Array;
    pending_ = Pending::None;
    sr_ = kReady;
    readyAt_ = 0;
    suspended_ = false;
    buffer_.clear();
}

bool NorChip::InReadArray() {
    std::lock_guard<std::mutex> lock(mu_);
    return mode_ == Mode::Array && pending_ == Pending::None;
}

void NorChip::SetLocked(uint32_t block, bool locked) {
    std::lock_guard<std::mutex> lock(mu_);
    if (block < locks_.size()) locks_[block] = locked;
}

void NorChip::LockAll(bool locked) {
    std::lock_guard<std::mutex> lock(mu_);
    locks_.assign(locks_.size(), locked);
}

bool NorChip::Locked(uint32_t block) {
    std::lock_guard<std::mutex> lock(mu_);
    return block < locks_.size() && locks_[block];
}

NorChip::BlockCounts NorChip::Counts(uint32_t block) {
    std::lock_guard<std::mutex> lock(mu_);
    return block < counts_.size() ? counts_[block] : BlockCounts{};
}

void NorChip::ClearCounts() {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.assign(counts_.size(), BlockCounts{});
}

// ---- The flash bus ----------------------------------------------------------

void FlashBus::Configure(const NorGeometry& geometry, bool pair) {
    pair_ = pair;
    // Builds new chips, so locks, counts, faults and any reference got from Chip() end here.
    chips_.clear();
    if (pair) {
        // Both chips step 4 bytes per word: the one at base 0 holds the low half of each 32-bit
        // bus word, the one at base 2 the high half.
        chips_.push_back(std::make_unique<NorChip>(geometry, 0, 4));
        chips_.push_back(std::make_unique<NorChip>(geometry, 2, 4));
    } else {
        chips_.push_back(std::make_unique<NorChip>(geometry, 0, 2));
    }
    ClearLog();
}

NorChip& FlashBus::Chip(int index) { return *chips_.at(size_t(index)); }

uint32_t FlashBus::Size() const { return chips_.empty() ? 0 : chips_[0]->Geometry().size * Chips(); }

void FlashBus::PowerOn() {
    for (auto& c : chips_) c->PowerOn();
    flash::SetChipsOutOfReadArray(false);
}

bool FlashBus::InReadArray() {
    for (auto& c : chips_)
        if (!c->InReadArray()) return false;
    return true;
}

// Tells the flash module whether any chip would now answer with something other than its cells.
void FlashBus::Track() { flash::SetChipsOutOfReadArray(!InReadArray()); }

uint32_t FlashBus::Read(uint32_t offset, int width) {
    flash::EnsureChipArray(Size());
    uint32_t v;
    if (pair_) {
        uint32_t word = offset >> 2;
        if (width == 4) {
            v = chips_[0]->Read(word) | uint32_t(chips_[1]->Read(word)) << 16;
        } else {
            // Bit 1 of the offset picks the chip. A two-byte read at offset 6 takes word 1 of chip
            // 1; a one-byte read at 7 takes the high byte of that word.
            v = chips_[(offset >> 1) & 1]->Read(word);
            if (width == 1) v = (v >> ((offset & 1) * 8)) & 0xFF;
        }
    } else {
        uint32_t word = offset >> 1;
        if (width == 4) {
            v = chips_[0]->Read(word) | uint32_t(chips_[0]->Read(word + 1)) << 16;
        } else {
            v = chips_[0]->Read(word);
            if (width == 1) v = (v >> ((offset & 1) * 8)) & 0xFF;
        }
    }
    Accessed(false, offset, v);
    return v;
}

void FlashBus::Write(uint32_t offset, uint32_t value, int width) {
    flash::EnsureChipArray(Size());
    {
        std::lock_guard<std::mutex> lock(logMu_);
        ++writes_;
        if (log_.size() < kLogLimit) log_.push_back({offset, value, width});
    }
    if (width == 1) return;  // the chips take whole words
    if (pair_) {
        uint32_t word = offset >> 2;
        if (width == 4) {
            chips_[0]->Write(word, uint16_t(value));
            chips_[1]->Write(word, uint16_t(value >> 16));
        } else {
            chips_[(offset >> 1) & 1]->Write(word, uint16_t(value));
        }
    } else {
        uint32_t word = offset >> 1;
        // The halves arrive as two writes in order, so with no command pending, 0x40 in the low
        // half makes the chip program the high half at word + 1.
        chips_[0]->Write(word, uint16_t(value));
        if (width == 4) chips_[0]->Write(word + 1, uint16_t(value >> 16));
    }
    Track();
    Accessed(true, offset, value);
}

std::vector<FlashBus::BusWrite> FlashBus::Writes() {
    std::lock_guard<std::mutex> lock(logMu_);
    return log_;
}

uint64_t FlashBus::WriteCount() {
    std::lock_guard<std::mutex> lock(logMu_);
    return writes_;
}

void FlashBus::ClearLog() {
    std::lock_guard<std::mutex> lock(logMu_);
    log_.clear();
    writes_ = 0;
}

void FlashBus::SetAccessHook(AccessHook hook) {
    std::lock_guard<std::mutex> lock(logMu_);
    hook_ = hook ? std::make_shared<const AccessHook>(std::move(hook)) : nullptr;
}

// Copies the pointer under logMu_ and calls the hook outside it, so the hook may use Writes() or
// replace itself; the copy keeps a replaced hook alive until its call returns.
void FlashBus::Accessed(bool write, uint32_t offset, uint32_t value) {
    std::shared_ptr<const AccessHook> hook;
    {
        std::lock_guard<std::mutex> lock(logMu_);
        hook = hook_;
    }
    if (hook) (*hook)(write, offset, value);
}

}  // namespace platform::hw
