// The CAN controller model (PeliCAN register set, byte registers 2 bytes
// apart) and the bus that joins controllers. The board has one controller at
// 0xABF00000 whose active-low interrupt drives GPIO 108; tests add peers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <windows.h>

#include "hw.h"

namespace platform::hw {

constexpr uint32_t kCanBase = 0xABF00000u;
constexpr uint32_t kCanWindow = 1024u;
constexpr uint32_t kCanClockHz = 16000000u;
constexpr int kCanBoardPin = 108;

struct CanWireFrame {
    bool extended = false;
    bool remote = false;
    uint32_t id = 0;
    uint8_t length = 0;  // the data length code as sent (0 to 15)
    uint8_t data[8] = {};
};

class CanBus;
class GpioModel;

class CanControllerModel : public RegisterModel {
public:
    // Register numbers (byte offset = 2 x number).
    enum : int {
        kMode = 0, kCommand = 1, kStatus = 2, kInterrupt = 3, kInterruptEnable = 4, kBtr0 = 6, kBtr1 = 7,
        kOutputControl = 8, kArbitrationLost = 11, kErrorCode = 12, kWarningLimit = 13, kRxErrors = 14,
        kTxErrors = 15, kFrame = 16, kClockDivider = 31
    };
    static constexpr int kFifoBytes = 64;

    CanControllerModel();
    ~CanControllerModel() override;

    uint32_t Read(uint32_t offset, int width) override;
    void Write(uint32_t offset, uint32_t value, int width) override;

    // Hardware reset: reset mode, transmit buffer free, warning limit 96,
    // counters, timing and FIFO cleared. Bus and line connections stay.
    void PowerOn();

    // A register as it stands, without the side effects of a read (in reset
    // mode 16 to 28 are the acceptance and RAM bytes, else the receive buffer).
    uint8_t Reg(int index);
    bool InResetMode();
    bool Sleeping();
    // Bit rate from BTR0/BTR1 at 16 MHz in bit/s (truncated).
    uint32_t BitRate();

    // The interrupt output: active low on a GPIO pin, or a level handed to
    // `line` (e.g. platform::interrupts::SetLine for a system interrupt).
    // Called with the model's lock held.
    void ConnectGpio(GpioModel& gpio, int pin);
    void ConnectLine(std::function<void(bool asserted)> line);
    void Disconnect();
    bool LineAsserted();

    // A change of the reset bit takes effect at the n-th write asking for it
    // (1: at once).
    void SetModeChangeWrites(int n);
    uint32_t ModeWrites();

    // Knobs.
    void InjectBusError(uint8_t errorCode, bool transmitting);  // +8 transmit / +1 receive
    void SetErrorCounters(int rx, int tx);  // tx above 255: bus-off
    void InjectOverrun();                   // a frame lost for want of FIFO room
    void LoseNextArbitration(uint8_t bit);  // the next transmission loses once at that bit

    size_t FifoFrames();
    size_t FifoBytes();
    // Frames this controller sent that were acknowledged, oldest first.
    std::vector<CanWireFrame> Sent();

    struct State;

private:
    friend class CanBus;
    State* s_;
};

class CanBus {
public:
    CanBus();
    ~CanBus();
    CanBus(const CanBus&) = delete;
    CanBus& operator=(const CanBus&) = delete;

    void Join(CanControllerModel* node);
    void Leave(CanControllerModel* node);

    // While held, requested transmissions wait; on release they arbitrate
    // by identifier, the losers seeing arbitration lost and sending after.
    void Hold(bool held);
    // One retry of every frame that found no acknowledgement: delivered if a
    // node now acknowledges it, else a bus error at the sender.
    void Tick();
    // Every acknowledged frame on the bus, oldest first.
    std::vector<CanWireFrame> Traffic();
    // Back to one node, no hold and no traffic (the board's reset).
    void ResetTo(CanControllerModel* only);

private:
    friend class CanControllerModel;
    friend struct CanControllerModel::State;
    struct State;
    // With CanLock() held.
    void RunLocked(bool errorsWithoutAck);
    void NodeListening();
    void LeaveLocked(CanControllerModel* node);
    State* s_;
};

// The board's controller at kCanBase and the bus it sits on.
CanControllerModel& Can();
CanBus& BoardCanBus();

}  // namespace platform::hw
