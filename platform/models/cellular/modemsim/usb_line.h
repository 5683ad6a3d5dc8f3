// The module simulator's line over the USB module model: the host's writes
// to an interface's bulk OUT endpoint reach the simulator, what it sends
// goes to that interface's bulk IN endpoint, its DSR, DCD and ring reach the
// port as SERIAL_STATE, and the port's SET_CONTROL_LINE_STATE gives the
// host's DTR and RTS. USB has no line rate: rates are ignored.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <windows.h>

#include "modemsim/modem_line.h"
#include "platform/usb_modem.h"

namespace modemsim {

class UsbLine : public Line {
public:
    // `via`: the interface whose interrupt endpoint carries the notifications.
    UsbLine(std::shared_ptr<platform::usb::ModemModel> model, uint8_t interfaceNumber, uint8_t via);
    ~UsbLine() override;
    UsbLine(const UsbLine&) = delete;
    UsbLine& operator=(const UsbLine&) = delete;

    size_t Read(void* buffer, size_t size) override;
    void Write(const void* data, size_t size) override;
    void Purge() override {}  // what was sent already waits at the host
    void Wait(uint32_t seen, uint32_t timeoutMs) override;
    uint32_t HostChanges() override;
    void Poke() override { SetEvent(wake_); }
    void SetRate(DWORD) override {}
    void SetLines(DWORD modemStatus) override;
    DWORD Lines() override;
    DWORD HostLines() override;
    std::vector<platform::serial::LineChange> HostLineLog() override;

private:
    static uint16_t StateBits(DWORD lines);
    void Notify();  // the module's lines as SERIAL_STATE

    std::shared_ptr<platform::usb::ModemModel> model_;
    uint8_t interface_, via_;
    HANDLE wake_;
    std::mutex mu_;
    std::vector<uint8_t> in_;
    uint32_t changes_ = 0;
    DWORD lines_ = 0, hostLines_ = 0;
    std::vector<platform::serial::LineChange> log_;
};

}  // namespace modemsim
