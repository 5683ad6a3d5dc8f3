// The CAN controller model: PeliCAN registers 2 bytes apart, reset and
// operating modes, the single acceptance filter, a 64-byte receive FIFO,
// error counters and states, arbitration-lost and error-code capture, and an
// active-low interrupt output.
#include <deque>
#include <mutex>

#include "can_internal.h"
#include "platform/board_models.h"

namespace platform::hw {

// Models one controller as register state that driver accesses, bus rounds and test steering all
// change under this one lock. A write to the command register queues the transmit buffer and runs
// the bus, which calls Receive on the other nodes; reads then take frames from the FIFO head.
// Causes pass through Raise into the interrupt register, and UpdateLine turns that register into
// an output level, so code that raises must update the line afterwards. The lock is recursive
// because these paths nest, as when Read calls Reg or a mode write re-enters the bus.
std::recursive_mutex& CanLock() {
    static auto* m = new std::recursive_mutex;  // reached from driver threads at exit
    return *m;
}

namespace {

constexpr uint8_t kReset = 0x01, kSleep = 0x10;
constexpr uint8_t kRbs = 0x01, kDos = 0x02, kTbs = 0x04, kTcs = 0x08, kEs = 0x40, kBs = 0x80;

uint32_t Be32(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

}  // namespace

CanControllerModel::CanControllerModel() : s_(new State) {}

CanControllerModel::~CanControllerModel() {
    Detach(this);
    {
        std::lock_guard lock(CanLock());
        // Takes the node out of the bus's list before its state is freed, since bus rounds follow
        // that pointer.
        if (s_->bus != nullptr) s_->bus->LeaveLocked(this);
    }
    delete s_;
}

// ---- Helpers, all with the lock held ----------------------------------------

void CanControllerModel::State::Raise(uint8_t bit) {
    // A cause that is not enabled is dropped, not remembered: setting its enable bit later does
    // not bring it back.
    if (ier & bit) ir |= bit;
}

void CanControllerModel::State::UpdateLine() {
    bool asserted = ir != 0;
    // Reports changes only, so several causes raised together give one edge. The GPIO pin gets the
    // inverted level, the callback the logical one.
    if (asserted == lineAsserted) return;
    lineAsserted = asserted;
    if (gpio != nullptr) gpio->DriveInput(pin, !asserted);
    if (line) line(asserted);
}

uint8_t CanControllerModel::State::Status() const {
    // Built afresh from the flags on each call. An idle controller with an empty FIFO gives 0x0C:
    // buffer free and last transmission complete.
    uint8_t st = 0;
    if (!fifo.empty()) st |= kRbs;
    if (overrun) st |= kDos;
    if (!txPending) st |= kTbs;
    if (txComplete) st |= kTcs;
    if (warning) st |= kEs;
    if (busOff) st |= kBs;
    return st;
}

void CanControllerModel::State::AbortTransmission() {
    // Leaves txComplete alone. The request cleared it, so after an abort the status shows a free
    // buffer without a completed transmission.
    txPending = false;
    unacked = false;
}

// Warning, passive and bus-off from the counters; interrupts on changes.
void CanControllerModel::State::Evaluate(bool interrupts) {
    // Bus-off comes first because it rewrites the counters the later checks use. A transmit error
    // at 248 makes 256: the node enters reset mode, drops its frame and restarts at 127, which is
    // below the passive limit but still above the default warning limit of 96.
    if (txErrors > 255 && !busOff) {
        busOff = true;
        mode |= kReset;
        AbortTransmission();
        txErrors = 127;
        rxErrors = 0;
        if (interrupts) Raise(0x04);
    }
    bool warn = txErrors >= warningLimit || rxErrors >= warningLimit;
    if (warn != warning) {
        warning = warn;
        if (interrupts) Raise(0x04);
    }
    bool pass = !busOff && (txErrors >= 128 || rxErrors >= 128);
    if (pass != passive) {
        passive = pass;
        if (interrupts) Raise(0x20);
    }
}

uint32_t CanControllerModel::State::Divider() const {
    uint32_t brp = btr0 & 0x3F, tseg1 = btr1 & 0x0F, tseg2 = (btr1 >> 4) & 0x07;
    // A bit has one sync quantum plus tseg1 + 1 and tseg2 + 1, hence the 3. With btr0 = 0x00 and
    // btr1 = 0x14 the result is 2 * 1 * (3 + 4 + 1) = 16.
    return 2 * (brp + 1) * (3 + tseg1 + tseg2);
}

bool CanControllerModel::State::Listening() const {
    return (mode & kReset) == 0 && (mode & kSleep) == 0 && !busOff;
}

// The single acceptance filter; a mask bit of 1 means "don't care".
bool CanControllerModel::State::Accepts(const CanWireFrame& f) const {
    // The first four bytes are the code, the next four the mask. For standard frames, code
    // 0x24600000 with mask 0x001FFFFF passes identifier 0x123 alone, whatever its remote flag and
    // data.
    uint32_t code = Be32(resetRam), mask = Be32(resetRam + 4);
    uint32_t bits, care;
    if (f.extended) {
        bits = (f.id << 3) | (f.remote ? 0x04u : 0u);
        // The two lowest bits carry nothing in an extended frame and never count.
        care = ~mask & 0xFFFFFFFCu;
    } else {
        int n = f.remote ? 0 : (f.length > 8 ? 8 : f.length);
        bits = (f.id & 0x7FF) << 21 | (f.remote ? 1u << 20 : 0u) | uint32_t(f.data[0]) << 8 | f.data[1];
        care = ~mask & 0xFFF0FFFFu;
        // Data bytes the frame does not have cannot cause a mismatch, so a short frame is judged
        // on its identifier, remote flag and present bytes.
        if (n < 1) care &= ~0x0000FF00u;
        if (n < 2) care &= ~0x000000FFu;
    }
    return ((bits ^ code) & care) == 0;
}

void CanControllerModel::State::Receive(const CanWireFrame& f) {
    // Lowered before the filter is asked: a frame received well counts even when it is then
    // discarded.
    if (rxErrors > 0) rxErrors--;
    Evaluate(true);
    if (!Accepts(f)) return;
    int n = f.remote ? 0 : (f.length > 8 ? 8 : f.length);
    RxFrame rx;
    // Keeps the length code as sent, up to 15, while at most 8 data bytes are stored. A remote
    // frame keeps its length code but stores none.
    rx.bytes[0] = uint8_t((f.extended ? 0x80 : 0) | (f.remote ? 0x40 : 0) | (f.length & 0x0F));
    int data;
    if (f.extended) {
        uint32_t v = (f.id << 3) | (f.remote ? 0x04u : 0u);
        // The identifier is left-aligned in four bytes: 0x12345678 becomes 0x91, 0xA2, 0xB3, 0xC0,
        // with the remote flag in bit 2 of the last.
        for (int i = 0; i < 4; i++) rx.bytes[1 + i] = uint8_t(v >> (24 - 8 * i));
        data = 5;
    } else {
        rx.bytes[1] = uint8_t((f.id & 0x7FF) >> 3);
        rx.bytes[2] = uint8_t(((f.id & 0x7) << 5) | (f.remote ? 0x10 : 0));
        data = 3;
    }
    for (int i = 0; i < n; i++) rx.bytes[data + i] = f.data[i];
    rx.size = data + n;
    // Space is counted in bytes, not frames. Full standard frames take 11 bytes, so five fit and
    // the sixth would make 66; it is dropped whole and the stored ones stay.
    if (fifoBytes + rx.size > kFifoBytes) {
        overrun = true;
        Raise(0x08);
        return;
    }
    fifo.push_back(rx);
    fifoBytes += rx.size;
    Raise(0x01);
}

CanWireFrame CanControllerModel::State::TxFrame() const {
    CanWireFrame f;
    f.extended = (tx[0] & 0x80) != 0;
    f.remote = (tx[0] & 0x40) != 0;
    f.length = tx[0] & 0x0F;
    int data;
    if (f.extended) {
        f.id = (Be32(tx + 1) >> 3) & 0x1FFFFFFF;
        data = 5;
    } else {
        // Undoes the split of the identifier over two bytes: 0x24 and 0x60 give 0x120 | 3 = 0x123.
        f.id = uint32_t(tx[1]) << 3 | tx[2] >> 5;
        data = 3;
    }
    int n = f.remote ? 0 : (f.length > 8 ? 8 : f.length);
    for (int i = 0; i < n && data + i < 13; i++) f.data[i] = tx[data + i];
    return f;
}

void CanControllerModel::State::WriteMode(uint8_t v) {
    modeWrites++;
    bool want = (v & kReset) != 0, now = (mode & kReset) != 0;
    // A mode change takes effect on the modeChangeWrites-th request in a row. With 3, two requests
    // are ignored and the third works; a write that asks for the current mode starts the count
    // again.
    if (want != now && ++pendingModeWrites < modeChangeWrites) return;
    pendingModeWrites = 0;
    if (want) {
        if (!now) AbortTransmission();
        mode = uint8_t((v & 0x0F) | kReset);  // no sleep in reset mode
        return;
    }
    // Sampled before busOff and mode change below, since Listening depends on both.
    bool wasListening = Listening();
    // Leaving reset mode ends a bus-off: the counters start again.
    if (now && busOff) {
        busOff = false;
        txErrors = rxErrors = 0;
        Evaluate(true);
        Raise(0x04);
    }
    // Clears the reset bit and, unlike the branch above, lets the sleep bit through.
    mode = uint8_t(v & 0x1E);
    // A node that starts listening may acknowledge frames that were waiting.
    if (!wasListening && Listening() && bus != nullptr) bus->NodeListening();
}

// ---- Register access ------------------------------------------------------

uint32_t CanControllerModel::Read(uint32_t offset, int width) {
    (void)width;
    if ((offset & 1) != 0 || offset / 2 >= 32) return 0;
    std::lock_guard lock(CanLock());
    State& s = *s_;
    int reg = int(offset / 2);
    switch (reg) {
    case kMode: return s.mode;
    case kStatus: return s.Status();
    case kInterrupt: {
        uint8_t v = s.ir;
        // Reading acknowledges all causes at once and releases the line.
        s.ir = 0;
        s.UpdateLine();
        return v;
    }
    case kInterruptEnable: return s.ier;
    case kBtr0: return s.btr0;
    case kBtr1: return s.btr1;
    case kOutputControl: return s.outputControl;
    // Reading re-arms the capture; until then later losses leave the first position in place. The
    // error code below works the same way.
    case kArbitrationLost: s.alcCaptured = false; return s.alc;
    case kErrorCode: s.eccCaptured = false; return s.ecc;
    case kWarningLimit: return s.warningLimit;
    case kRxErrors: return uint8_t(s.rxErrors);
    case kTxErrors: return uint8_t(s.txErrors);
    case 29: return uint8_t(s.fifo.size());
    case kClockDivider: return s.clockDivider;
    default: break;
    }
    if (reg >= kFrame && reg <= 28) return Reg(reg);
    return 0;
}

void CanControllerModel::Write(uint32_t offset, uint32_t value, int width) {
    (void)width;
    if ((offset & 1) != 0 || offset / 2 >= 32) return;
    std::lock_guard lock(CanLock());
    State& s = *s_;
    int reg = int(offset / 2);
    uint8_t v = uint8_t(value);
    // Taken once, before the switch: bit timing, output control, limits and counters accept a
    // value in reset mode only.
    bool reset = (s.mode & kReset) != 0;
    switch (reg) {
    case kMode: s.WriteMode(v); break;
    case kCommand:
        if (v & 0x04) {  // release receive buffer
            if (!s.fifo.empty()) {
                s.fifoBytes -= s.fifo.front().size;
                s.fifo.pop_front();
            }
            // With frames still waiting, the receive cause is raised again so that a handler
            // releasing one frame per interrupt is called for the next.
            if (!s.fifo.empty()) s.Raise(0x01);
        }
        if (v & 0x08) s.overrun = false;
        // Handled before the request bit, so a command of 0x03 drops the old frame and starts a
        // new one.
        if (v & 0x02) s.AbortTransmission();
        if ((v & 0x01) && !reset && !s.txPending) {
            s.txPending = true;
            s.txComplete = false;
            s.unacked = false;
            if (s.bus != nullptr) s.bus->RunLocked(false);
            else s.unacked = true;
        }
        break;
    case kInterruptEnable: s.ier = v; break;
    case kBtr0: if (reset) s.btr0 = v; break;
    case kBtr1: if (reset) s.btr1 = v; break;
    case kOutputControl: if (reset) s.outputControl = v; break;
    // Flags follow the new value without raising an interrupt, since the driver made the change
    // itself.
    case kWarningLimit: if (reset) s.warningLimit = v; s.Evaluate(false); break;
    case kRxErrors: if (reset) s.rxErrors = v; s.Evaluate(false); break;
    case kTxErrors: if (reset) s.txErrors = v; s.Evaluate(false); break;
    case kClockDivider: if (reset) s.clockDivider = v; break;
    default:
        if (reg >= kFrame && reg <= 28) {
            // The same offsets reach the filter in reset mode and the transmit buffer otherwise;
            // reading them outside reset mode gives the received frame instead.
            if (reset) s.resetRam[reg - kFrame] = v;
            else s.tx[reg - kFrame] = v;
        }
        break;
    }
    s.UpdateLine();
}

// ---- Steering -------------------------------------------------------------

void CanControllerModel::PowerOn() {
    std::lock_guard lock(CanLock());
    State& s = *s_;
    // The wiring and bus membership outlive a power cycle. The bus still lists this node, so
    // losing the pointer would leave the two out of step.
    CanBus* bus = s.bus;
    GpioModel* gpio = s.gpio;
    int pin = s.pin;
    auto line = std::move(s.line);
    *s_ = State{};
    s.bus = bus;
    s.gpio = gpio;
    s.pin = pin;
    s.line = std::move(line);
    // Driven directly, because lineAsserted is already false and UpdateLine would see no change.
    if (gpio != nullptr) gpio->DriveInput(pin, true);
    if (s.line) s.line(false);
}

// Looks without touching: unlike Read, it neither clears the interrupt register nor re-arms the
// captures.
uint8_t CanControllerModel::Reg(int index) {
    std::lock_guard lock(CanLock());
    State& s = *s_;
    if (index < kFrame || index > 28) {
        switch (index) {
        case kMode: return s.mode;
        case kStatus: return s.Status();
        case kInterrupt: return s.ir;
        case kInterruptEnable: return s.ier;
        case kBtr0: return s.btr0;
        case kBtr1: return s.btr1;
        case kOutputControl: return s.outputControl;
        case kArbitrationLost: return s.alc;
        case kErrorCode: return s.ecc;
        case kWarningLimit: return s.warningLimit;
        case kRxErrors: return uint8_t(s.rxErrors);
        case kTxErrors: return uint8_t(s.txErrors);
        case kClockDivider: return s.clockDivider;
        default: return 0;
        }
    }
    if (s.mode & kReset) return s.resetRam[index - kFrame];
    if (s.fifo.empty()) return 0;
    return s.fifo.front().bytes[index - kFrame];
}

bool CanControllerModel::InResetMode() {
    std::lock_guard lock(CanLock());
    return (s_->mode & kReset) != 0;
}

bool CanControllerModel::Sleeping() {
    std::lock_guard lock(CanLock());
    return (s_->mode & kSleep) != 0;
}

uint32_t CanControllerModel::BitRate() {
    std::lock_guard lock(CanLock());
    // The divider is at least 6, with both timing registers at 0, so the division is defined.
    return kCanClockHz / s_->Divider();
}

void CanControllerModel::ConnectGpio(GpioModel& gpio, int pin) {
    std::lock_guard lock(CanLock());
    s_->gpio = &gpio;
    s_->pin = pin;
    // The pin takes the current level at once instead of waiting for the next change.
    gpio.DriveInput(pin, !s_->lineAsserted);
}

void CanControllerModel::ConnectLine(std::function<void(bool)> line) {
    std::lock_guard lock(CanLock());
    s_->line = std::move(line);
    if (s_->line) s_->line(s_->lineAsserted);
}

void CanControllerModel::Disconnect() {
    std::lock_guard lock(CanLock());
    s_->gpio = nullptr;
    s_->pin = -1;
    s_->line = nullptr;
}

bool CanControllerModel::LineAsserted() {
    std::lock_guard lock(CanLock());
    return s_->lineAsserted;
}

void CanControllerModel::SetModeChangeWrites(int n) {
    std::lock_guard lock(CanLock());
    // Values below 1 count as 1, which makes a single write enough. A half-finished change is
    // forgotten.
    s_->modeChangeWrites = n < 1 ? 1 : n;
    s_->pendingModeWrites = 0;
}

uint32_t CanControllerModel::ModeWrites() {
    std::lock_guard lock(CanLock());
    return s_->modeWrites;
}

void CanControllerModel::InjectBusError(uint8_t errorCode, bool transmitting) {
    std::lock_guard lock(CanLock());
    s_->BusError(errorCode, transmitting);
    s_->UpdateLine();
}

void CanControllerModel::State::BusError(uint8_t errorCode, bool transmitting) {
    // The first error code is held until the driver reads it; the counters below move for later
    // errors too.
    if (!eccCaptured) {
        ecc = errorCode;
        eccCaptured = true;
    }
    if (transmitting) txErrors += 8;
    else rxErrors += 1;
    Raise(0x80);
    Evaluate(true);
}

void CanControllerModel::SetErrorCounters(int rx, int tx) {
    std::lock_guard lock(CanLock());
    s_->rxErrors = rx;
    s_->txErrors = tx;
    // Applies the thresholds as real errors would, with interrupts: a tx of 256 takes the node
    // bus-off and leaves the counter at 127.
    s_->Evaluate(true);
    s_->UpdateLine();
}

void CanControllerModel::InjectOverrun() {
    std::lock_guard lock(CanLock());
    s_->overrun = true;
    s_->Raise(0x08);
    s_->UpdateLine();
}

void CanControllerModel::LoseNextArbitration(uint8_t bit) {
    std::lock_guard lock(CanLock());
    // Used up in the next round in which this node has a frame to send, even with no rival on the
    // bus.
    s_->lossBit = bit;
}

size_t CanControllerModel::FifoFrames() {
    std::lock_guard lock(CanLock());
    return s_->fifo.size();
}

size_t CanControllerModel::FifoBytes() {
    std::lock_guard lock(CanLock());
    return size_t(s_->fifoBytes);
}

std::vector<CanWireFrame> CanControllerModel::Sent() {
    std::lock_guard lock(CanLock());
    return s_->sent;
}

}  // namespace platform::hw
