// The CAN bus between controller models: arbitration by identifier, an
// acknowledgement only from a listening node at the same bit rate, and
// delivery through each receiver's filter.
#include <algorithm>

#include "can_internal.h"

namespace platform::hw {
namespace {

// Decides which waiting controller sends next and hands its frame to the others, all inside
// RunLocked with CanLock held. Each round collects the nodes with a pending frame, picks the
// lowest arbitration key, and either delivers the frame or marks it unacked, which keeps it out of
// later rounds. Tick and NodeListening clear that mark and run the bus again; Tick also charges
// the sender an error. Membership is kept twice, in the bus's node list and in each node's bus
// pointer, and both must change together.
constexpr uint8_t kAckError = 0xD9;  // other error, transmitting, in the acknowledge slot

// The frame's arbitration field, most significant bit first on the wire; a
// lower value wins.
uint32_t ArbitrationKey(const CanWireFrame& f) {
    // A standard identifier fills bits 31-21 and the remote flag bit 20, so 0x123 gives
    // 0x24600000. An extended frame sets bits 20 and 19 as well, so it loses to a standard one
    // with the same first 11 bits.
    if (!f.extended) return (f.id & 0x7FF) << 21 | (f.remote ? 1u << 20 : 0u);
    uint32_t base = (f.id >> 18) & 0x7FF, low = f.id & 0x3FFFF;
    return base << 21 | 1u << 20 | 1u << 19 | low << 1 | (f.remote ? 1u : 0u);
}

// Counts from the most significant bit: standard identifiers 0x100 and 0x101 differ at key bit 21,
// which gives 10. Equal keys give 31.
uint8_t FirstDifference(uint32_t a, uint32_t b) {
    uint32_t d = a ^ b;
    for (uint8_t bit = 0; bit < 32; bit++)
        if (d & (0x80000000u >> bit)) return bit;
    return 31;
}

}  // namespace

CanBus::CanBus() : s_(new State) {}

CanBus::~CanBus() {
    {
        std::lock_guard lock(CanLock());
        // A node can outlive the bus, and its destructor would follow a stale pointer.
        for (auto* n : s_->nodes) n->s_->bus = nullptr;
    }
    delete s_;
}

void CanBus::Join(CanControllerModel* node) {
    std::lock_guard lock(CanLock());
    if (node->s_->bus == this) return;
    if (node->s_->bus != nullptr) node->s_->bus->LeaveLocked(node);
    node->s_->bus = this;
    s_->nodes.push_back(node);
}

void CanBus::Leave(CanControllerModel* node) {
    std::lock_guard lock(CanLock());
    LeaveLocked(node);
}

void CanBus::LeaveLocked(CanControllerModel* node) {
    std::erase(s_->nodes, node);
    if (node->s_->bus == this) node->s_->bus = nullptr;
}

void CanBus::Hold(bool held) {
    std::lock_guard lock(CanLock());
    s_->held = held;
    if (!held) RunLocked(false);
}

void CanBus::Tick() {
    std::lock_guard lock(CanLock());
    for (auto* n : s_->nodes) n->s_->unacked = false;
    RunLocked(true);
}

std::vector<CanWireFrame> CanBus::Traffic() {
    std::lock_guard lock(CanLock());
    return s_->traffic;
}

void CanBus::ResetTo(CanControllerModel* only) {
    std::lock_guard lock(CanLock());
    // Walks a copy, since LeaveLocked erases from the list itself.
    for (auto* n : std::vector<CanControllerModel*>(s_->nodes)) LeaveLocked(n);
    s_->held = false;
    s_->traffic.clear();
    if (only->s_->bus != nullptr) only->s_->bus->LeaveLocked(only);
    only->s_->bus = this;
    s_->nodes.push_back(only);
}

void CanBus::NodeListening() {
    for (auto* n : s_->nodes) n->s_->unacked = false;
    RunLocked(false);
}

// Sends every waiting frame that can go: rounds of arbitration until only
// frames without an acknowledgement are left.
void CanBus::RunLocked(bool errorsWithoutAck) {
    if (s_->held) return;
    // The loop ends because each round uses something up: a forced loss, a pending frame, or a
    // sender's chance until unacked is cleared.
    for (;;) {
        std::vector<CanControllerModel*> contenders;
        for (auto* n : s_->nodes)
            if (n->s_->txPending && !n->s_->unacked && n->s_->Listening()) contenders.push_back(n);
        if (contenders.empty()) break;
        // A phantom node beats a transmitter told to lose.
        bool phantom = false;
        for (auto* n : contenders) {
            auto& s = *n->s_;
            if (s.lossBit < 0) continue;
            if (!s.alcCaptured) {
                s.alc = uint8_t(s.lossBit);
                s.alcCaptured = true;
            }
            s.lossBit = -1;
            s.Raise(0x40);
            phantom = true;
        }
        // The frame is still pending, so the next round lets it compete for real.
        if (phantom) continue;
        // On equal keys the node that joined first wins.
        auto winner = *std::min_element(contenders.begin(), contenders.end(), [](auto* a, auto* b) {
            return ArbitrationKey(a->s_->TxFrame()) < ArbitrationKey(b->s_->TxFrame());
        });
        CanWireFrame frame = winner->s_->TxFrame();
        uint32_t key = ArbitrationKey(frame);
        for (auto* n : contenders) {
            if (n == winner) continue;
            auto& s = *n->s_;
            if (!s.alcCaptured) {
                s.alc = FirstDifference(key, ArbitrationKey(s.TxFrame()));
                s.alcCaptured = true;
            }
            s.Raise(0x40);
        }
        std::vector<CanControllerModel*> ackers;
        for (auto* n : s_->nodes)
            if (n != winner && n->s_->Listening() && n->s_->Divider() == winner->s_->Divider()) ackers.push_back(n);
        auto& w = *winner->s_;
        if (ackers.empty()) {
            w.unacked = true;
            // An error-passive sender's counter stays put on a missing acknowledgement.
            if (errorsWithoutAck) {
                if (w.passive) {
                    if (!w.eccCaptured) {
                        w.ecc = kAckError;
                        w.eccCaptured = true;
                    }
                    w.Raise(0x80);
                } else {
                    // Adds 8 per Tick, so a lone sender starting at 0 turns passive at 128 after
                    // 16 ticks and then stays there.
                    w.BusError(kAckError, true);
                }
            }
            continue;
        }
        w.txPending = false;
        w.txComplete = true;
        // Lowered before Evaluate, so that a step from 128 to 127 ends the passive state at once.
        if (w.txErrors > 0) w.txErrors--;
        w.Evaluate(true);
        w.Raise(0x02);
        w.sent.push_back(frame);
        s_->traffic.push_back(frame);
        for (auto* n : ackers) n->s_->Receive(frame);
    }
    // Raise has only latched causes so far; the interrupt outputs move here, after the last round.
    for (auto* n : s_->nodes) n->s_->UpdateLine();
}

}  // namespace platform::hw
