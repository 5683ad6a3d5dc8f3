// The camera sensors and the port expander on the I2C bus, and the board
// wiring between them and the GPIO pins (platform/camera_models.h).
#include "platform/camera_models.h"

#include "platform/clock.h"

namespace platform::hw {
namespace {

// Past this many entries a write still takes effect but is no longer recorded, so a full log holds
// the oldest writes.
constexpr size_t kLogLimit = 100000;
constexpr uint8_t kSoftResetRegister = 0x12;
constexpr uint16_t kSoftResetBit = 0x80;

}  // namespace

// ---- Sensor ----------------------------------------------------------------

CameraSensorModel::CameraSensorModel(const SensorConfig& config) : config_(config) { regs_ = config_.defaults; }

// Takes no lock itself; its callers hold mu_. The register pointer and the state of a running
// transfer are left alone.
void CameraSensorModel::LoadDefaults() { regs_ = config_.defaults; }

// A false return means nobody answers the address. A read start keeps pointer_, which is how a
// register is read: one transfer writes the register number, the next one reads from there.
bool CameraSensorModel::Start(bool read) {
    std::lock_guard lock(mu_);
    if (!powered_ || inReset_) return false;
    expectPointer_ = !read;
    refused_ = false;
    highByte_ = -1;
    readLow_ = false;
    return true;
}

bool CameraSensorModel::Write(uint8_t byte) {
    std::lock_guard lock(mu_);
    if (!powered_ || inReset_ || refused_) return false;
    if (expectPointer_) {
        expectPointer_ = false;
        // The pointer keeps its old value when the register number is refused. Start clears the
        // refusal, Stop does not.
        if (byte == nakRegister_) {
            refused_ = true;  // ignores the rest of the transfer
            return false;
        }
        pointer_ = byte;
        // The byte is still acknowledged; the clock is held from here until ReleaseBus, and
        // neither Stop nor a power change lets go of it.
        if (byte == hangRegister_) holding_ = true;
        return true;
    }
    uint8_t reg = pointer_;
    uint16_t value = byte;
    // A wide register takes two bytes, high first: 0x12 is parked in highByte_, then 0x34
    // completes 0x1234. The pointer moves on only after the second byte.
    if (Wide(reg)) {
        if (highByte_ < 0) {
            highByte_ = byte;
            return true;
        }
        value = uint16_t(highByte_ << 8 | byte);
        highByte_ = -1;
    }
    ++pointer_;
    regs_[reg] = value;
    if (writes_.size() < kLogLimit) writes_.push_back({reg, value, clock::NowMicroseconds()});
    // Checked after the store and the log entry, so the write that asks for the reset is recorded
    // while the registers end up at their defaults.
    if (config_.softReset && reg == kSoftResetRegister && (value & kSoftResetBit)) LoadDefaults();
    return true;
}

uint8_t CameraSensorModel::Read(bool masterAcks) {
    (void)masterAcks;
    std::lock_guard lock(mu_);
    if (!powered_ || inReset_) return 0xFF;  // nobody drives SDA
    uint8_t reg = pointer_;
    // Wide registers are sent high byte first: 0x1234 gives 0x12, then 0x34. readLow_ remembers
    // the half already sent, and the pointer advances with the low byte whether or not the master
    // acknowledges.
    if (Wide(reg) && !readLow_) {
        readLow_ = true;
        return uint8_t(regs_[reg] >> 8);
    }
    readLow_ = false;
    ++pointer_;
    return uint8_t(regs_[reg]);
}

void CameraSensorModel::Stop() {
    std::lock_guard lock(mu_);
    expectPointer_ = false;
    highByte_ = -1;  // half a 16-bit write is dropped
}

bool CameraSensorModel::HoldsClock() {
    std::lock_guard lock(mu_);
    return holding_;
}

void CameraSensorModel::SetPowered(bool on) {
    std::lock_guard lock(mu_);
    // Defaults load only on the change from off to on; repeating SetPowered(true) keeps what has
    // been written.
    if (on && !powered_) LoadDefaults();
    powered_ = on;
}

void CameraSensorModel::SetInReset(bool reset) {
    std::lock_guard lock(mu_);
    // Loaded on entering reset. Bus writes are refused until it is released, so the sensor comes
    // out with the defaults unless SetReg changed them meanwhile.
    if (reset) LoadDefaults();
    inReset_ = reset;
}

bool CameraSensorModel::Answering() {
    std::lock_guard lock(mu_);
    return powered_ && !inReset_;
}

uint16_t CameraSensorModel::Reg(uint8_t index) {
    std::lock_guard lock(mu_);
    return regs_[index];
}

// Works without power and bypasses the log and the soft reset check. The value lasts until the
// next load of the defaults.
void CameraSensorModel::SetReg(uint8_t index, uint16_t value) {
    std::lock_guard lock(mu_);
    regs_[index] = value;
}

std::vector<CameraSensorModel::RegisterWrite> CameraSensorModel::Writes() {
    std::lock_guard lock(mu_);
    return writes_;
}

void CameraSensorModel::ClearLog() {
    std::lock_guard lock(mu_);
    writes_.clear();
}

void CameraSensorModel::NakRegister(int reg) {
    std::lock_guard lock(mu_);
    nakRegister_ = reg;
}

void CameraSensorModel::HangAfterRegister(int reg) {
    std::lock_guard lock(mu_);
    hangRegister_ = reg;
}

// Disarms the hang as well, since otherwise the next selection of that register would hold the
// clock again. A register set with NakRegister stays refused.
void CameraSensorModel::ReleaseBus() {
    std::lock_guard lock(mu_);
    hangRegister_ = -1;
    holding_ = false;
}

// ---- Port expander ---------------------------------------------------------

bool PortExpanderModel::Start(bool read) {
    std::lock_guard lock(mu_);
    reading_ = read;
    return true;
}

bool PortExpanderModel::Write(uint8_t byte) {
    {
        std::lock_guard lock(mu_);
        if (reading_) return false;
        latch_ = byte;
        if (writes_.size() < kLogLimit) writes_.push_back({byte, clock::NowMicroseconds()});
    }
    // Called after mu_ is released, so a listener may ask for Latch() without deadlock. It hears
    // each accepted write, even one that repeats the same byte.
    listener_.Call(byte);
    return true;
}

uint8_t PortExpanderModel::Read(bool masterAcks) {
    (void)masterAcks;
    std::lock_guard lock(mu_);
    return latch_;
}

uint8_t PortExpanderModel::Latch() {
    std::lock_guard lock(mu_);
    return latch_;
}

std::vector<PortExpanderModel::LatchWrite> PortExpanderModel::Writes() {
    std::lock_guard lock(mu_);
    return writes_;
}

void PortExpanderModel::ClearLog() {
    std::lock_guard lock(mu_);
    writes_.clear();
}

void PortExpanderModel::SetListener(std::function<void(uint8_t latch)> listener) { listener_.Set(std::move(listener)); }

// ---- Wiring ----------------------------------------------------------------

namespace {

// Both bits act when high. Latch 0x00 runs the sensor, 0x08 cuts its power, and 0x10 leaves it
// powered but held in reset.
constexpr uint8_t kExpanderPowerDown = 0x08;
constexpr uint8_t kExpanderReset = 0x10;

class ExpanderWiring : public SensorWiring {
public:
    ExpanderWiring(PortExpanderModel& expander, CameraSensorModel& sensor) : expander_(expander) {
        auto follow = [&sensor](uint8_t latch) {
            sensor.SetPowered((latch & kExpanderPowerDown) == 0);
            sensor.SetInReset((latch & kExpanderReset) != 0);
        };
        // The listener hears only later writes, so the current latch is applied by hand first. The
        // sensor is captured by reference and must outlive this wiring, as must the expander that
        // the destructor uses.
        follow(expander.Latch());
        expander.SetListener(follow);
    }
    ~ExpanderWiring() override { expander_.SetListener(nullptr); }

private:
    PortExpanderModel& expander_;
};

// Ties a level listener to the object's lifetime: destroying the wiring removes it, so the GPIO
// model must still exist then.
class GpioWiring : public SensorWiring {
public:
    GpioWiring(GpioModel& gpio, GpioModel::LevelHook listener) : gpio_(gpio) {
        id_ = gpio.AddLevelListener(std::move(listener));
    }
    ~GpioWiring() override { gpio_.RemoveLevelListener(id_); }

private:
    GpioModel& gpio_;
    int id_ = 0;
};

// Both supply pins' levels, followed from their changes (a listener cannot
// ask the GPIO model).
struct SupplyLevels {
    std::mutex mu;
    bool supply = false, powerDown = true;
};

}  // namespace

std::unique_ptr<SensorWiring> WireAlwaysOn(CameraSensorModel& sensor) {
    sensor.SetPowered(true);
    sensor.SetInReset(false);
    return std::make_unique<SensorWiring>();
}

std::unique_ptr<SensorWiring> WireToExpander(PortExpanderModel& expander, CameraSensorModel& sensor) {
    return std::make_unique<ExpanderWiring>(expander, sensor);
}

std::unique_ptr<SensorWiring> WireSupplyPins(GpioModel& gpio, CameraSensorModel& sensor, int supplyPin,
                                             int powerDownPin) {
    // Shared because the listener outlives this call and needs the state for as long as it is
    // registered.
    auto levels = std::make_shared<SupplyLevels>();
    levels->supply = gpio.Level(supplyPin);
    levels->powerDown = gpio.Level(powerDownPin);
    sensor.SetInReset(false);
    // The sensor runs only with supply high and power-down low. With both high it is off; when
    // power-down then falls, the listener turns it on and its defaults load.
    sensor.SetPowered(levels->supply && !levels->powerDown);
    return std::make_unique<GpioWiring>(gpio, [levels, &sensor, supplyPin, powerDownPin](int pin, bool level) {
        if (pin != supplyPin && pin != powerDownPin) return;
        std::lock_guard lock(levels->mu);
        (pin == supplyPin ? levels->supply : levels->powerDown) = level;
        // Still under levels->mu, so two pin changes reach the sensor in the order in which they
        // updated the levels.
        sensor.SetPowered(levels->supply && !levels->powerDown);
    });
}

std::unique_ptr<SensorWiring> WireResetPin(GpioModel& gpio, CameraSensorModel& sensor, int resetPin) {
    sensor.SetPowered(true);
    sensor.SetInReset(true);
    // Driven before the listener is added, so this rise is not taken for the end of a reset. The
    // sensor stays in reset until the pin has gone low and then high.
    gpio.DriveInput(resetPin, true);  // the pull-up
    // A level listener hears only changes: a rise always follows a low.
    return std::make_unique<GpioWiring>(gpio, [&sensor, resetPin](int pin, bool level) {
        if (pin == resetPin) sensor.SetInReset(!level);
    });
}

}  // namespace platform::hw
