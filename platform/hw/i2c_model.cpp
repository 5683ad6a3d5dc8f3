// Models the processor's standard I2C unit as a bus master (IDBR, ICR, ISR,
// ISAR at 0x1688-0x16A0 of its 8192-byte block) with the devices attached to
// its bus by 7-bit address; the device interface is I2cDevice in
// platform/board_models.h. Byte steps complete at once when TB is written.
#include "platform/board_models.h"
#include "platform/clock.h"

namespace platform::hw {
namespace {

// Runs bus transfers as a side effect of control register writes. The driver puts a byte in IDBR
// and writes ICR; when TB rises, WriteIcr passes the write to Step, which sends an address, a data
// byte or a read to the selected device, then sets the status bits and logs the event. Between
// steps, open_, read_ and device_ carry the transfer, and a stop or unit reset ends it. The
// internal helpers rely on the public methods to hold mu_.
constexpr size_t kLogLimit = 100000;

}  // namespace

// ---- Register-file device ------------------------------------------------

bool RegisterFileDevice::Start(bool read) {
    // A write transfer begins with the register pointer; a read goes on from where the pointer
    // stands.
    expectPointer_ = !read;
    return true;
}

bool RegisterFileDevice::Write(uint8_t byte) {
    if (expectPointer_) {
        pointer_ = byte;
        expectPointer_ = false;
    } else {
        // The pointer advances after each byte: writing 0x10, 0xAA, 0xBB puts 0xAA in register
        // 0x10, 0xBB in 0x11 and leaves the pointer at 0x12.
        regs_[pointer_++] = byte;
    }
    return true;
}

uint8_t RegisterFileDevice::Read(bool masterAcks) {
    (void)masterAcks;
    return regs_[pointer_++];
}

// ---- The unit ------------------------------------------------------------

void I2cUnitModel::PowerOn() {
    std::lock_guard lock(mu_);
    for (uint32_t& w : plain_) w = 0;
    idbr_ = 0;
    icr_ = kScle | kIue;  // left enabled by the boot loader
    isr_ = 0;
    isar_ = 0;
    hung_ = loseArbitration_ = false;
    open_ = read_ = false;
    // Cleared together with the device table, as the devices freed below could otherwise still be
    // reached through it.
    device_ = nullptr;
    devices_.clear();
    // Frees the register files, so references from AddRegisterFile end here and devices must be
    // attached again.
    owned_.clear();
    events_.clear();
    isrWrites_.clear();
    resetPulses_ = 0;
}

void I2cUnitModel::Log(I2cEvent::Kind kind, uint8_t byte, bool ack, uint32_t icr) {
    // Events past the limit are dropped, so the log keeps the earliest ones.
    if (events_.size() < kLogLimit) events_.push_back({kind, byte, ack, icr, clock::NowMicroseconds()});
}

bool I2cUnitModel::ClockHeld() {
    for (auto& [address, device] : devices_)
        if (device->HoldsClock()) return true;
    return false;
}

I2cDevice* I2cUnitModel::Find(uint8_t address7) {
    auto it = devices_.find(address7);
    return it == devices_.end() ? nullptr : it->second;
}

void I2cUnitModel::SendStop() {
    // Without an open transfer there is no stop to log or deliver.
    if (!open_) return;
    Log(I2cEvent::Kind::Stop, 0, false, icr_);
    // Null when the address was not acknowledged; the stop is still logged above.
    if (device_ != nullptr) device_->Stop();
    open_ = false;
    device_ = nullptr;
}

uint32_t I2cUnitModel::Read(uint32_t offset, int width) {
    std::lock_guard lock(mu_);
    uint32_t aligned = offset & ~3u;
    uint32_t word;
    switch (aligned) {
    case kIdbr: word = idbr_; break;
    case kIcr: word = icr_; break;
    case kIsr: word = isr_; break;
    case kIsar: word = isar_; break;
    default: word = aligned < kI2cSize ? plain_[aligned / 4] : 0; break;
    }
    if (width >= 4) return word;
    return (word >> ((offset & 3) * 8)) & (width == 1 ? 0xFFu : 0xFFFFu);
}

void I2cUnitModel::Write(uint32_t offset, uint32_t value, int width) {
    std::lock_guard lock(mu_);
    uint32_t aligned = offset & ~3u;
    if (width < 4) value = (value & (width == 1 ? 0xFFu : 0xFFFFu)) << ((offset & 3) * 8);
    switch (aligned) {
    case kIdbr: idbr_ = value & 0xFF; break;
    case kIcr: WriteIcr(value); break;
    case kIsr:
        if (isrWrites_.size() < kLogLimit) isrWrites_.push_back(value);
        // With status bits A and B set, writing A leaves B standing.
        isr_ &= ~(value & kWriteOneToClear);  // write 1 to clear; other bits read-only
        break;
    case kIsar: isar_ = value & 0x7F; break;
    default:
        if (aligned < kI2cSize) plain_[aligned / 4] = value;
        break;
    }
}

// Holds mu_.
void I2cUnitModel::WriteIcr(uint32_t value) {
    uint32_t old = icr_;
    // Acts on the rising edge, so holding the bit set over several writes counts as one pulse.
    if ((value & kUnitReset) && !(old & kUnitReset)) {
        // The reset pulse: the unit drops the bus and clears its registers.
        ++resetPulses_;
        Log(I2cEvent::Kind::UnitReset, 0, false, value);
        if (device_ != nullptr) device_->Stop();
        open_ = false;
        device_ = nullptr;
        idbr_ = 0;
        isr_ = 0;
        // Other bits in the same write are dropped; the driver has to enable the unit again after
        // the reset.
        icr_ = kUnitReset;
        return;
    }
    icr_ = value;
    if (value & kUnitReset) return;  // held in reset
    if (hung_ || ClockHeld()) {  // nothing moves on a hung bus
        // TB stays set in icr_ with no status raised, which a driver sees as a timeout. As a step
        // needs TB to rise, it must be cleared before another attempt.
        if ((value & kTb) && !(old & kTb)) Log(I2cEvent::Kind::NoStatus, uint8_t(idbr_), false, value);
        return;
    }
    if ((value & kMa) && !(old & kMa)) SendStop();  // master abort: a stop
    if ((value & kTb) && !(old & kTb)) {
        if (!(value & kIue) || (!(value & kStart) && !open_)) {
            // Unit off, or a byte with no transfer: the step never completes.
            Log(I2cEvent::Kind::NoStatus, uint8_t(idbr_), false, value);
            return;
        }
        // Step runs to its end here, so status and data are ready when the driver next reads.
        Step(value);
        icr_ &= ~kTb;  // the unit clears TB when the byte is done
    }
}

void I2cUnitModel::Step(uint32_t icr) {
    if (icr & kStart) {
        Log(open_ ? I2cEvent::Kind::RepeatedStart : I2cEvent::Kind::Start, 0, false, icr);
        // A repeated start ends the former device's part before a new address is looked up, even
        // if it is the same device.
        if (open_ && device_ != nullptr) device_->Stop();
        uint8_t address = uint8_t(idbr_);
        read_ = (address & 1) != 0;
        // The low bit is the direction and the rest the address: 0xA1 reads from device 0x50.
        device_ = Find(address >> 1);
        // A device that refuses the start looks the same as an absent one: no acknowledge.
        if (device_ != nullptr && !device_->Start(read_)) device_ = nullptr;
        bool ack = device_ != nullptr;
        Log(I2cEvent::Kind::Address, address, ack, icr);
        // Open even without an acknowledge, so the driver's later stop is still carried out and
        // logged.
        open_ = true;
        // The transmit-done bit is set with or without an acknowledge; the ACKNAK bit tells them
        // apart.
        isr_ = (isr_ & ~kIsrAckNak) | (ack ? 0 : kIsrAckNak) | kIte;
        if (loseArbitration_) {
            isr_ |= kAld;
            // One-shot: the request stays pending until a start gets this far, then is used up.
            loseArbitration_ = false;
        }
    } else if (!read_) {
        uint8_t byte = uint8_t(idbr_);
        bool ack = device_ != nullptr && device_->Write(byte);
        Log(I2cEvent::Kind::Write, byte, ack, icr);
        isr_ = (isr_ & ~kIsrAckNak) | (ack ? 0 : kIsrAckNak) | kIte;
    } else {
        // A set bit means the master answers with NAK, as it does on the last byte of a read.
        bool masterAcks = (icr & kAckNak) == 0;
        uint8_t byte = device_ != nullptr ? device_->Read(masterAcks) : 0xFF;  // SDA idles high
        idbr_ = byte;
        Log(I2cEvent::Kind::Read, byte, masterAcks, icr);
        isr_ = (isr_ & ~kIsrAckNak) | (masterAcks ? 0 : kIsrAckNak) | kIrf;
    }
    // Comes after the byte, so one ICR write can carry the last byte and its stop.
    if (icr & kStop) SendStop();
}

// ---- Test side -------------------------------------------------------------

void I2cUnitModel::AttachDevice(uint8_t address7, I2cDevice* device) {
    std::lock_guard lock(mu_);
    // Keeps the plain pointer without owning it, so the device must live until it is detached or
    // PowerOn runs. An earlier device at the address is replaced.
    devices_[address7 & 0x7F] = device;
}

void I2cUnitModel::DetachDevice(uint8_t address7) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(address7 & 0x7F);
    if (it == devices_.end()) return;
    // If a transfer with this device is under way, its further writes get no acknowledge and reads
    // return 0xFF.
    if (device_ == it->second) device_ = nullptr;
    devices_.erase(it);
}

RegisterFileDevice& I2cUnitModel::AddRegisterFile(uint8_t address7) {
    std::lock_guard lock(mu_);
    // The model owns the device through a pointer, so the returned reference stays valid as more
    // are added.
    owned_.push_back(std::make_unique<RegisterFileDevice>());
    devices_[address7 & 0x7F] = owned_.back().get();
    return *owned_.back();
}

void I2cUnitModel::SetHung(bool hung) {
    std::lock_guard lock(mu_);
    // Takes effect at the next ICR write, where WriteIcr tests it.
    hung_ = hung;
}

void I2cUnitModel::LoseArbitrationOnNextStart() {
    std::lock_guard lock(mu_);
    loseArbitration_ = true;
}

void I2cUnitModel::RaiseStatus(uint32_t bits) {
    std::lock_guard lock(mu_);
    // Sets bits without a bus step; they stay until the driver writes them back as ones or the
    // unit is reset.
    isr_ |= bits;
}

std::vector<I2cEvent> I2cUnitModel::Events() {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<uint32_t> I2cUnitModel::IsrWrites() {
    std::lock_guard lock(mu_);
    return isrWrites_;
}

void I2cUnitModel::ClearLogs() {
    std::lock_guard lock(mu_);
    // Registers, devices and an open transfer are left as they are.
    events_.clear();
    isrWrites_.clear();
    resetPulses_ = 0;
}

uint32_t I2cUnitModel::ResetPulses() {
    std::lock_guard lock(mu_);
    return resetPulses_;
}

uint32_t I2cUnitModel::Icr() {
    std::lock_guard lock(mu_);
    return icr_;
}

uint32_t I2cUnitModel::Isr() {
    std::lock_guard lock(mu_);
    return isr_;
}

uint32_t I2cUnitModel::Isar() {
    std::lock_guard lock(mu_);
    return isar_;
}

// Icr() takes the lock, so none is taken here.
bool I2cUnitModel::UnitEnabled() { return (Icr() & kIue) != 0; }
bool I2cUnitModel::ClockEnabled() { return (Icr() & kScle) != 0; }

bool I2cUnitModel::TransferOpen() {
    std::lock_guard lock(mu_);
    return open_;
}

}  // namespace platform::hw
