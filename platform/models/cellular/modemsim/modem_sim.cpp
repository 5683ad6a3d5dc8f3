// The module simulator: lines, the AT interpreter, then the 07.10 peer.
#include "modemsim/modem_sim.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <serial.h>

#include "platform/clock.h"
#include "platform/serial_port.h"

namespace modemsim {
namespace {

namespace serial = platform::serial;

// Bounds both kinds of command line: the serial one is thrown away whole when it passes this,
// while a DLCI's line ignores further octets until its CR.
constexpr size_t kLineLimit = 1024;

std::string Upper(std::string s) {
    // The cast to unsigned char matters, since toupper is undefined for negative values and noise
    // on the line can hold such octets.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

uint64_t Now() { return platform::clock::NowMicroseconds(); }

// The instance value of AT^SCFG: digits, or UCS2 as four hex digits each.
int InstanceValue(const std::string& value, bool ucs2) {
    std::string digits = value;
    if (ucs2) {
        // UCS2 text must come in whole groups of four: "00310030" becomes "10" and gives 10, while
        // a length of 6 gives -1.
        if (value.size() % 4 != 0) return -1;
        digits.clear();
        for (size_t at = 0; at < value.size(); at += 4) {
            digits.push_back(static_cast<char>(std::strtol(value.substr(at, 4).c_str(), nullptr, 16)));
        }
    }
    // Checked after decoding, so an empty value, a sign or a space gives -1, which the caller
    // refuses as below 1.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return -1;
    return std::atoi(digits.c_str());
}

}  // namespace

ModemSim::ModemSim(int comIndex, Quirks quirks) : ModemSim(std::make_unique<SerialLine>(comIndex), std::move(quirks)) {}

// The peer is built from q_.peer, not from the parameter, which has been moved from by then. This
// relies on q_ being declared before peer_.
ModemSim::ModemSim(std::unique_ptr<Line> line, Quirks quirks)
    : link_(std::move(line)), q_(std::move(quirks)), peer_(q_.peer) {}

// The thread uses this object's members, so it must have ended before they are destroyed.
ModemSim::~ModemSim() { Stop(); }

bool ModemSim::Start() {
    link_->SetRate(q_.rate);
    {
        std::lock_guard<std::mutex> hold(mu_);
        powered_ = true;
        // A DTR that is already up then counts as a rise in the first OnLines, which starts the
        // delay for CTS.
        lastDtr_ = 0;
    }
    link_->SetLines(MS_DSR_ON);
    stop_ = false;
    thread_ = CreateThread(nullptr, 0, Thread, this, 0, nullptr);
    return thread_ != nullptr;
}

// The flag is set before the Poke, so the woken thread sees it and leaves its loop. Must not be
// called with mu_ held, because the thread may need it to finish. Without a thread this does
// nothing.
void ModemSim::Stop() {
    if (thread_ == nullptr) return;
    stop_ = true;
    link_->Poke();
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
}

DWORD ModemSim::Thread(LPVOID self) {
    static_cast<ModemSim*>(self)->Run();
    return 0;
}

void ModemSim::Run() {
    uint8_t buffer[1024];
    while (!stop_) {
        // Taken before the lines and octets are looked at, so a change that comes in between is
        // newer than `seen` and the Wait below does not sleep through it.
        const uint32_t seen = link_->HostChanges();
        {
            std::lock_guard<std::mutex> hold(mu_);
            OnLines(Now());
            RunTimers(Now());
        }
        const size_t n = link_->Read(buffer, sizeof buffer);
        if (n > 0) {
            std::lock_guard<std::mutex> hold(mu_);
            OnOctets(buffer, n, Now());
            // Goes round again until a read finds nothing, with lines and timers served between
            // reads.
            continue;
        }
        uint32_t wait = INFINITE;
        uint64_t next;
        {
            std::lock_guard<std::mutex> hold(mu_);
            next = NextTimer();
        }
        if (next != UINT64_MAX) {
            const uint64_t now = Now();
            // Rounded up to whole milliseconds: 2,500 us left gives 3. Rounding down would turn
            // the last part of a millisecond into 0 and keep the loop spinning.
            wait = next > now ? static_cast<uint32_t>((next - now + 999) / 1000) : 0;
        }
        if (wait != 0) link_->Wait(seen, wait);
    }
}

uint64_t ModemSim::NextTimer() const {
    // The peer's tick counts only in mux mode with the module on; otherwise only the queued timers
    // can end the wait.
    uint64_t next = mux_ && !off_ ? nextTickUs_ : UINT64_MAX;
    for (const Timer& t : timers_) next = std::min(next, t.atUs);
    return next;
}

void ModemSim::RunTimers(uint64_t nowUs) {
    if (mux_ && !off_ && nowUs >= nextTickUs_) {
        peer_.Tick();
        MuxService();
        // Counted from now, not from the missed time, so ticks that came late are not made up in a
        // burst.
        nextTickUs_ = nowUs + 1'000'000;
    }
    // Due timers run in the order they were queued, not by their times. A late result queued
    // before its rate change or mux entry therefore goes first even when both are due in one pass.
    for (size_t i = 0; i < timers_.size();) {
        if (timers_[i].atUs > nowUs) {
            i++;
            continue;
        }
        // Copied because the erase moves the next timer into this slot; for the same reason i is
        // not advanced.
        const Timer t = timers_[i];
        timers_.erase(timers_.begin() + static_cast<long>(i));
        switch (t.kind) {
            case 1: Send(t.text); break;
            case 2:
                // DTR may have dropped again during the delay, or the module may have gone off,
                // and CTS must then stay down.
                if (powered_ && !off_ && (link_->HostLines() & serial::kLineDtr)) {
                    link_->SetLines(link_->Lines() | MS_CTS_ON);
                }
                break;
            case 3: link_->SetRate(t.value); break;
            case 4:
                // lastDtr_ is left as it is, so a DTR that is still up does not switch the module
                // on again: the host has to drop it first.
                off_ = true;
                mux_ = false;
                link_->SetLines(0);
                break;
            case 5:
                mux_ = true;
                nextTickUs_ = nowUs + 1'000'000;
                break;
        }
    }
}

// CTS follows DTR; a module switched off comes back on at the next rise of DTR.
void ModemSim::OnLines(uint64_t nowUs) {
    const DWORD dtr = link_->HostLines() & serial::kLineDtr;
    // A drop and rise between two passes leaves the level unchanged, so the log is searched from
    // the mark. Clearing lastDtr_ makes the present level count as a rise below.
    if (off_ && offMark_ != SIZE_MAX && dtr != 0) {
        // DTR dropped and raised again since the switch-off, however quickly.
        const auto log = link_->HostLineLog();
        for (size_t i = offMark_; i < log.size(); i++) {
            if ((log[i].lines & serial::kLineDtr) == 0) {
                lastDtr_ = 0;
                offMark_ = SIZE_MAX;
                break;
            }
        }
    }
    if (dtr == lastDtr_) return;
    lastDtr_ = dtr;
    if (dtr == 0) {
        // DTR lost: the module drops CTS (and, when so set, leaves the multiplexer).
        link_->SetLines(link_->Lines() & ~MS_CTS_ON);
        if (mux_ && q_.dtrEndsMux) {
            mux_ = false;
            link_->Purge();
            line_.clear();
            // echoed_ and logSeen_ are positions in the old peer's data and logs. They are reset
            // together with it, or the new peer's first entries would be skipped.
            peer_ = module_peer::ModulePeer(q_.peer);
            echoed_.clear();
            command_.clear();
            std::fill(std::begin(logSeen_), std::end(logSeen_), 0);
        }
        return;
    }
    if (off_) {
        off_ = false;
        mux_ = false;
        cut_ = false;
        line_.clear();
        // AT+IPR may have moved the line, so power-on goes back to the starting rate.
        link_->SetRate(q_.rate);
        link_->SetLines(MS_DSR_ON);
        peer_ = module_peer::ModulePeer(q_.peer);
        echoed_.clear();
        command_.clear();
        std::fill(std::begin(logSeen_), std::end(logSeen_), 0);
    }
    // Each rise of DTR queues its own CTS timer: a delay of 100 ms is due 100,000 us from now.
    timers_.push_back({nowUs + uint64_t{q_.ctsDelayMs} * 1000, 2, "", 0});
}

void ModemSim::Send(const std::string& bytes) {
    // Late answers pass through here as well, so one that falls due after a switch-off or a cut is
    // dropped.
    if (off_ || cut_ || bytes.empty()) return;
    link_->Write(bytes.data(), bytes.size());
}

void ModemSim::OnOctets(const uint8_t* data, size_t n, uint64_t nowUs) {
    if (off_ || cut_) return;
    if (mux_) {
        MuxOctets(data, n);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        const char c = static_cast<char>(data[i]);
        // Echoed octet by octet before the line is acted on, so the CR's echo precedes the result.
        if (q_.echo) Send(std::string(1, c));
        if (c == '\r') {
            std::string line;
            // Empties line_ before the command runs, so the next command starts clean whichever
            // way this one ends.
            line.swap(line_);
            // Noise before the command (a wrong rate, a flood) is not part of it.
            const size_t at = Upper(line).find("AT");
            if (at != std::string::npos) OnCommand(line.substr(at), nowUs);
            // The command may have changed the mode in the middle of the buffer, so the remaining
            // octets must not be read as AT text.
            if (mux_ || off_) {
                // What follows the command is for the multiplexer.
                if (mux_ && i + 1 < n) MuxOctets(data + i + 1, n - i - 1);
                return;
            }
        } else if (c != '\n') {
            line_.push_back(c);
            if (line_.size() > kLineLimit) line_.clear();
        }
    }
}

void ModemSim::Answer(const std::string& text, uint64_t nowUs) {
    if (q_.lateMs == 0) {
        Send(text);
    } else {
        // Answers to one command get the same time and keep their order, because RunTimers goes
        // through the queue from the front.
        timers_.push_back({nowUs + uint64_t{q_.lateMs} * 1000, 1, text, 0});
    }
}

void ModemSim::Result(bool ok, uint64_t nowUs, const std::string& custom) {
    std::string text;
    // Joined with the result into one text, so the flood and the result leave in a single write.
    for (int i = 0; i < q_.urcFlood; i++) text += "\r\n+CREG: 1\r\n";
    // A custom line wins over both `ok` and the numeric form.
    if (!custom.empty()) {
        text += "\r\n" + custom + "\r\n";
    } else if (q_.numeric) {
        text += ok ? "0\r" : "4\r";
    } else {
        text += ok ? "\r\nOK\r\n" : "\r\nERROR\r\n";
    }
    Answer(text, nowUs);
}

// The order of the checks matters: the command is logged first, even if it stays unanswered, then
// silence wins over a set result, and a set result wins over the built-in commands.
void ModemSim::OnCommand(const std::string& line, uint64_t nowUs) {
    commands_.push_back(line);
    const std::string u = Upper(line);
    const uint64_t answerAt = nowUs + uint64_t{q_.lateMs} * 1000;
    // The present command is already counted: with 2, DSR drops when the third command arrives,
    // before its answer.
    if (q_.dsrDropAfter >= 0 && static_cast<int>(commands_.size()) > q_.dsrDropAfter) {
        link_->SetLines(link_->Lines() & ~MS_DSR_ON);
    }
    for (const std::string& s : q_.silentFor) {
        if (StartsWith(u, Upper(s))) return;
    }
    // The first match in map order wins, so a shorter prefix such as "AT+C" hides "AT+CSCS".
    for (const auto& [prefix, result] : q_.resultFor) {
        if (StartsWith(u, Upper(prefix))) {
            // A plain "ERROR" in numeric mode is passed as empty, so that Result writes "4" and a
            // CR. Other texts go out as given.
            Result(false, nowUs, result == "ERROR" && q_.numeric ? "" : result);
            return;
        }
    }
    if (StartsWith(u, "AT+IPR=")) {
        const DWORD rate = static_cast<DWORD>(std::strtoul(line.c_str() + 7, nullptr, 10));
        Result(true, nowUs);
        // The host still gets OK for the rate it asked for, even when the quirk moves the line to
        // another one.
        const DWORD moved = q_.rateAfterIpr != 0 ? q_.rateAfterIpr : rate;
        // The new rate holds once the result has left at the old one.
        timers_.push_back({answerAt + 1000, 3, "", moved});
        return;
    }
    if (u == "AT+CSCS?") {
        Answer(std::string("\r\n+CSCS: \"") + (q_.ucs2 ? "UCS2" : "GSM") + "\"\r\n", nowUs);
        Result(true, nowUs);
        return;
    }
    if (StartsWith(u, "AT^SCFG=\"MEOPMODE/MUX/INSTANCES\",\"")) {
        // 34 is the length of the prefix just matched, so `rest` starts at the value: from `10"`
        // the quote is found at 2 and the value is 10.
        const std::string rest = line.substr(34);
        const size_t close = rest.find('"');
        const int n = close == std::string::npos ? -1 : InstanceValue(rest.substr(0, close), q_.ucs2);
        const bool ok = n >= 1 && n <= q_.maxInstances;
        // A refused value leaves the last accepted count in place.
        if (ok) instances_ = n;
        Result(ok, nowUs);
        return;
    }
    if (u == "AT+CMUX=0") {
        if (q_.refuseCmux) {
            Result(false, nowUs);
            return;
        }
        Result(true, nowUs);
        timers_.push_back({answerAt, 5, "", 0});
        // Without a delay the mode changes at once, so that OnOctets can hand the rest of the same
        // buffer to the multiplexer. The timer just queued is the last one, as Result queues
        // nothing when lateMs is 0, so pop_back removes exactly that.
        if (q_.lateMs == 0) {
            mux_ = true;
            nextTickUs_ = nowUs + 1'000'000;
            timers_.pop_back();
        }
        return;
    }
    if (u == "AT^SMSO") {
        Result(true, nowUs);
        Answer("\r\n^SMSO: MS OFF\r\n", nowUs);
        // Counted from the time of the answers: with no lateness and the default of 500, the lines
        // drop 500,000 us after the command.
        timers_.push_back({answerAt + uint64_t{q_.smsoCtsDropMs} * 1000, 4, "", 0});
        return;
    }
    // A command that none of the checks above took is accepted with OK.
    Result(true, nowUs);
}

void ModemSim::MuxOctets(const uint8_t* data, size_t n) {
    std::vector<uint8_t> kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; i++) {
        hostOctets_++;
        // The count covers mux-mode octets, lost ones included. With cutAfter at 10 the eleventh
        // sets the cut, and the ten before it still reach the peer, though its replies are no
        // longer sent.
        if (q_.cutAfter >= 0 && hostOctets_ > static_cast<uint64_t>(q_.cutAfter)) {
            cut_ = true;
            break;
        }
        // With 5, the octets numbered 5, 10, 15 and so on are left out. The count runs on across
        // calls, so the pattern does not depend on how the reads are split.
        if (q_.loseEvery > 0 && hostOctets_ % static_cast<uint64_t>(q_.loseEvery) == 0) continue;
        kept.push_back(data[i]);
    }
    peer_.Receive(kept.data(), kept.size());
    MuxService();
}

// The peer's view after new frames: a close-down or PSC 5 ends mux mode, an
// MSC break turns a DLCI to commands; data is echoed or answered.
void ModemSim::MuxService() {
    auto& control = peer_.log[0];
    for (size_t i = logSeen_[0]; i < control.size(); i++) {
        // The host's close-down, or its answer to the module's own: AT mode again.
        if (control[i] == "CLD" || control[i] == "CLD response") {
            // Sends what the peer still holds before the return to AT mode, which starts with an
            // empty command line.
            Flush();
            mux_ = false;
            line_.clear();
        } else if (control[i] == "PSC 5" && q_.powerOffOnPsc5) {
            Flush();
            // The 100 ms between the flush and the switch-off leave the host time to receive the
            // peer's last frames.
            timers_.push_back({Now() + 100'000, 4, "", 0});
        }
    }
    // Marks the entries as handled, so a later pass does not act on the same close-down again.
    logSeen_[0] = control.size();
    for (int d = 1; d < 64; d++) {
        auto it = peer_.log.find(d);
        // Breaks are looked for before the data, so data that arrived in the same batch as a break
        // is already read as commands.
        if (it != peer_.log.end()) {
            for (size_t i = logSeen_[d]; i < it->second.size(); i++) {
                if (it->second[i] == "MSC break") command_[d] = true;
            }
            logSeen_[d] = it->second.size();
        }
        auto got = peer_.received.find(d);
        if (got == peer_.received.end()) continue;
        // A reference, so moving it on below records that these octets are answered and they are
        // not echoed twice.
        size_t& done = echoed_[d];
        if (done >= got->second.size()) continue;
        module_peer::Bytes fresh(got->second.begin() + static_cast<long>(done), got->second.end());
        done = got->second.size();
        if (!command_[d]) {
            peer_.Write(d, fresh);
            continue;
        }
        std::string& line = dlciLine_[d];
        for (uint8_t b : fresh) {
            if (b == '\r') {
                // Here the line must begin with AT, unlike on the serial line, where noise before
                // it is skipped. A line that does not is dropped without an answer.
                if (StartsWith(Upper(line), "AT")) {
                    const std::string ok = "\r\nOK\r\n";
                    peer_.Write(d, module_peer::Bytes(ok.begin(), ok.end()));
                }
                line.clear();
            } else if (b != '\n' && line.size() < kLineLimit) {
                line.push_back(static_cast<char>(b));
            }
        }
    }
    peer_.Pump();
    // Taken last, so the echoes and answers written above can leave in this pass.
    Flush();
}

// The output is taken from the peer even when Send then drops it, so nothing held back during a
// cut or switch-off appears later. The caller holds mu_.
void ModemSim::Flush() {
    const module_peer::Bytes out = peer_.TakeOutput();
    if (!out.empty()) Send(std::string(out.begin(), out.end()));
}

std::vector<std::string> ModemSim::Commands() {
    std::lock_guard<std::mutex> hold(mu_);
    // Returns a copy made under the lock, as the simulator's thread may go on adding commands.
    return commands_;
}

bool ModemSim::InMux() {
    std::lock_guard<std::mutex> hold(mu_);
    return mux_;
}

bool ModemSim::PoweredOff() {
    std::lock_guard<std::mutex> hold(mu_);
    return off_;
}

int ModemSim::Instances() {
    std::lock_guard<std::mutex> hold(mu_);
    return instances_;
}

// Switched off by itself: silent, its lines down, on again at the next rise
// of DTR.
void ModemSim::DropDsr() {
    std::lock_guard<std::mutex> hold(mu_);
    off_ = true;
    mux_ = false;
    link_->Purge();
    // Stores the present level, so a DTR that is up now is not taken for the rise that switches
    // the module on.
    lastDtr_ = link_->HostLines() & serial::kLineDtr;
    // Only changes logged from here on count: with 3 entries now, OnLines searches from index 3
    // for the drop.
    offMark_ = link_->HostLineLog().size();
    link_->SetLines(0);
}

bool ModemSim::WritePcap(const std::string& path) {
    // The lock keeps the simulator's thread from changing the peer while the capture is written.
    std::lock_guard<std::mutex> hold(mu_);
    return peer_.WritePcap(path);
}

}  // namespace modemsim
