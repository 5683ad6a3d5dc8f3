// The line between the module simulator and the host: by default the far
// end of a "COMn:" port; another link (the USB module model's bulk pair and
// its serial-state notifications) plugs in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <windows.h>

#include "platform/serial_port.h"

namespace modemsim {

class Line {
public:
    virtual ~Line() = default;
    // Octets from the host, at most `size`, without waiting.
    virtual size_t Read(void* buffer, size_t size) = 0;
    virtual void Write(const void* data, size_t size) = 0;
    // Drops what was sent and has not reached the host yet.
    virtual void Purge() = 0;
    // Waits on the platform clock for octets or a change of the host's lines
    // after `seen` (a HostChanges value), or the time-out, or a Poke.
    virtual void Wait(uint32_t seen, uint32_t timeoutMs) = 0;
    virtual uint32_t HostChanges() = 0;
    virtual void Poke() = 0;
    virtual void SetRate(DWORD baud) = 0;
    // The module's lines (MS_ bits) and the host's (serial::kLineDtr, kLineRts).
    virtual void SetLines(DWORD modemStatus) = 0;
    virtual DWORD Lines() = 0;
    virtual DWORD HostLines() = 0;
    virtual std::vector<platform::serial::LineChange> HostLineLog() = 0;
};

// The far end of "COMn:".
class SerialLine : public Line {
public:
    explicit SerialLine(int index) : index_(index) {}
    size_t Read(void* buffer, size_t size) override { return platform::serial::FarRead(index_, buffer, size, 0); }
    void Write(const void* data, size_t size) override { platform::serial::FarWrite(index_, data, size); }
    void Purge() override { platform::serial::FarPurge(index_); }
    void Wait(uint32_t seen, uint32_t timeoutMs) override { platform::serial::FarWait(index_, seen, timeoutMs); }
    uint32_t HostChanges() override { return platform::serial::HostChanges(index_); }
    void Poke() override { platform::serial::PokeFar(index_); }
    void SetRate(DWORD baud) override { platform::serial::SetFarRate(index_, baud); }
    void SetLines(DWORD modemStatus) override { platform::serial::SetFarLines(index_, modemStatus); }
    DWORD Lines() override { return platform::serial::FarLines(index_); }
    DWORD HostLines() override { return platform::serial::HostLines(index_); }
    std::vector<platform::serial::LineChange> HostLineLog() override { return platform::serial::HostLineLog(index_); }

private:
    int index_;
};

}  // namespace modemsim
