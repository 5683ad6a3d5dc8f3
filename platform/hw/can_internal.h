// Inside the CAN models: the controller's state and the bus, shared by the
// controller and bus sources. Everything here is guarded by CanLock().
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/board_models.h"
#include "platform/can_models.h"

namespace platform::hw {

// One lock for every controller and bus: a transmission changes the sender
// and every receiver at once.
std::recursive_mutex& CanLock();

struct CanControllerModel::State {
    struct RxFrame {
        uint8_t bytes[13] = {};
        int size = 0;
    };

    uint8_t mode = 0x01, ir = 0, ier = 0, btr0 = 0, btr1 = 0, outputControl = 0, alc = 0, ecc = 0;
    uint8_t warningLimit = 96, clockDivider = 0;
    int rxErrors = 0, txErrors = 0;
    uint8_t resetRam[13] = {};  // registers 16-28 in reset mode (code, mask, RAM)
    uint8_t tx[13] = {};        // the transmit buffer
    std::deque<RxFrame> fifo;
    int fifoBytes = 0;
    bool overrun = false, txPending = false, txComplete = true, unacked = false;
    bool warning = false, passive = false, busOff = false;
    bool alcCaptured = false, eccCaptured = false;
    int modeChangeWrites = 1, pendingModeWrites = 0;
    uint32_t modeWrites = 0;
    int lossBit = -1;
    CanBus* bus = nullptr;
    GpioModel* gpio = nullptr;
    int pin = -1;
    std::function<void(bool)> line;
    bool lineAsserted = false;
    std::vector<CanWireFrame> sent;

    void Raise(uint8_t bit);
    void UpdateLine();
    uint8_t Status() const;
    void AbortTransmission();
    void Evaluate(bool interrupts);
    void BusError(uint8_t errorCode, bool transmitting);
    uint32_t Divider() const;
    bool Listening() const;
    bool Accepts(const CanWireFrame& f) const;
    void Receive(const CanWireFrame& f);
    CanWireFrame TxFrame() const;
    void WriteMode(uint8_t v);
};

struct CanBus::State {
    std::vector<CanControllerModel*> nodes;
    bool held = false;
    std::vector<CanWireFrame> traffic;
};

}  // namespace platform::hw
