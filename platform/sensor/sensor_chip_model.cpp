// The sensor chip model: command assembly from the GPIO lines, the register
// file, and replies clocked into the SSP port as the platform clock moves.
#include "platform/sensor_chip_model.h"

#include "platform/board_models.h"
#include "platform/capture_models.h"
#include "platform/clock.h"

namespace platform::sensor {

SensorChipModel::SensorChipModel(const ChipModelConfig& config) : config_(config) {
    hw::GpioModel& gpio = hw::Gpio();
    power_ = gpio.Level(config_.powerPin);
    data_ = gpio.Level(kDataPin);
    clock_ = gpio.Level(kClockPin);
    Reset();
    listener_ = gpio.AddLevelListener([this](int pin, bool level) { OnLevel(pin, level); });
}

SensorChipModel::~SensorChipModel() { hw::Gpio().RemoveLevelListener(listener_); }

// Power-up: the assembly and the volatile registers start over.
void SensorChipModel::Reset() {
    bits_ = 0;
    shift_ = 0;
    haveRegister_ = false;
    for (uint8_t& r : registers_) r = 0;
    registers_[0x9D] = config_.id9D;
    registers_[0x9F] = config_.id9F;
    reply_.clear();
}

void SensorChipModel::OnLevel(int pin, bool level) {
    std::lock_guard lock(mu_);
    if (pin == config_.powerPin) {
        if (level && !power_) Reset();
        if (!level) reply_.clear();  // a stream stops with the supply
        power_ = level;
        return;
    }
    if (pin == kDataPin) {
        data_ = level;
        return;
    }
    if (pin != kClockPin) return;
    bool falling = clock_ && !level;
    clock_ = level;
    if (!falling || !power_) return;
    shift_ = static_cast<uint8_t>((shift_ << 1) | (data_ ? 1 : 0));
    if (++bits_ < 8) return;
    bits_ = 0;
    wire_.push_back(shift_);
    if (!haveRegister_) {
        pendingRegister_ = shift_;
        haveRegister_ = true;
    } else {
        haveRegister_ = false;
        TakePair(pendingRegister_, shift_);
    }
    shift_ = 0;
}

void SensorChipModel::TakePair(uint8_t reg, uint8_t value) {
    if (reg != 0x9D && reg != 0x9F) registers_[reg] = value;
    if (reg == 0x81 && value == 0x02) {
        std::vector<uint8_t> dump(kDumpBytes);
        for (size_t k = 0; k < kDumpBytes / 2; k++) {
            dump[2 * k] = static_cast<uint8_t>(0x80 + k);
            dump[2 * k + 1] = registers_[0x80 + k];
        }
        for (auto [index, v] : dumpPatches_)
            if (index < dump.size()) dump[index] = v;
        dump.resize(dumpLength_, 0);
        StartReply(std::move(dump));
    }
}

// Appends the pad the chip was told to add; the reply begins after the
// latency.
void SensorChipModel::StartReply(std::vector<uint8_t> bytes) {
    if (silent_) return;
    uint8_t pad = registers_[config_.family == 'A' ? 0xB0 : 0x85] & 7;
    if (!noPad_) bytes.insert(bytes.end(), pad, 0);
    if (reply_.empty()) {
        replyStart_ = clock::NowMicroseconds() + config_.latencyMicroseconds;
        replySent_ = 0;
    }
    reply_.insert(reply_.end(), bytes.begin(), bytes.end());
    replies_++;
}

size_t SensorChipModel::Pump() {
    std::vector<uint8_t> due;
    {
        std::lock_guard lock(mu_);
        uint64_t now = clock::NowMicroseconds();
        if (reply_.empty() || now < replyStart_) return 0;
        uint64_t total = (now - replyStart_) * config_.bytesPerMillisecond / 1000;
        while (replySent_ < total && !reply_.empty()) {
            due.push_back(reply_.front());
            reply_.pop_front();
            replySent_++;
        }
    }
    // What the port does not take (off, or its FIFO full) is lost, as on the
    // wire.
    if (!due.empty()) hw::Ssp(config_.port).Feed(due.data(), due.size());
    return due.size();
}

size_t SensorChipModel::Advance(uint64_t microseconds) {
    clock::Advance(microseconds);
    return Pump();
}

std::vector<uint8_t> SensorChipModel::WireBytes() {
    std::lock_guard lock(mu_);
    return wire_;
}

uint8_t SensorChipModel::Register(uint8_t reg) {
    std::lock_guard lock(mu_);
    return registers_[reg];
}

size_t SensorChipModel::PendingBytes() {
    std::lock_guard lock(mu_);
    return reply_.size();
}

uint64_t SensorChipModel::RepliesStarted() {
    std::lock_guard lock(mu_);
    return replies_;
}

bool SensorChipModel::Powered() {
    std::lock_guard lock(mu_);
    return power_;
}

void SensorChipModel::SetDumpLength(size_t bytes) {
    std::lock_guard lock(mu_);
    dumpLength_ = bytes;
}

void SensorChipModel::SetDumpByte(size_t index, uint8_t value) {
    std::lock_guard lock(mu_);
    dumpPatches_.emplace_back(index, value);
}

void SensorChipModel::SetNoPad(bool on) {
    std::lock_guard lock(mu_);
    noPad_ = on;
}

void SensorChipModel::SetSilent(bool on) {
    std::lock_guard lock(mu_);
    silent_ = on;
}

}  // namespace platform::sensor
