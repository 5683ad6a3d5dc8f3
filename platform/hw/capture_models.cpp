// The capture path's models: CKEN, the three SSP ports and the DMA
// controller, on the physical bus next to the GPIO controller's physical
// window.
#include "platform/capture_models.h"

#include <algorithm>
#include <cstring>

#include "board.h"
#include "platform/board_models.h"

namespace platform::hw {
namespace {

// Moves sensor bytes from the SSP ports into physical memory by way of the DMA model, as register
// writes direct. Feed puts a byte in a port's FIFO and calls Service, which follows the request
// map to a channel, pops the FIFO and writes to the descriptor's target. A finished descriptor
// calls the interrupt hook and loads the next or stops. Each model has its own lock, and where two
// are needed the DMA lock comes before a port's. The board must be attached before drivers reach
// the registers, which the accessors at the end see to.
struct Capture {
    ClockModel clock;
    SspModel ssp[3] = {SspModel(0, &clock), SspModel(1, &clock), SspModel(2, &clock)};
    DmaModel dma;
};

Capture& C() {
    static Capture* c = new Capture;  // windows may be reached at exit
    return *c;
}

GpioModel* gpioModel = nullptr;

constexpr uint32_t kCkenOffset = 4;

}  // namespace

// ---- CKEN ---------------------------------------------------------------------

uint32_t ClockModel::Read(uint32_t, int) {
    // The offset is ignored because the attached window holds this one register.
    std::lock_guard lock(mu_);
    return cken_;
}

void ClockModel::Write(uint32_t, uint32_t value, int) {
    std::lock_guard lock(mu_);
    cken_ = value;
}

void ClockModel::PowerOn() {
    std::lock_guard lock(mu_);
    cken_ = 0;
}

uint32_t ClockModel::Enables() {
    std::lock_guard lock(mu_);
    return cken_;
}

// ---- SSP ----------------------------------------------------------------------

bool SspModel::Clocked() { return (clock_->Enables() >> kSspClockBit[port_]) & 1; }

uint32_t SspModel::Read(uint32_t offset, int) {
    std::lock_guard lock(mu_);
    // Drops the low two bits, so an access to any byte of a word selects its register.
    switch (offset & ~3u) {
        case 0x00: return sscr0_;
        case 0x04: return sscr1_;
        case 0x08: return sticky_ | (fifo_.empty() ? 0 : kRne) | 0x4;  // transmit FIFO never full
        // Reading takes the byte out of the FIFO; an empty one reads as 0 and changes nothing.
        case 0x10: {
            if (fifo_.empty()) return 0;
            uint8_t b = fifo_.front();
            fifo_.erase(fifo_.begin());
            return b;
        }
        default: return 0;
    }
}

void SspModel::Write(uint32_t offset, uint32_t value, int) {
    std::lock_guard lock(mu_);
    switch (offset & ~3u) {
        case 0x00:
            // Disabling the port empties its FIFO.
            if (!(value & kSse)) fifo_.clear();
            sscr0_ = value;
            break;
        case 0x04: sscr1_ = value; break;
        // Writing a 1 clears an error bit. Other bits of the value have no effect.
        case 0x08: sticky_ &= ~(value & (kRor | kBce)); break;
        default: break;  // transmit data: the sensor listens on the GPIO lines
    }
}

void SspModel::PowerOn() {
    std::lock_guard lock(mu_);
    sscr0_ = sscr1_ = sticky_ = 0;
    fifo_.clear();
    dropped_ = 0;
}

size_t SspModel::Feed(const uint8_t* bytes, size_t count) {
    size_t taken = 0;
    for (size_t i = 0; i < count; i++) {
        {
            // Held for the FIFO step alone. Service takes the DMA lock and then this one through
            // Pop, so keeping it across that call would reverse the lock order.
            std::lock_guard lock(mu_);
            // Checked for each byte, as the interrupt hook or another thread may switch the port
            // off halfway. The result then tells how many bytes got in.
            if (!(sscr0_ & kSse) || !Clocked()) return taken;
            // A full FIFO loses the new byte and keeps the old ones. The loop goes on, so each
            // lost byte is counted.
            if (fifo_.size() >= kFifo) {
                sticky_ |= kRor;
                dropped_++;
                continue;
            }
            fifo_.push_back(bytes[i]);
            taken++;
        }
        C().dma.Service(kSspRequest[port_], *this);
    }
    return taken;
}

bool SspModel::Pop(uint8_t* byte) {
    // The DMA side's way in: false tells Service that the port is drained, which an ordinary
    // register read of 0 could not.
    std::lock_guard lock(mu_);
    if (fifo_.empty()) return false;
    *byte = fifo_.front();
    fifo_.erase(fifo_.begin());
    return true;
}

void SspModel::RaiseBitCountError() {
    std::lock_guard lock(mu_);
    sticky_ |= kBce;
}

uint32_t SspModel::Sscr0() {
    std::lock_guard lock(mu_);
    return sscr0_;
}

uint32_t SspModel::Sscr1() {
    std::lock_guard lock(mu_);
    return sscr1_;
}

size_t SspModel::FifoLevel() {
    std::lock_guard lock(mu_);
    return fifo_.size();
}

uint64_t SspModel::Dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
}

// ---- DMA ----------------------------------------------------------------------

namespace {
constexpr uint32_t kLengthMask = 0x1FFF;
// Without this check a length of 0x2004 would be masked to 4 and pass as a short transfer.
constexpr uint32_t kLengthSpill = 0x2000;  // reserved bit just above the length
constexpr uint32_t kEndIrqEnable = 1u << 21;
constexpr uint32_t kStopBit = 0x1;
}  // namespace

int DmaModel::ChannelOf(int request) {
    if (request < 0 || request >= 128) return -1;
    // Bit 7 marks the entry as mapped and the low five bits name the channel: 0x85 gives channel
    // 5, 0x05 gives -1.
    uint32_t map = drcmr_[request];
    return (map & 0x80) ? int(map & 0x1F) : -1;
}

// Holds mu_.
void DmaModel::Fail(int ch) {
    Channel& c = ch_[ch];
    // Clearing the run bit also ends the loop in Service. The hook is called with mu_ held, and
    // its answer is ignored here.
    c.dcsr = (c.dcsr & ~kRun) | kStopState | kBusErrIntr;
    if (hook_) hook_(ch);
}

// Holds mu_: loads the descriptor at DDADR; false (and a bus error) when it
// or its target lies outside physical memory.
bool DmaModel::Fetch(int ch) {
    Channel& c = ch_[ch];
    // A descriptor is 16 bytes on a 16-byte boundary; the low bits of DDADR, the stop bit among
    // them, are not part of the address.
    const uint8_t* d = PhysicalMemory(c.ddadr & ~0xFu, 16);
    if (d == nullptr || c.busError) {
        // An injected error is used up by one fetch, so the next start can succeed.
        c.busError = false;
        Fail(ch);
        return false;
    }
    uint32_t w[4];
    std::memcpy(w, d, sizeof w);
    // From here DDADR names the following descriptor, and its low bit tells End whether to stop
    // after this one.
    c.ddadr = w[0];
    c.dsadr = w[1];
    c.dtadr = w[2];
    c.dcmd = w[3];
    c.done = 0;
    uint32_t length = c.dcmd & kLengthMask;
    // The whole target range must lie in one physical block, so a bad descriptor fails before a
    // byte is taken from the port.
    if ((c.dcmd & kLengthSpill) || length == 0 || PhysicalMemory(c.dtadr, length) == nullptr) {
        Fail(ch);
        return false;
    }
    return true;
}

// Holds mu_: the current descriptor is complete.
void DmaModel::End(int ch, std::vector<int>*) {
    Channel& c = ch_[ch];
    c.ended++;
    if (c.dcmd & kEndIrqEnable) {
        c.dcsr |= kEndIntr;
        // The status bit is already set, so a dropped interrupt can still be found by polling;
        // only the hook call is skipped, once.
        if (c.dropInterrupt) {
            c.dropInterrupt = false;
        } else if (hook_ && hook_(ch)) {
            // Counts the ends for which the hook returned true.
            c.unacknowledged++;
        }
    }
    // Tested on the value loaded from the finished descriptor. With the bit clear the chain goes
    // on, and a failed fetch stops the channel.
    if (c.ddadr & kStopBit) {
        c.dcsr = (c.dcsr & ~kRun) | kStopState;
        return;
    }
    Fetch(ch);
}

void DmaModel::Service(int request, SspModel& source) {
    std::lock_guard lock(mu_);
    // A stalled controller leaves the bytes in the port, where they can overflow;
    // SetStalled(false) fetches what is left.
    if (stalled_) return;
    int ch = ChannelOf(request);
    if (ch < 0) return;
    Channel& c = ch_[ch];
    // The run bit and the length are read again on each pass, because End may have stopped the
    // channel or loaded another descriptor.
    while (c.dcsr & kRun) {
        uint32_t length = c.dcmd & kLengthMask;
        // Looked up before Pop, so that a target that has gone away costs no byte. The block may
        // have been freed since the fetch.
        uint8_t* target = PhysicalMemory(c.dtadr, 1);
        uint8_t byte;
        if (target == nullptr) {
            Fail(ch);
            return;
        }
        if (!source.Pop(&byte)) return;
        *target = byte;
        c.dtadr++;
        if (++c.done >= length) End(ch, nullptr);
    }
}

uint32_t DmaModel::Read(uint32_t offset, int) {
    std::lock_guard lock(mu_);
    if (offset < 4 * kChannels) return ch_[offset / 4].dcsr;
    if (offset == 0xA0) return dalgn_;
    // The request map lies in two windows of 64 entries: 0x104 is request 1 and 0x1104 is request
    // 65.
    if (offset >= 0x100 && offset < 0x200) return drcmr_[(offset - 0x100) / 4];
    if (offset >= 0x1100 && offset < 0x1200) return drcmr_[64 + (offset - 0x1100) / 4];
    if (offset >= 0x200 && offset < 0x200 + 16 * kChannels) {
        // Each channel has four registers in 16 bytes, so 0x214 is channel 1's DSADR.
        const Channel& c = ch_[(offset - 0x200) / 16];
        switch (offset & 0xC) {
            case 0x0: return c.ddadr;
            case 0x4: return c.dsadr;
            case 0x8: return c.dtadr;
            default: return c.dcmd;
        }
    }
    return 0;
}

void DmaModel::Write(uint32_t offset, uint32_t value, int) {
    // Remembers the channel until mu_ is released, since Service takes that lock itself.
    int started = -1;
    {
        std::lock_guard lock(mu_);
        if (offset < 4 * kChannels) {
            int ch = int(offset / 4);
            Channel& c = ch_[ch];
            // Status bits clear where a 1 is written. An acknowledging write must also carry the
            // run bit, or the branch below stops the channel.
            c.dcsr &= ~(value & (kEndIntr | kBusErrIntr | 0x2));
            // A descriptor is fetched only when the run bit goes from 0 to 1; setting it on a
            // running channel does not restart the transfer.
            if ((value & kRun) && !(c.dcsr & kRun)) {
                c.dcsr = (c.dcsr | kRun) & ~kStopState;
                if (Fetch(ch)) started = ch;
            } else if (!(value & kRun)) {
                c.dcsr = (c.dcsr & ~kRun) | kStopState;
            }
        } else if (offset == 0xA0) {
            dalgn_ = value;
        } else if (offset >= 0x100 && offset < 0x200) {
            drcmr_[(offset - 0x100) / 4] = value;
        } else if (offset >= 0x1100 && offset < 0x1200) {
            drcmr_[64 + (offset - 0x1100) / 4] = value;
        } else if (offset >= 0x200 && offset < 0x200 + 16 * kChannels) {
            Channel& c = ch_[(offset - 0x200) / 16];
            switch (offset & 0xC) {
                case 0x0: c.ddadr = value; break;
                case 0x4: c.dsadr = value; break;
                case 0x8: c.dtadr = value; break;
                default: c.dcmd = value; break;
            }
        }
    }
    // Bytes already waiting in a port go as soon as its channel runs.
    if (started >= 0)
        for (int p = 0; p < 3; p++) {
            int ch;
            {
                std::lock_guard lock(mu_);
                ch = ChannelOf(kSspRequest[p]);
            }
            if (ch == started) Service(kSspRequest[p], C().ssp[p]);
        }
}

void DmaModel::PowerOn() {
    std::lock_guard lock(mu_);
    // Channels, counters and pending injections go back to their defaults. The interrupt hook is
    // kept.
    for (Channel& c : ch_) c = Channel{};
    dalgn_ = 0;
    std::memset(drcmr_, 0, sizeof drcmr_);
    stalled_ = false;
}

void DmaModel::SetInterruptHook(InterruptHook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

void DmaModel::InjectBusError(int channel, bool on) {
    std::lock_guard lock(mu_);
    // Takes effect at the channel's next descriptor fetch. A channel out of range is ignored.
    if (channel >= 0 && channel < kChannels) ch_[channel].busError = on;
}

void DmaModel::SetStalled(bool stalled) {
    {
        // Released before the ports are served, because Service locks again.
        std::lock_guard lock(mu_);
        stalled_ = stalled;
    }
    if (!stalled)
        for (int p = 0; p < 3; p++) Service(kSspRequest[p], C().ssp[p]);
}

void DmaModel::DropNextInterrupt(int channel, bool on) {
    std::lock_guard lock(mu_);
    if (channel >= 0 && channel < kChannels) ch_[channel].dropInterrupt = on;
}

uint64_t DmaModel::UnacknowledgedEnds(int channel) {
    std::lock_guard lock(mu_);
    return channel >= 0 && channel < kChannels ? ch_[channel].unacknowledged : 0;
}

uint64_t DmaModel::DescriptorsEnded(int channel) {
    std::lock_guard lock(mu_);
    return channel >= 0 && channel < kChannels ? ch_[channel].ended : 0;
}

// ---- On the board -------------------------------------------------------------

void SetCaptureGpio(GpioModel* gpio) { gpioModel = gpio; }

// The windows are attached on the first call only, so the GPIO model has to be set before it. The
// clock window is raised on each call.
void AttachCaptureHardware() {
    Capture& c = C();
    static bool attached = false;
    if (!attached) {
        attached = true;
        if (gpioModel != nullptr) AttachPhysical(kGpioPhysical, kGpioSize, gpioModel);
        AttachPhysical(kClockPhysical + kCkenOffset, 4, &c.clock);
        AttachPhysical(kDmaPhysical, kDmaSize, &c.dma);
        for (int p = 0; p < 3; p++) AttachPhysical(kSspPhysical[p], kSspSize, &c.ssp[p]);
    }
    // CKEN lies inside a page of the board profile.
    RaisePhysical(&c.clock);
}

void PowerOnCaptureHardware() {
    Capture& c = C();
    c.clock.PowerOn();
    for (auto& s : c.ssp) s.PowerOn();
    c.dma.PowerOn();
}

std::vector<RegisterModel*> CaptureModels() {
    // Gives pointers into the one lasting Capture, so callers may keep them.
    Capture& c = C();
    return {&c.clock, &c.dma, &c.ssp[0], &c.ssp[1], &c.ssp[2]};
}

ClockModel& Clock() {
    EnsureBoard();
    return C().clock;
}

SspModel& Ssp(int port) {
    EnsureBoard();
    // A port out of range gets the nearest one: 7 gives port 2.
    return C().ssp[std::clamp(port, 0, 2)];
}

DmaModel& Dma() {
    EnsureBoard();
    return C().dma;
}

}  // namespace platform::hw
