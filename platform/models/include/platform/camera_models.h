// The camera sensors and the port expander on the I2C unit's bus, and the
// board wiring that powers a sensor and takes it out of reset: always on,
// through the expander's latch, or through GPIO pins (seen by the GPIO
// model's level listeners). The test chooses the wiring.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "board_models.h"
#include "callback_slot.h"

namespace platform::hw {

constexpr uint8_t kSensorAddress = 0x21;        // the 8-bit register sensors (device byte 0x42)
constexpr uint8_t kWideSensorAddress = 0x12;    // the sensor with 16-bit registers (device byte 0x24)
constexpr uint8_t kPortExpanderAddress = 0x27;  // device byte 0x4E

struct SensorConfig {
    uint8_t address7 = kSensorAddress;
    // Registers from this number on hold 16 bits, sent high byte first
    // (0x100: none).
    int wideFrom = 0x100;
    // Writing bit 7 of register 0x12 loads the defaults (a soft reset).
    bool softReset = true;
    // Register values after power-up, reset and soft reset.
    std::array<uint16_t, 256> defaults{};
};

// An image sensor: a register file that answers (ACKs its address) only
// while powered and out of reset. Entering reset or power-up loads the
// defaults. Logs every register write.
class CameraSensorModel : public I2cDevice {
public:
    struct RegisterWrite {
        uint8_t reg;
        uint16_t value;
        uint64_t timeUs;  // platform clock
    };

    explicit CameraSensorModel(const SensorConfig& config);

    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read(bool masterAcks) override;
    void Stop() override;
    bool HoldsClock() override;

    // The board's lines (the wiring drives them).
    void SetPowered(bool on);
    void SetInReset(bool reset);
    bool Answering();

    uint16_t Reg(uint8_t index);
    void SetReg(uint8_t index, uint16_t value);
    std::vector<RegisterWrite> Writes();
    void ClearLog();

    // Faults: the register's number is not acknowledged (nor anything after
    // it in that transfer); -1 turns it off.
    void NakRegister(int reg);
    // Once the register's number has been sent, the sensor holds the clock
    // low: the bus hangs until ReleaseBus.
    void HangAfterRegister(int reg);
    void ReleaseBus();

    uint8_t Address() const { return config_.address7; }

private:
    bool Wide(uint8_t reg) const { return reg >= config_.wideFrom; }
    void LoadDefaults();  // holds mu_

    std::mutex mu_;
    const SensorConfig config_;
    std::array<uint16_t, 256> regs_{};
    bool powered_ = false, inReset_ = false;
    bool expectPointer_ = false, refused_ = false;
    uint8_t pointer_ = 0;
    int highByte_ = -1;  // the first byte of a 16-bit register write
    bool readLow_ = false;  // the next byte read is a 16-bit register's low byte
    int nakRegister_ = -1, hangRegister_ = -1;
    bool holding_ = false;
    std::vector<RegisterWrite> writes_;
};

// The 8-bit port expander: one latch byte, read and written whole. It
// powers up with every line high.
class PortExpanderModel : public I2cDevice {
public:
    struct LatchWrite {
        uint8_t value;
        uint64_t timeUs;
    };

    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read(bool masterAcks) override;

    uint8_t Latch();
    std::vector<LatchWrite> Writes();
    void ClearLog();
    // Called with every value written, with the unit's lock held; replacing
    // it waits for a call of the old one under way.
    void SetListener(std::function<void(uint8_t latch)> listener);

private:
    std::mutex mu_;
    uint8_t latch_ = 0xFF;
    bool reading_ = false;
    std::vector<LatchWrite> writes_;
    CallbackSlot<uint8_t> listener_;
};

// A sensor's connection to the board; undone when destroyed.
class SensorWiring {
public:
    virtual ~SensorWiring() = default;
};

// Powered and out of reset from the start.
std::unique_ptr<SensorWiring> WireAlwaysOn(CameraSensorModel& sensor);
// Expander bit 3 high: powered down; bit 4 high: held in reset.
std::unique_ptr<SensorWiring> WireToExpander(PortExpanderModel& expander, CameraSensorModel& sensor);
// Powered while `supplyPin` is high and `powerDownPin` is low.
std::unique_ptr<SensorWiring> WireSupplyPins(GpioModel& gpio, CameraSensorModel& sensor, int supplyPin,
                                             int powerDownPin);
// Powered; held in reset from the start until `resetPin` has gone low and
// high again, and whenever it is low. The line is pulled up: it reads high
// while the pin is an input.
std::unique_ptr<SensorWiring> WireResetPin(GpioModel& gpio, CameraSensorModel& sensor, int resetPin);

}  // namespace platform::hw
