// Models the processor's OS timer: OSCR0 at 0x10, a free-running 32-bit
// up-counter at 3.25 MHz read off the platform clock; the match, status and
// enable registers are plain storage. In virtual time each OSCR0 read moves
// the clock on, so that a busy-wait on the counter ends.
#include "platform/board_models.h"
#include "platform/clock.h"

namespace platform::hw {
namespace {

uint64_t UsToTicks(uint64_t us) { return us * 13 / 4; }  // floor(us * 3.25)
uint64_t TicksToUs(uint64_t ticks) { return ticks * 4 / 13; }

}  // namespace

void OsTimerModel::PowerOn() {
    std::lock_guard lock(mu_);
    for (uint32_t& w : regs_) w = 0;
    virtual_ = clock::IsVirtual();
    baseUs_ = lastUs_ = clock::NowMicroseconds();
    ticks_ = 0;
    offset_ = 0;
    ticksPerRead_ = 1;
    jumpIn_ = 0;
    jumpTicks_ = 0;
    reads_ = 0;
}

// The clock is the authority: the tick count never falls behind it. When the
// clock changes mode or starts again (UseVirtualTime), the counter carries on
// from its value. Holds mu_.
void OsTimerModel::Sync() {
    bool v = clock::IsVirtual();
    uint64_t now = clock::NowMicroseconds();
    if (v != virtual_ || now < lastUs_) {
        offset_ = uint32_t(offset_ + ticks_);
        ticks_ = 0;
        baseUs_ = now;
        virtual_ = v;
    }
    lastUs_ = now;
    uint64_t fromClock = UsToTicks(now - baseUs_);
    if (fromClock > ticks_) ticks_ = fromClock;
}

uint32_t OsTimerModel::Read(uint32_t offset, int width) {
    uint32_t aligned = offset & ~3u;
    uint32_t word;
    uint64_t advanceUs = 0;
    {
        std::lock_guard lock(mu_);
        if (aligned == kOscr0) {
            Sync();
            ++reads_;
            if (jumpIn_ != 0 && --jumpIn_ == 0) {
                if (virtual_) ticks_ += jumpTicks_;
                else offset_ = uint32_t(offset_ + jumpTicks_);
            }
            word = uint32_t(offset_ + ticks_);
            if (virtual_) {
                ticks_ += ticksPerRead_;
                uint64_t want = TicksToUs(ticks_);
                uint64_t have = lastUs_ - baseUs_;
                if (want > have) advanceUs = want - have;
            }
        } else {
            word = aligned < kOsTimerSize ? regs_[aligned / 4] : 0;
        }
    }
    // Outside the lock: a wait that the step wakes may read the counter.
    if (advanceUs != 0) clock::Advance(advanceUs);
    if (width >= 4) return word;
    return (word >> ((offset & 3) * 8)) & (width == 1 ? 0xFFu : 0xFFFFu);
}

void OsTimerModel::Write(uint32_t offset, uint32_t value, int width) {
    std::lock_guard lock(mu_);
    uint32_t aligned = offset & ~3u;
    if (aligned >= kOsTimerSize) return;
    uint32_t mask = 0xFFFFFFFFu;
    if (width < 4) {
        uint32_t shift = (offset & 3) * 8;
        mask = (width == 1 ? 0xFFu : 0xFFFFu) << shift;
        value = (value << shift) & mask;
    }
    if (aligned == kOscr0) {  // writing OSCR0 sets the counter
        Sync();
        uint32_t now = uint32_t(offset_ + ticks_);
        offset_ = uint32_t(((now & ~mask) | value) - ticks_);
        return;
    }
    regs_[aligned / 4] = (regs_[aligned / 4] & ~mask) | value;
}

uint32_t OsTimerModel::Counter() {
    std::lock_guard lock(mu_);
    Sync();
    return uint32_t(offset_ + ticks_);
}

void OsTimerModel::SetCounter(uint32_t value) {
    std::lock_guard lock(mu_);
    Sync();
    offset_ = uint32_t(value - ticks_);
}

void OsTimerModel::SetTicksPerRead(uint32_t ticks) {
    std::lock_guard lock(mu_);
    ticksPerRead_ = ticks == 0 ? 1 : ticks;
}

uint32_t OsTimerModel::TicksPerRead() {
    std::lock_guard lock(mu_);
    return ticksPerRead_;
}

void OsTimerModel::JumpOnRead(uint32_t n, uint64_t ticks) {
    std::lock_guard lock(mu_);
    jumpIn_ = n;
    jumpTicks_ = ticks;
}

uint64_t OsTimerModel::Oscr0Reads() {
    std::lock_guard lock(mu_);
    return reads_;
}

}  // namespace platform::hw
