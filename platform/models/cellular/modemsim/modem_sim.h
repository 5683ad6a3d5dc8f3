// The cellular module on the far end of a "COMn:" port (or of another Line),
// the drivers' real peer: its own AT interpreter (nothing shared with cellular/), then, after
// AT+CMUX=0, the 07.10 module peer. CTS follows DTR, AT+IPR moves the line
// to the new rate after its OK, AT^SMSO drops CTS and DSR. Each data DLCI
// echoes what it gets until an MSC break, then answers AT lines with OK.
// Quirks make it misbehave on purpose; every command is logged.
//
// It runs on a platform thread and waits on the platform clock, so it
// follows virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "modemsim/modem_line.h"
#include "peer/module_peer.h"

namespace modemsim {

struct Quirks {
    DWORD rate = 115200;          // the module's line rate at power-on
    bool echo = true;             // ATE1
    bool numeric = false;         // ATV0: "0\r" and "4\r"
    uint32_t ctsDelayMs = 100;    // CTS this long after DTR rises
    uint32_t lateMs = 0;          // every result this long after the command
    std::vector<std::string> silentFor;           // commands (prefixes) never answered
    std::map<std::string, std::string> resultFor; // command prefix -> its result line ("ERROR", "+CME ERROR: 10")
    int urcFlood = 0;             // URC lines sent before each result
    bool ucs2 = false;            // AT+CSCS? answers "UCS2"
    int maxInstances = 63;        // AT^SCFG accepted up to this instance count
    DWORD rateAfterIpr = 0;       // nonzero: the rate it really moves to after AT+IPR
    bool refuseCmux = false;      // AT+CMUX=0 gets ERROR
    int dsrDropAfter = -1;        // DSR drops after this many commands
    int loseEvery = 0;            // every n-th octet from the host is lost in mux mode
    int cutAfter = -1;            // after this many mux-mode octets from the host the line is cut both ways
    uint32_t smsoCtsDropMs = 500; // AT^SMSO: CTS and DSR drop this long after the OK
    bool powerOffOnPsc5 = true;   // PSC 5: drops DSR (switched off)
    bool dtrEndsMux = false;      // a DTR drop ends mux mode (AT&D)
    module_peer::Knobs peer;      // every 07.10 knob (version 3 or 4 included)
};

class ModemSim {
public:
    ModemSim(int comIndex, Quirks quirks);  // on the far end of "COMn:"
    ModemSim(std::unique_ptr<Line> line, Quirks quirks);
    ~ModemSim();
    ModemSim(const ModemSim&) = delete;
    ModemSim& operator=(const ModemSim&) = delete;

    bool Start();  // powers on: DSR on, the thread runs
    void Stop();

    // What it saw: every complete command line (without CR), in order.
    std::vector<std::string> Commands();
    bool InMux();
    bool PoweredOff();
    int Instances();  // the last AT^SCFG instance count accepted
    // The test drives the module: under the simulator's lock.
    template <typename F>
    auto WithPeer(F f) {
        std::lock_guard<std::mutex> hold(mu_);
        auto result = f(peer_);
        Flush();
        return result;
    }
    void DropDsr();  // the module switched off by itself
    bool WritePcap(const std::string& path);

private:
    static DWORD Thread(LPVOID self);
    void Run();
    void OnLines(uint64_t nowUs);
    void OnOctets(const uint8_t* data, size_t n, uint64_t nowUs);
    void OnCommand(const std::string& line, uint64_t nowUs);
    void Answer(const std::string& text, uint64_t nowUs);
    void Result(bool ok, uint64_t nowUs, const std::string& custom = "");
    void MuxOctets(const uint8_t* data, size_t n);
    void MuxService();
    void Flush();  // under mu_: the peer's output to the line
    void Send(const std::string& bytes);
    uint64_t NextTimer() const;
    void RunTimers(uint64_t nowUs);

    struct Timer {
        uint64_t atUs;
        int kind;  // 1 send, 2 CTS on, 3 rate, 4 switch off, 5 enter mux
        std::string text;
        DWORD value;
    };

    std::unique_ptr<Line> link_;
    Quirks q_;
    std::mutex mu_;
    HANDLE thread_ = nullptr;
    volatile bool stop_ = false;
    bool powered_ = false, mux_ = false, off_ = false, cut_ = false;
    DWORD lastDtr_ = 0;
    size_t offMark_ = SIZE_MAX;  // the host's line log at a switch-off of its own
    std::string line_;
    std::vector<std::string> commands_;
    std::vector<Timer> timers_;
    int instances_ = 0;
    uint64_t hostOctets_ = 0;
    uint64_t nextTickUs_ = 0;
    module_peer::ModulePeer peer_;
    std::map<int, size_t> echoed_;  // per DLCI: octets of `received` already answered
    std::map<int, bool> command_;   // per DLCI: after an MSC break
    std::map<int, std::string> dlciLine_;
    size_t logSeen_[64] = {};
};

}  // namespace modemsim
