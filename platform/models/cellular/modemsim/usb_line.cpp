// The module simulator's line over the USB module model.
#include "modemsim/usb_line.h"

#include <algorithm>
#include <cstring>

#include <serial.h>

#include "platform/clock.h"

namespace modemsim {

namespace serial = platform::serial;

// Both handlers capture `this` and pass over other interfaces' traffic. wake_ is an auto-reset
// event, so one signal releases one Wait.
UsbLine::UsbLine(std::shared_ptr<platform::usb::ModemModel> model, uint8_t interfaceNumber, uint8_t via)
    : model_(std::move(model)),
      interface_(interfaceNumber),
      via_(via),
      wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    model_->OnWrite([this](uint8_t itf, const std::vector<uint8_t>& bytes) {
        if (itf != interface_) return;
        {
            std::lock_guard<std::mutex> hold(mu_);
            in_.insert(in_.end(), bytes.begin(), bytes.end());
        }
        SetEvent(wake_);
    });
    model_->OnLineState([this](uint8_t itf, uint16_t value) {
        if (itf != interface_) return;
        {
            // The lock must end before Notify, which takes mu_ itself: a std::mutex must not be
            // locked twice by one thread.
            std::lock_guard<std::mutex> hold(mu_);
            // Bit 0 is DTR and bit 1 RTS: 3 gives both, 2 gives RTS alone.
            const DWORD lines = ((value & 1) != 0 ? serial::kLineDtr : 0) | ((value & 2) != 0 ? serial::kLineRts : 0);
            // A repeat of the same lines adds neither a count nor a log entry, so HostChanges
            // moves only on a real change.
            if (lines != hostLines_) {
                hostLines_ = lines;
                changes_++;
                log_.push_back({platform::clock::NowMicroseconds(), lines, 0});
            }
        }
        // A port that has just opened learns the module's lines.
        Notify();
        SetEvent(wake_);
    });
}

UsbLine::~UsbLine() {
    // The handlers use wake_ and mu_, so they come off before the handle closes.
    model_->OnWrite(nullptr);
    model_->OnLineState(nullptr);
    CloseHandle(wake_);
}

// Does not wait: takes at most `size` octets from the front and keeps the rest in order. 0 means
// nothing has arrived.
size_t UsbLine::Read(void* buffer, size_t size) {
    std::lock_guard<std::mutex> hold(mu_);
    const size_t n = std::min(size, in_.size());
    if (n == 0) return 0;
    std::memcpy(buffer, in_.data(), n);
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
    return n;
}

void UsbLine::Write(const void* data, size_t size) {
    const auto* b = static_cast<const uint8_t*>(data);
    model_->Send(interface_, std::vector<uint8_t>(b, b + size));
}

// `seen` is a count from HostChanges. A signal between the check and the wait stays in the event
// and is not missed; a left-over one can end the wait early, so the caller must look again.
void UsbLine::Wait(uint32_t seen, uint32_t timeoutMs) {
    {
        std::lock_guard<std::mutex> hold(mu_);
        if (!in_.empty() || changes_ != seen) return;
    }
    WaitForSingleObject(wake_, timeoutMs);
}

uint32_t UsbLine::HostChanges() {
    std::lock_guard<std::mutex> hold(mu_);
    return changes_;
}

// The SERIAL_STATE bits of the module's lines. CTS has none: the port's CTS
// is always on.
uint16_t UsbLine::StateBits(DWORD lines) {
    return static_cast<uint16_t>(((lines & MS_RLSD_ON) != 0 ? 0x01 : 0) | ((lines & MS_DSR_ON) != 0 ? 0x02 : 0) |
                                 ((lines & MS_RING_ON) != 0 ? 0x08 : 0));
}

void UsbLine::SetLines(DWORD modemStatus) {
    bool changed;
    {
        std::lock_guard<std::mutex> hold(mu_);
        // Compared as StateBits: a change of CTS alone is stored for Lines but sends nothing.
        changed = StateBits(modemStatus) != StateBits(lines_);
        lines_ = modemStatus;
    }
    if (changed) Notify();
}

void UsbLine::Notify() {
    DWORD lines;
    {
        // Copied under the lock and sent outside it, so mu_ is free during the model's call.
        std::lock_guard<std::mutex> hold(mu_);
        lines = lines_;
    }
    model_->SendSerialState(interface_, StateBits(lines), via_);
}

DWORD UsbLine::Lines() {
    std::lock_guard<std::mutex> hold(mu_);
    return lines_;
}

DWORD UsbLine::HostLines() {
    std::lock_guard<std::mutex> hold(mu_);
    return hostLines_;
}

std::vector<serial::LineChange> UsbLine::HostLineLog() {
    std::lock_guard<std::mutex> hold(mu_);
    return log_;
}

}  // namespace modemsim
