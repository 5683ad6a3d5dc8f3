// Models the processor's GPIO controller: 128 pins in four banks with level
// (GPLR), direction (GPDR), set/clear (GPSR/GPCR) and alternate function
// (GAFR) registers at the PXA27x offsets; other offsets are plain storage.
#include "platform/board_models.h"
#include "platform/clock.h"

namespace platform::hw {
namespace {

// Turns register accesses into pin levels and reports each level that moves. Read and Write align
// the offset, let Decode name the register and bank, and then work on that bank or on plain
// storage. Write and DriveInput take the bank's level before their change and hand it to Record,
// which compares it with the new level, logs the moved pins and calls the hook and listeners. The
// public methods take mu_, so Record and its callbacks run with it held.
enum class Reg { Plain, Level, Direction, Set, Clear, FunctionLow, FunctionHigh };

struct Decoded {
    Reg reg;
    int bank;
};

// Expects an aligned offset; others would fall to Plain. The first three banks sit side by side
// and the fourth lies 0x100 above the first, so 0x10 is Direction of bank 1 and 0x10C that of bank
// 3. The function registers come in low and high pairs 8 bytes apart: 0x60 gives (0x60 - 0x58) /
// 8, the high half of bank 1.
Decoded Decode(uint32_t offset) {
    switch (offset) {
    case 0x00: case 0x04: case 0x08: return {Reg::Level, int(offset / 4)};
    case 0x100: return {Reg::Level, 3};
    case 0x0C: case 0x10: case 0x14: return {Reg::Direction, int((offset - 0x0C) / 4)};
    case 0x10C: return {Reg::Direction, 3};
    case 0x18: case 0x1C: case 0x20: return {Reg::Set, int((offset - 0x18) / 4)};
    case 0x118: return {Reg::Set, 3};
    case 0x24: case 0x28: case 0x2C: return {Reg::Clear, int((offset - 0x24) / 4)};
    case 0x124: return {Reg::Clear, 3};
    case 0x54: case 0x5C: case 0x64: case 0x6C: return {Reg::FunctionLow, int((offset - 0x54) / 8)};
    case 0x58: case 0x60: case 0x68: case 0x70: return {Reg::FunctionHigh, int((offset - 0x58) / 8)};
    default: return {Reg::Plain, 0};
    }
}

uint32_t Narrow(uint32_t word, uint32_t offset, int width) {
    if (width >= 4) return word;
    // The low two offset bits pick the byte lane: a 2-byte read at offset 2 shifts by 16 and
    // returns the upper half.
    uint32_t shift = (offset & 3) * 8;
    return (word >> shift) & (width == 1 ? 0xFFu : 0xFFFFu);
}

}  // namespace

void GpioModel::PowerOn() {
    std::lock_guard lock(mu_);
    // Hook and listeners stay registered, and they are not told of levels that change here.
    for (Bank& b : banks_) b = Bank{};
    for (uint32_t& w : plain_) w = 0;
    for (int p = 0; p < kPins; ++p) {
        history_[p].clear();
        changes_[p] = 0;
    }
    writes_.clear();
}

// Notes every pin of the bank whose level moved since `before`. Holds mu_.
void GpioModel::Record(int bank, uint32_t before) {
    uint32_t moved = before ^ banks_[bank].Level();
    if (moved == 0) return;
    // Taken once, so pins moved by the same write share a timestamp.
    uint64_t now = clock::NowMicroseconds();
    for (int bit = 0; bit < 32; ++bit) {
        if ((moved & (1u << bit)) == 0) continue;
        // Bit 5 of bank 2 is pin 69.
        int pin = bank * 32 + bit;
        ++changes_[pin];
        bool level = ((banks_[bank].Level() >> bit) & 1) != 0;
        // The history stops growing at its limit, keeping the oldest entries, while changes_ goes
        // on counting.
        if (history_[pin].size() < kHistoryLimit) history_[pin].push_back({now, level});
        if (hook_) hook_(pin, level);
        for (auto& listener : listeners_) listener.second(pin, level);
    }
}

void GpioModel::SetLevelHook(LevelHook hook) {
    std::lock_guard lock(mu_);
    // Replaces the former hook; an empty one turns the call off.
    hook_ = std::move(hook);
}

int GpioModel::AddLevelListener(LevelHook listener) {
    std::lock_guard lock(mu_);
    // Ids count up and are not reused after a removal, so an old id cannot remove a newer
    // listener.
    int id = nextListener_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void GpioModel::RemoveLevelListener(int id) {
    std::lock_guard lock(mu_);
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

uint32_t GpioModel::Read(uint32_t offset, int width) {
    std::lock_guard lock(mu_);
    uint32_t aligned = offset & ~3u;
    Decoded d = Decode(aligned);
    uint32_t word = 0;
    switch (d.reg) {
    case Reg::Level: word = banks_[d.bank].Level(); break;
    case Reg::Direction: word = banks_[d.bank].dir; break;
    case Reg::Set: case Reg::Clear: word = 0; break;  // write-only
    case Reg::FunctionLow: word = banks_[d.bank].gafr[0]; break;
    case Reg::FunctionHigh: word = banks_[d.bank].gafr[1]; break;
    case Reg::Plain: word = aligned < kGpioSize ? plain_[aligned / 4] : 0; break;
    }
    return Narrow(word, offset, width);
}

void GpioModel::Write(uint32_t offset, uint32_t value, int width) {
    std::lock_guard lock(mu_);
    uint32_t aligned = offset & ~3u;
    uint32_t mask = 0xFFFFFFFFu;
    if (width < 4) {
        uint32_t shift = (offset & 3) * 8;
        mask = (width == 1 ? 0xFFu : 0xFFFFu) << shift;
        // Moves a narrow value into its lane. A byte 0x80 written at 0x19 becomes 0x8000 with mask
        // 0xFF00 on register 0x18, which sets the latch of pin 15.
        value = (value << shift) & mask;
    }
    // Logged before decoding, so writes to plain and read-only offsets are listed too, with the
    // aligned offset and the shifted value.
    if (writes_.size() < kWriteLogLimit) writes_.push_back({aligned, value});
    Decoded d = Decode(aligned);
    if (d.reg == Reg::Plain) {
        // The mask keeps the bytes that a narrow write does not cover.
        if (aligned < kGpioSize) plain_[aligned / 4] = (plain_[aligned / 4] & ~mask) | value;
        return;
    }
    Bank& b = banks_[d.bank];
    // Must be read before the switch changes the bank, or Record would see no difference.
    uint32_t before = b.Level();
    switch (d.reg) {
    case Reg::Level: break;  // read-only
    case Reg::Direction: b.dir = (b.dir & ~mask) | value; break;
    case Reg::Set: b.latch |= value; break;   // only the bits written
    case Reg::Clear: b.latch &= ~value; break;
    case Reg::FunctionLow: b.gafr[0] = (b.gafr[0] & ~mask) | value; break;
    case Reg::FunctionHigh: b.gafr[1] = (b.gafr[1] & ~mask) | value; break;
    case Reg::Plain: break;
    }
    Record(d.bank, before);
}

void GpioModel::DriveInput(int pin, bool high) {
    if (!Valid(pin)) return;
    std::lock_guard lock(mu_);
    Bank& b = banks_[pin / 32];
    uint32_t before = b.Level();
    uint32_t bit = 1u << (pin % 32);
    b.input = high ? (b.input | bit) : (b.input & ~bit);
    // Reports nothing if the new input leaves the pin's level as it was.
    Record(pin / 32, before);
}

bool GpioModel::Level(int pin) {
    if (!Valid(pin)) return false;
    std::lock_guard lock(mu_);
    return (banks_[pin / 32].Level() >> (pin % 32)) & 1;
}

bool GpioModel::Latch(int pin) {
    if (!Valid(pin)) return false;
    std::lock_guard lock(mu_);
    // The last value set or cleared, whatever the pin's direction.
    return (banks_[pin / 32].latch >> (pin % 32)) & 1;
}

bool GpioModel::IsOutput(int pin) {
    if (!Valid(pin)) return false;
    std::lock_guard lock(mu_);
    return (banks_[pin / 32].dir >> (pin % 32)) & 1;
}

int GpioModel::AlternateFunction(int pin) {
    if (!Valid(pin)) return 0;
    std::lock_guard lock(mu_);
    int bit = pin % 32;
    // Two bits per pin, 16 pins per word. Pin 50 is bit 18 of bank 1, so its field is in gafr[1],
    // shifted by 4.
    return int((banks_[pin / 32].gafr[bit / 16] >> (2 * (bit % 16))) & 3);
}

std::vector<GpioModel::LevelChange> GpioModel::History(int pin) {
    if (!Valid(pin)) return {};
    std::lock_guard lock(mu_);
    return history_[pin];
}

uint64_t GpioModel::ChangeCount(int pin) {
    if (!Valid(pin)) return 0;
    std::lock_guard lock(mu_);
    return changes_[pin];
}

std::vector<GpioModel::RegisterWrite> GpioModel::Writes() {
    std::lock_guard lock(mu_);
    return writes_;
}

void GpioModel::ClearLogs() {
    // Clears only the records; registers and levels stay, so later changes are measured from the
    // present state.
    std::lock_guard lock(mu_);
    for (int p = 0; p < kPins; ++p) {
        history_[p].clear();
        changes_[p] = 0;
    }
    writes_.clear();
}

}  // namespace platform::hw
