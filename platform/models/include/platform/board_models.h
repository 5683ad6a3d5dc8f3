// The module's hardware models that tests see and steer: the GPIO controller,
// the OS timer and the I2C unit with its devices, each attached to the bus
// (hw.h) at its kernel address, one instance per board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hw.h"

namespace platform::hw {

// Puts every board model back to its power-on state, re-attaches them at
// their addresses and detaches every model a test attached (windows onto
// those become plain memory). Windows onto the board's own models stay
// mapped: a deliverable's cached window keeps reaching the fresh board.
void ResetBoard();

// Host reservations made by VirtualAlloc and not yet released (leak checks).
int Reservations();
// The size asked of VirtualAlloc for the reservation holding `address`, or 0.
uint32_t ReservedBytes(const void* address);

// The processor's main identification register (coprocessor 15, register 0)
// as the board reports it; ResetBoard restores the default, a PXA270 C0.
constexpr uint32_t kDefaultCpuId = 0x69054117u;
uint32_t CpuId();
void SetCpuId(uint32_t id);

// ---- GPIO controller (0xA7000000, 4096 bytes) ----------------------------

constexpr uint32_t kGpioBase = 0xA7000000u;
constexpr uint32_t kGpioSize = 4096u;

class GpioModel : public RegisterModel {
public:
    static constexpr int kPins = 128;

    struct LevelChange {
        uint64_t timeUs;  // platform clock at the change
        bool level;
    };
    struct RegisterWrite {
        uint32_t offset;
        uint32_t value;
    };

    uint32_t Read(uint32_t offset, int width) override;
    void Write(uint32_t offset, uint32_t value, int width) override;

    void PowerOn();

    // The level an outside circuit drives onto the pin; seen in GPLR while
    // the pin is an input.
    void DriveInput(int pin, bool high);
    bool Level(int pin);      // as GPLR shows it
    bool Latch(int pin);      // the output latch
    bool IsOutput(int pin);   // GPDR bit
    int AlternateFunction(int pin);  // GAFR field, 0..3

    // Every change of the pin's level as GPLR shows it, oldest first. The
    // list keeps the first kHistoryLimit changes; ChangeCount counts all.
    static constexpr size_t kHistoryLimit = 100000;
    std::vector<LevelChange> History(int pin);
    uint64_t ChangeCount(int pin);

    // Register writes in order (the first kWriteLogLimit are kept).
    static constexpr size_t kWriteLogLimit = 100000;
    std::vector<RegisterWrite> Writes();
    void ClearLogs();

    // Called on every change of a pin's level as GPLR shows it, with the
    // model's lock held (the interrupt service watches pins this way). Kept
    // across PowerOn.
    using LevelHook = std::function<void(int pin, bool level)>;
    void SetLevelHook(LevelHook hook);
    // More watchers of the levels (device models on the pins), called after
    // the hook in the order added, also with the lock held: a listener must
    // not call back into the GPIO model. Kept across PowerOn.
    int AddLevelListener(LevelHook listener);
    void RemoveLevelListener(int id);

private:
    struct Bank {
        uint32_t latch = 0, dir = 0, input = 0, gafr[2] = {0, 0};
        uint32_t Level() const { return (latch & dir) | (input & ~dir); }
    };
    void Record(int bank, uint32_t before);
    static bool Valid(int pin) { return pin >= 0 && pin < kPins; }

    std::mutex mu_;
    Bank banks_[4];
    uint32_t plain_[kGpioSize / 4] = {};
    std::vector<LevelChange> history_[kPins];
    uint64_t changes_[kPins] = {};
    std::vector<RegisterWrite> writes_;
    LevelHook hook_;
    std::vector<std::pair<int, LevelHook>> listeners_;
    int nextListener_ = 1;
};

// ---- OS timer (0xA6C00000, 128 bytes) --------------------------------------

constexpr uint32_t kOsTimerBase = 0xA6C00000u;
constexpr uint32_t kOsTimerSize = 128u;

// OSCR0 counts up at 3.25 MHz off the platform clock: counter = offset +
// floor(elapsed_us * 3.25). In virtual time the clock moves only when
// advanced, so each read of OSCR0 moves it on by TicksPerRead ticks (the
// model keeps the tick count and advances the clock by whole microseconds);
// a busy-wait on the counter thus ends.
class OsTimerModel : public RegisterModel {
public:
    static constexpr uint32_t kOscr0 = 0x10;

    uint32_t Read(uint32_t offset, int width) override;
    void Write(uint32_t offset, uint32_t value, int width) override;

    void PowerOn();

    uint32_t Counter();              // the value now, without a read's step
    void SetCounter(uint32_t value); // e.g. just below the wrap
    void SetTicksPerRead(uint32_t ticks);  // virtual time; default 1
    uint32_t TicksPerRead();
    // The n-th OSCR0 read from now (1 = the next) first finds the counter
    // `ticks` further on, as a thread pre-empted between two reads would
    // (in virtual time the clock moves with it).
    void JumpOnRead(uint32_t n, uint64_t ticks);
    uint64_t Oscr0Reads();

private:
    void Sync();  // follow the clock; holds mu_

    std::mutex mu_;
    uint32_t regs_[kOsTimerSize / 4] = {};
    bool virtual_ = false;
    uint64_t baseUs_ = 0, lastUs_ = 0;
    uint64_t ticks_ = 0;    // ticks since baseUs_
    uint32_t offset_ = 0;   // counter = offset_ + ticks_
    uint32_t ticksPerRead_ = 1;
    uint32_t jumpIn_ = 0;
    uint64_t jumpTicks_ = 0;
    uint64_t reads_ = 0;
};

// ---- I2C unit (0xA6500000, 8192 bytes) and its devices ------------------

constexpr uint32_t kI2cBase = 0xA6500000u;
constexpr uint32_t kI2cSize = 8192u;

// A device on the bus, found by its 7-bit address. Called with the unit's
// lock held: a device must not call back into the unit model.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // Addressed after a start; true = ACK.
    virtual bool Start(bool read) {
        (void)read;
        return true;
    }
    // A byte from the master; true = ACK.
    virtual bool Write(uint8_t byte) = 0;
    // The next byte for the master; masterAcks = more bytes follow.
    virtual uint8_t Read(bool masterAcks) = 0;
    virtual void Stop() {}
    // True while the device holds the clock low: no byte step on the bus
    // completes (a hung bus) until it lets go.
    virtual bool HoldsClock() { return false; }
};

// 256 8-bit registers: the first byte written after the address sets the
// register pointer, later bytes write registers; reads return registers; the
// pointer moves on after each byte.
class RegisterFileDevice : public I2cDevice {
public:
    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read(bool masterAcks) override;

    uint8_t Reg(uint8_t index) const { return regs_[index]; }
    void SetReg(uint8_t index, uint8_t value) { regs_[index] = value; }
    uint8_t Pointer() const { return pointer_; }

private:
    uint8_t regs_[256] = {};
    uint8_t pointer_ = 0;
    bool expectPointer_ = false;
};

struct I2cEvent {
    enum class Kind {
        Start,          // start condition on an idle bus
        RepeatedStart,  // start while the transfer is still open
        Address,        // byte = address byte (address << 1 | read), ack = a device answered
        Write,          // data byte to the device, ack = the device's answer
        Read,           // data byte from the device, ack = the master's answer
        Stop,
        UnitReset,      // ICR bit 13 set
        NoStatus,       // a byte step that never completes (hung bus, unit off, no transfer)
    };
    Kind kind;
    uint8_t byte = 0;
    bool ack = false;
    uint32_t icr = 0;  // ICR as written for the step
    uint64_t timeUs = 0;  // platform clock at the step
};

class I2cUnitModel : public RegisterModel {
public:
    static constexpr uint32_t kIbmr = 0x1680, kIdbr = 0x1688, kIcr = 0x1690, kIsr = 0x1698,
                              kIsar = 0x16A0;
    // ICR bits
    static constexpr uint32_t kStart = 0x1, kStop = 0x2, kAckNak = 0x4, kTb = 0x8, kMa = 0x10,
                              kScle = 0x20, kIue = 0x40, kReceive = 0x800, kUnitReset = 0x2000;
    // ISR bits
    static constexpr uint32_t kIsrAckNak = 0x2, kAld = 0x20, kIte = 0x40, kIrf = 0x80;
    static constexpr uint32_t kWriteOneToClear = 0x7F0;

    uint32_t Read(uint32_t offset, int width) override;
    void Write(uint32_t offset, uint32_t value, int width) override;

    // Power-on: no transfer, status clear, the unit enabled (ICR = SCLE|IUE)
    // as the boot loader leaves it, no devices, logs empty, bus not hung.
    void PowerOn();

    void AttachDevice(uint8_t address7, I2cDevice* device);  // not owned
    void DetachDevice(uint8_t address7);
    RegisterFileDevice& AddRegisterFile(uint8_t address7);    // owned until PowerOn

    // A hung bus: byte steps never complete, no status bit ever comes.
    // Clearing the switch does not finish a step that hung: a unit reset does.
    void SetHung(bool hung);
    // The next address byte also raises ALD (arbitration lost).
    void LoseArbitrationOnNextStart();
    // Sets status bits as the hardware would (e.g. a stray flag).
    void RaiseStatus(uint32_t bits);

    std::vector<I2cEvent> Events();
    std::vector<uint32_t> IsrWrites();  // values written to ISR, in order
    void ClearLogs();
    uint32_t ResetPulses();
    uint32_t Icr();
    uint32_t Isr();
    uint32_t Isar();
    bool UnitEnabled();   // ICR IUE
    bool ClockEnabled();  // ICR SCLE
    bool TransferOpen();

private:
    void WriteIcr(uint32_t value);
    void Step(uint32_t icr);
    void SendStop();
    void Log(I2cEvent::Kind kind, uint8_t byte, bool ack, uint32_t icr);
    I2cDevice* Find(uint8_t address7);
    bool ClockHeld();

    std::mutex mu_;
    uint32_t plain_[kI2cSize / 4] = {};
    uint32_t idbr_ = 0, icr_ = 0, isr_ = 0, isar_ = 0;
    bool hung_ = false, loseArbitration_ = false;
    bool open_ = false, read_ = false;
    I2cDevice* device_ = nullptr;  // the addressed device that ACKed, if any
    std::map<uint8_t, I2cDevice*> devices_;
    std::vector<std::unique_ptr<RegisterFileDevice>> owned_;
    std::vector<I2cEvent> events_;
    std::vector<uint32_t> isrWrites_;
    uint32_t resetPulses_ = 0;
};

// ---- Driver-globals page (0xAC080000, 4096 bytes) -------------------------

constexpr uint32_t kDriverGlobalsBase = 0xAC080000u;
constexpr uint32_t kDriverGlobalsSize = 4096u;

// Plain memory that the board's drivers share (the keyboard word at 0x364
// among others), little-endian, any width.
class MemoryPageModel : public RegisterModel {
public:
    uint32_t Read(uint32_t offset, int width) override;
    void Write(uint32_t offset, uint32_t value, int width) override;
    void PowerOn();  // all zero
    uint32_t Word(uint32_t offset);
    void SetWord(uint32_t offset, uint32_t value);
    // Replaces the word only while it still holds `expected`.
    bool ExchangeWord(uint32_t offset, uint32_t expected, uint32_t value);

private:
    std::mutex mu_;
    uint8_t bytes_[kDriverGlobalsSize] = {};
};

// The board's one instance of each, attached from the first use.
GpioModel& Gpio();
OsTimerModel& OsTimer();
I2cUnitModel& I2cUnit();
MemoryPageModel& DriverGlobals();

}  // namespace platform::hw
