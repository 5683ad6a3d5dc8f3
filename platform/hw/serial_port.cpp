// Serial ports behind the device manager's "COMn:" names: a host pty for the
// banner, or a paced line to an in-process far end. The port's state lives
// under the kernel lock, so its waits follow the platform clock (virtual time
// included) and a test's Settle sees them.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <streamdrv.h>

#include "../core/kernel_lock.h"
#include "platform/clock.h"
#include "platform/modules.h"

namespace platform::serial {
namespace {

constexpr DWORD kMaxQueue = 16384;
constexpr DWORD kDefaultQueue = 4096;
constexpr uint64_t kNever = UINT64_MAX;

// One direction of the line: octets on the wire, then at the receiver.
struct Line {
    // For toFar this is the host's transmit queue and arrived waits for FarRead; for toHost,
    // arrived is the receive queue that ComRead empties.
    std::deque<uint8_t> wire;
    std::deque<uint8_t> arrived;
    uint64_t clockNs = 0;  // the time the wire's first octet started
};

// One attached port, with what its driver entry points and the far-end functions share; the kernel
// lock guards it. ComWrite fills toFar.wire and FarWrite fills toHost.wire, Update carries octets
// from wire to arrived as time passes, and FarRead and ComRead take them out. Until farEnd is set,
// ComWrite goes to the pty instead and Read fetches the text from the master side.
struct Port {
    int master = -1;
    int slave = -1;  // held by the model, so what was written stays readable
    bool farEnd = false;
    bool paced = true;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    int sets = 0;
    DWORD rxSize = kDefaultQueue, txSize = kDefaultQueue;
    bool open = false;
    uint32_t generation = 0;  // a close or a new open makes older opens stale
    // pending holds just those events that mask asked for when they happened, until they are
    // handed out or the mask is set again.
    DWORD mask = 0, pending = 0;
    uint32_t maskChanges = 0;
    DWORD errors = 0;
    DWORD lines = 0;  // kLineDtr | kLineRts
    // Counts line and rate changes plus PokeFar calls; FarWait compares it with the value its
    // caller saw last.
    uint32_t lineChanges = 0;
    DWORD farLines = 0;
    DWORD farRate = CBR_115200;
    Line toFar, toHost;
    // writeLimit caps each write while it is not 0; the other two count down by one per use.
    uint32_t writeLimit = 0, stalledWrites = 0, failingOpens = 0;
    // Failures still to inject, keyed by control code or by kReadCall and kWriteCall.
    std::map<DWORD, uint32_t> failing;
    std::vector<LineChange> log;
};

std::map<int, std::unique_ptr<Port>>& Ports() {
    static auto* ports = new std::map<int, std::unique_ptr<Port>>;  // reached from driver threads at exit
    return *ports;
}

std::mutex& Lock() { return internal::KernelMutex(); }

Port* Find(int index) {
    auto it = Ports().find(index);
    return it == Ports().end() ? nullptr : it->second.get();
}

uint64_t NowNs() { return clock::NowMicroseconds() * 1000; }

// Ten bits per octet: start, eight data, stop. At 9600 baud that is 1,041,666 ns, at 115200 it is
// 86,805 ns. 0 means the octets take no time, which Carry treats as moving everything at once.
uint64_t OctetNs(const Port& p, DWORD baud) {
    if (!p.paced || baud == 0) return 0;
    return 10'000'000'000ull / baud;
}

DCB DefaultDcb() {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = CBR_9600;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.ByteSize = 8;
    return dcb;
}

// An interval of MAXDWORD with zero totals makes ComRead return at once with what has arrived; the
// zero write totals let ComWrite wait without limit.
COMMTIMEOUTS DefaultTimeouts() { return COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0}; }

void Notify() { internal::KernelCondition().notify_all(); }

// Events outside the mask are dropped, so setting the mask later does not bring them back. Waiters
// are woken even then, because reads and writes sleep on the same condition.
void Signal(Port& p, DWORD events) {
    p.pending |= events & p.mask;
    if (events != 0) Notify();
}

void LogLines(Port& p) {
    p.lineChanges++;
    if (p.log.size() < 10000) p.log.push_back({clock::NowMicroseconds(), p.lines, p.dcb.BaudRate});
    Notify();
}

void SetLines(Port& p, DWORD lines) {
    if (lines == p.lines) return;
    p.lines = lines;
    LogLines(p);
}

bool HostHeld(const Port& p) { return p.dcb.fOutxCtsFlow && (p.farLines & MS_CTS_ON) == 0; }
bool FarHeld(const Port& p) {
    return (p.lines & kLineRts) == 0 || p.toHost.arrived.size() >= p.rxSize;
}

// Moves what the wire has carried by `now`, at most `room` octets; returns
// the octets moved. A line held or out of room starts again from `now`.
size_t Carry(Line& line, uint64_t now, uint64_t octetNs, bool held, size_t room = SIZE_MAX) {
    // Time spent held or empty must not count as sending time, or the octets would come in a burst
    // on release. For the same reason, code that adds octets runs Update first: the clock of an
    // empty wire is then at now.
    if (held || line.wire.empty() || room == 0) {
        line.clockNs = now;
        return 0;
    }
    size_t n = octetNs == 0 ? line.wire.size() : static_cast<size_t>((now - std::min(now, line.clockNs)) / octetNs);
    n = std::min({n, line.wire.size(), room});
    for (size_t i = 0; i < n; i++) {
        line.arrived.push_back(line.wire.front());
        line.wire.pop_front();
    }
    // Keeps the part of an octet already sent. At 86,805 ns per octet, 200,000 ns carry two octets
    // and leave 26,390 ns towards the third. With n == room the receiver is full, so the next
    // octet starts afresh.
    line.clockNs = line.wire.empty() || n == room ? now : line.clockNs + n * octetNs;
    return n;
}

// Brings the line up to the platform clock. Under the kernel lock.
void Update(Port& p) {
    const uint64_t now = NowNs();
    const bool hadOutput = !p.toFar.wire.empty();
    Carry(p.toFar, now, OctetNs(p, p.dcb.BaudRate), HostHeld(p));
    // Raised once per emptying: hadOutput makes sure there was something to send before this
    // carry.
    if (hadOutput && p.toFar.wire.empty()) Signal(p, EV_TXEMPTY);
    // The receive queue takes what room it has; the rest waits on the wire.
    const size_t room = p.rxSize > p.toHost.arrived.size() ? p.rxSize - p.toHost.arrived.size() : 0;
    const size_t moved = Carry(p.toHost, now, OctetNs(p, p.farRate), (p.lines & kLineRts) == 0, room);
    if (moved > 0) Signal(p, EV_RXCHAR);
}

uint64_t NextArrival(const Port& p) {
    uint64_t next = kNever;
    if (!p.toFar.wire.empty() && !HostHeld(p)) next = p.toFar.clockNs + OctetNs(p, p.dcb.BaudRate);
    if (!p.toHost.wire.empty() && !FarHeld(p)) next = std::min(next, p.toHost.clockNs + OctetNs(p, p.farRate));
    return next;
}

// Waits under the kernel lock until `done` holds or `timeoutMs` passes on the
// platform clock; wakes at each octet's arrival to carry the line.
template <typename Done>
bool WaitFor(std::unique_lock<std::mutex>& lock, Port& p, uint32_t timeoutMs, Done done) {
    const uint64_t start = clock::NowMicroseconds();
    for (;;) {
        // Update runs before done so that the condition sees octets due by now, and done is asked
        // before the timeout, so a wait of 0 ms still succeeds when the condition holds.
        Update(p);
        if (done()) return true;
        uint32_t wait = INFINITE;
        if (timeoutMs != INFINITE) {
            const uint64_t elapsed = (clock::NowMicroseconds() - start) / 1000;
            if (elapsed >= timeoutMs) return false;
            wait = static_cast<uint32_t>(timeoutMs - elapsed);
        }
        const uint64_t next = NextArrival(p);
        if (next != kNever) {
            const uint64_t now = NowNs();
            // Rounds up to whole milliseconds: an octet due in 1,041,666 ns gives 2 ms. Rounded
            // down, the wait would end before the octet is there.
            const uint64_t ms = next > now ? (next - now + 999'999) / 1'000'000 : 1;
            wait = std::min<uint64_t>(wait, std::max<uint64_t>(ms, 1));
        }
        // Octets put on the wire meanwhile bring the next arrival forward:
        // the wait then starts again with the new deadline.
        internal::WaitWithTimeout(lock, wait, [&] {
            Update(p);
            const uint64_t arrival = NextArrival(p);
            return done() || NowNs() >= arrival || arrival != next;
        });
    }
}

// Used when the two ends run at different rates; inverted, no octet can pass for the one sent.
uint8_t Garbled(uint8_t octet) { return static_cast<uint8_t>(~octet); }

// An open context: the port and the generation of its open.
DWORD_PTR OpenContext(int index, uint32_t generation) {
    // The index takes the low four bits, the generation the rest: port 3 at generation 2 is 0x23.
    // As the index is at least 1, an open context is never 0, the value ComOpen returns on
    // failure.
    return (static_cast<DWORD_PTR>(generation) << 4) | static_cast<DWORD_PTR>(index);
}

// The port of a live open, or null (and the error set). Under the kernel lock.
Port* Opened(DWORD_PTR open) {
    // The generation test turns away a context from before a close, even after the port has been
    // opened again.
    Port* p = Find(static_cast<int>(open & 0xF));
    if (p == nullptr || !p->open || p->generation != static_cast<uint32_t>(open >> 4)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return p;
}

// Uses up one injected failure for the code and sets the error; the caller then only has to return
// its failure value.
bool Failing(Port& p, DWORD code) {
    auto it = p.failing.find(code);
    if (it == p.failing.end() || it->second == 0) return false;
    it->second--;
    SetLastError(ERROR_GEN_FAILURE);
    return true;
}

// RTS_CONTROL_TOGGLE leaves RTS as it was; every other setting but disable raises it. DTR has no
// such middle case.
DWORD LinesFor(const DCB& dcb, DWORD lines) {
    if (dcb.fDtrControl == DTR_CONTROL_DISABLE) lines &= ~kLineDtr;
    else lines |= kLineDtr;
    if (dcb.fRtsControl == RTS_CONTROL_DISABLE) lines &= ~kLineRts;
    else if (dcb.fRtsControl != RTS_CONTROL_TOGGLE) lines |= kLineRts;
    return lines;
}

// The index from the active key's "Name" ("COM3:").
DWORD_PTR ComInit(LPCWSTR activeKey, LPCVOID) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKey, 0, 0, &key) != ERROR_SUCCESS) return 0;
    WCHAR name[8] = {};
    DWORD size = sizeof(name) - sizeof(WCHAR);
    DWORD type = 0;
    LONG result = RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    // "COM3:" has its digit at name[3], giving index 3. A shorter name leaves 0 there and fails
    // the range check.
    if (result != ERROR_SUCCESS || name[3] < u'1' || name[3] > u'9') return 0;
    int index = name[3] - u'0';
    std::lock_guard<std::mutex> hold(Lock());
    // The index doubles as the device context; 0 tells the device manager that the initialization
    // failed.
    return Find(index) != nullptr ? static_cast<DWORD_PTR>(index) : 0;
}

BOOL ComDeinit(DWORD_PTR) { return TRUE; }

// Ports open exclusively, as the parent port and the banner ask.
DWORD_PTR ComOpen(DWORD_PTR context, DWORD, DWORD) {
    std::lock_guard<std::mutex> hold(Lock());
    Port* p = Find(static_cast<int>(context));
    if (p == nullptr) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return 0;
    }
    if (p->failingOpens > 0) {
        p->failingOpens--;
        SetLastError(ERROR_OPEN_FAILED);
        return 0;
    }
    if (p->open) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // Has to run before the lines rise: with RTS still off, Carry restarts the receive clock at
    // now, so octets that waited do not all arrive at once.
    Update(*p);
    p->open = true;
    p->generation++;
    // Octets already received stay for the new open, and so does the DCB; events, errors and
    // timeouts start fresh.
    p->mask = p->pending = p->errors = 0;
    p->timeouts = DefaultTimeouts();
    SetLines(*p, LinesFor(p->dcb, p->lines));  // the lines rise as the DCB says
    return OpenContext(static_cast<int>(context), p->generation);
}

// The last close drops DTR and RTS and ends every wait of the open.
BOOL ComClose(DWORD_PTR open) {
    std::lock_guard<std::mutex> hold(Lock());
    Port* p = Opened(open);
    if (p == nullptr) return FALSE;
    Update(*p);
    p->open = false;
    // Makes the context stale and ends waits that compare the generation.
    p->generation++;
    p->mask = p->pending = 0;
    SetLines(*p, 0);
    // SetLines notifies only on a change, so waiters need this when the lines were already down.
    Notify();
    return TRUE;
}

DWORD ComRead(DWORD_PTR open, LPVOID buffer, DWORD bytes) {
    std::unique_lock<std::mutex> lock(Lock());
    Port* p = Opened(open);
    if (p == nullptr || Failing(*p, kReadCall)) return 0xFFFFFFFFu;
    if (buffer == nullptr && bytes != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0xFFFFFFFFu;
    }
    const uint32_t generation = p->generation;
    auto* out = static_cast<uint8_t*>(buffer);
    DWORD got = 0;
    auto take = [&] {
        Line& in = p->toHost;
        while (got < bytes && !in.arrived.empty()) {
            out[got++] = in.arrived.front();
            in.arrived.pop_front();
        }
    };
    // Comparing the generation catches a close followed by a new open while this read slept.
    auto closed = [&] { return !p->open || p->generation != generation; };
    Update(*p);
    take();
    // A copy, so timeouts set during the wait apply to later reads, not to this one.
    const COMMTIMEOUTS t = p->timeouts;
    if (got == bytes) return got;
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
        return got;
    }
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
        t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD) {
        // Waits for the first octet up to the constant, then returns whatever is there without
        // trying to fill the buffer.
        if (got == 0) WaitFor(lock, *p, t.ReadTotalTimeoutConstant, [&] { return closed() || !p->toHost.arrived.empty(); });
        if (closed()) return 0xFFFFFFFFu;
        take();
        return got;
    }
    // Worked out in 64 bits, as the product can exceed 32. A multiplier of 10 and a constant of
    // 100 give 300 ms for 20 octets; 0 means no overall limit.
    uint64_t total = uint64_t{t.ReadTotalTimeoutMultiplier} * bytes + t.ReadTotalTimeoutConstant;
    const bool bounded = total != 0;
    const uint64_t start = clock::NowMicroseconds();
    while (got < bytes) {
        uint32_t wait = INFINITE;
        if (bounded) {
            const uint64_t elapsed = (clock::NowMicroseconds() - start) / 1000;
            if (elapsed >= total) break;
            // 0xFFFFFFFE is the cap because 0xFFFFFFFF would mean INFINITE.
            wait = static_cast<uint32_t>(std::min<uint64_t>(total - elapsed, 0xFFFFFFFEu));
        }
        // The interval counts between octets, so it applies only once the first one is in.
        if (got > 0 && t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD) {
            wait = std::min(wait, t.ReadIntervalTimeout);
        }
        const bool came = WaitFor(lock, *p, wait, [&] { return closed() || !p->toHost.arrived.empty(); });
        if (closed()) return 0xFFFFFFFFu;
        // If the total limit was the shorter one, wait differs from the interval and the check at
        // the top of the loop ends the read.
        if (!came && got > 0 && wait == t.ReadIntervalTimeout) break;  // the interval passed
        take();
    }
    return got;
}

DWORD PtyWrite(int fd, LPCVOID buffer, DWORD bytes) {
    ssize_t n = ::write(fd, buffer, bytes);
    return n < 0 ? 0xFFFFFFFFu : static_cast<DWORD>(n);
}

DWORD ComWrite(DWORD_PTR open, LPCVOID buffer, DWORD bytes) {
    std::unique_lock<std::mutex> lock(Lock());
    Port* p = Opened(open);
    if (p == nullptr || Failing(*p, kWriteCall)) return 0xFFFFFFFFu;
    if (buffer == nullptr && bytes != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0xFFFFFFFFu;
    }
    if (!p->farEnd) {
        // The descriptor is copied and the lock dropped first, since a write to a full pty can
        // block and would hold up everything under the kernel lock.
        const int fd = p->slave;
        lock.unlock();
        return PtyWrite(fd, buffer, bytes);
    }
    const uint32_t generation = p->generation;
    auto closed = [&] { return !p->open || p->generation != generation; };
    const uint64_t total = uint64_t{p->timeouts.WriteTotalTimeoutMultiplier} * bytes +
                           p->timeouts.WriteTotalTimeoutConstant;
    const uint32_t limitMs = total == 0 ? INFINITE : static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFEu));
    // A stalled write queues nothing: it sleeps out the write timeout and reports 0 octets, or
    // does so at once when there is no timeout.
    if (p->stalledWrites > 0) {
        p->stalledWrites--;
        if (limitMs != INFINITE) WaitFor(lock, *p, limitMs, closed);
        return closed() ? 0xFFFFFFFFu : 0;
    }
    DWORD want = bytes;
    if (p->writeLimit != 0) want = std::min(want, p->writeLimit);
    const auto* in = static_cast<const uint8_t*>(buffer);
    const bool garble = p->dcb.BaudRate != p->farRate;
    const uint64_t start = clock::NowMicroseconds();
    DWORD put = 0;
    // Fills the queue, then sleeps until the wire has drained a little. With an empty queue of
    // 4096 and 5000 octets, the first pass queues 4096 and the other 904 follow as room appears.
    // The write ends when the last octet is queued, not sent; on timeout it returns the part that
    // got in.
    for (;;) {
        Update(*p);
        while (put < want && p->toFar.wire.size() < p->txSize) {
            p->toFar.wire.push_back(garble ? Garbled(in[put]) : in[put]);
            put++;
        }
        Notify();
        if (put == want) break;
        uint32_t wait = INFINITE;
        if (limitMs != INFINITE) {
            const uint64_t elapsed = (clock::NowMicroseconds() - start) / 1000;
            if (elapsed >= limitMs) break;
            wait = static_cast<uint32_t>(limitMs - elapsed);
        }
        WaitFor(lock, *p, wait, [&] { return closed() || p->toFar.wire.size() < p->txSize; });
        if (closed()) return 0xFFFFFFFFu;
    }
    return put;
}

template <typename T>
bool In(PBYTE in, DWORD inSize, T* value) {
    if (in == nullptr || inSize < sizeof(T)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::memcpy(value, in, sizeof(T));
    return true;
}

template <typename T>
bool Out(PBYTE out, DWORD outSize, PDWORD returned, const T& value) {
    if (out == nullptr || outSize < sizeof(T)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::memcpy(out, &value, sizeof(T));
    if (returned != nullptr) *returned = sizeof(T);
    return true;
}

COMMPROP Properties(const Port& p) {
    COMMPROP prop{};
    prop.wPacketLength = sizeof(COMMPROP);
    prop.wPacketVersion = 2;
    prop.dwServiceMask = SP_SERIALCOMM;
    prop.dwMaxTxQueue = kMaxQueue;
    prop.dwMaxRxQueue = kMaxQueue;
    prop.dwMaxBaud = BAUD_USER;
    prop.dwProvSubType = PST_RS232;
    prop.dwProvCapabilities = PCF_DTRDSR | PCF_RTSCTS | PCF_RLSD | PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS;
    prop.dwSettableParams = SP_HANDSHAKING | SP_RLSD;
    prop.dwSettableBaud = BAUD_USER;
    prop.wSettableData = DATABITS_8;
    prop.wSettableStopParity = STOPBITS_10 | PARITY_NONE;
    prop.dwCurrentTxQueue = p.txSize;
    prop.dwCurrentRxQueue = p.rxSize;
    return prop;
}

BOOL WaitOnMask(std::unique_lock<std::mutex>& lock, Port& p, PBYTE out, DWORD outSize, PDWORD returned) {
    // The output is checked before the wait, so events are not consumed and then lost for want of
    // room. With a mask of 0 no event could end the wait.
    if (out == nullptr || outSize < sizeof(DWORD) || p.mask == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint32_t generation = p.generation, changes = p.maskChanges;
    WaitFor(lock, p, INFINITE, [&] {
        return p.generation != generation || p.maskChanges != changes || (p.pending & p.mask) != 0;
    });
    if (p.generation != generation) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD events = 0;
    if (p.maskChanges == changes) {  // a new mask ends the wait with no events
        events = p.pending & p.mask;
        p.pending &= ~events;
    }
    return Out(out, outSize, returned, events);
}

BOOL ComIoControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    std::unique_lock<std::mutex> lock(Lock());
    Port* found = Opened(open);
    if (found == nullptr || Failing(*found, code)) return FALSE;
    Port& p = *found;
    Update(p);
    DWORD value = 0;
    switch (code) {
        case IOCTL_SERIAL_SET_BREAK_ON:
        case IOCTL_SERIAL_SET_BREAK_OFF:
        case IOCTL_SERIAL_SET_XOFF:
        case IOCTL_SERIAL_SET_XON:
            return TRUE;
        case IOCTL_SERIAL_SET_DTR: SetLines(p, p.lines | kLineDtr); return TRUE;
        case IOCTL_SERIAL_CLR_DTR: SetLines(p, p.lines & ~kLineDtr); return TRUE;
        case IOCTL_SERIAL_SET_RTS: SetLines(p, p.lines | kLineRts); Notify(); return TRUE;
        case IOCTL_SERIAL_CLR_RTS: SetLines(p, p.lines & ~kLineRts); return TRUE;
        case IOCTL_SERIAL_GET_WAIT_MASK: return Out(out, outSize, returned, p.mask);
        case IOCTL_SERIAL_SET_WAIT_MASK:
            if (!In(in, inSize, &value)) return FALSE;
            // Events gathered under the old mask are discarded, and the new maskChanges ends a
            // wait in progress even if the mask is the same.
            p.mask = value;
            p.pending = 0;
            p.maskChanges++;
            Notify();
            return TRUE;
        case IOCTL_SERIAL_WAIT_ON_MASK: return WaitOnMask(lock, p, out, outSize, returned);
        case IOCTL_SERIAL_GET_COMMSTATUS: {
            SERIAL_DEV_STATUS status{};
            status.Errors = p.errors;
            status.ComStat.fCtsHold = HostHeld(p) ? 1 : 0;
            status.ComStat.cbInQue = static_cast<DWORD>(p.toHost.arrived.size());
            status.ComStat.cbOutQue = static_cast<DWORD>(p.toFar.wire.size());
            if (!Out(out, outSize, returned, status)) return FALSE;
            // Reading the status clears the errors, but not if the caller's buffer was refused.
            p.errors = 0;
            return TRUE;
        }
        case IOCTL_SERIAL_GET_MODEMSTATUS: return Out(out, outSize, returned, p.farLines);
        case IOCTL_SERIAL_GET_PROPERTIES: return Out(out, outSize, returned, Properties(p));
        case IOCTL_SERIAL_SET_TIMEOUTS: return In(in, inSize, &p.timeouts);
        case IOCTL_SERIAL_GET_TIMEOUTS: return Out(out, outSize, returned, p.timeouts);
        case IOCTL_SERIAL_PURGE:
            if (!In(in, inSize, &value)) return FALSE;
            // The abort flags act like the clear flags. Octets still on the wire to the host are
            // kept and arrive later.
            if (value & (PURGE_RXABORT | PURGE_RXCLEAR)) p.toHost.arrived.clear();
            // Cleared this way the wire raises no EV_TXEMPTY, as Update then finds nothing that
            // was waiting to go.
            if (value & (PURGE_TXABORT | PURGE_TXCLEAR)) p.toFar.wire.clear();
            Notify();
            return TRUE;
        case IOCTL_SERIAL_SET_QUEUE_SIZE: {
            SERIAL_QUEUE_SIZES sizes{};
            if (!In(in, inSize, &sizes)) return FALSE;
            if (sizes.InSize == 0 || sizes.OutSize == 0 || sizes.InSize > kMaxQueue || sizes.OutSize > kMaxQueue) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            // The size does not go below what is already queued, so no received octet is lost:
            // with 300 octets waiting, a request for 100 gives 300.
            p.rxSize = std::max<DWORD>(sizes.InSize, static_cast<DWORD>(p.toHost.arrived.size()));
            p.txSize = sizes.OutSize;
            return TRUE;
        }
        case IOCTL_SERIAL_IMMEDIATE_CHAR: {
            uint8_t octet = 0;
            if (!In(in, inSize, &octet)) return FALSE;
            p.toFar.wire.push_back(p.dcb.BaudRate != p.farRate ? Garbled(octet) : octet);
            Notify();
            return TRUE;
        }
        case IOCTL_SERIAL_GET_DCB: return Out(out, outSize, returned, p.dcb);
        case IOCTL_SERIAL_SET_DCB: {
            DCB dcb{};
            if (!In(in, inSize, &dcb)) return FALSE;
            if (dcb.BaudRate == 0) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            const bool rateChanged = dcb.BaudRate != p.dcb.BaudRate;
            // Stored before SetLines and LogLines, because the log entry takes its rate from
            // p.dcb.
            p.dcb = dcb;
            p.sets++;
            const DWORD lines = LinesFor(dcb, p.lines);
            if (lines != p.lines) SetLines(p, lines);
            else if (rateChanged) LogLines(p);
            Notify();
            return TRUE;
        }
        case IOCTL_SERIAL_ENABLE_IR:
        case IOCTL_SERIAL_DISABLE_IR:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
}

void RegisterModule() {
    modules::Register(u"Serial.dll", {{"COM_Init", modules::Proc(ComInit)},
                                      {"COM_Deinit", modules::Proc(ComDeinit)},
                                      {"COM_Open", modules::Proc(ComOpen)},
                                      {"COM_Close", modules::Proc(ComClose)},
                                      {"COM_Read", modules::Proc(ComRead)},
                                      {"COM_Write", modules::Proc(ComWrite)},
                                      {"COM_IOControl", modules::Proc(ComIoControl)}});
}

template <typename T, typename F>
T WithPort(int index, T none, F f) {
    // f runs under the kernel lock and must not wait or call another function here that takes it.
    // Update has run by then, so time already passed is settled under the old rates and lines
    // before f changes them. Without a port the result is none.
    std::lock_guard<std::mutex> hold(Lock());
    Port* p = Find(index);
    if (p == nullptr) return none;
    Update(*p);
    return f(*p);
}

}  // namespace

bool Attach(int index) {
    // One digit fits the single character in "COMn:" and the four index bits of an open context.
    if (index < 1 || index > 9) return false;
    auto port = std::make_unique<Port>();
    port->dcb = DefaultDcb();
    port->timeouts = DefaultTimeouts();
    port->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port->master < 0) return false;
    if (::grantpt(port->master) != 0 || ::unlockpt(port->master) != 0) {
        ::close(port->master);
        return false;
    }
    port->slave = ::open(::ptsname(port->master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port->slave < 0) {
        ::close(port->master);
        return false;
    }
    termios raw{};
    ::tcgetattr(port->slave, &raw);
    ::cfmakeraw(&raw);  // the bytes as written, no line discipline
    ::tcsetattr(port->slave, TCSANOW, &raw);
    {
        std::lock_guard<std::mutex> hold(Lock());
        // The port has to be in the map, and the module registered, before ActivateDeviceEx: it
        // loads the driver, and ComInit fails if Find sees no port.
        Ports()[index] = std::move(port);
    }
    RegisterModule();
    const std::u16string path = u"Drivers\\BuiltIn\\Serial" + std::u16string(1, static_cast<char16_t>(u'0' + index));
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const DWORD dwordIndex = static_cast<DWORD>(index);
    RegSetValueExW(key, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"Serial.dll"), sizeof(u"Serial.dll"));
    RegSetValueExW(key, u"Prefix", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"COM"), sizeof(u"COM"));
    RegSetValueExW(key, u"Index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwordIndex), 4);
    RegCloseKey(key);
    return ActivateDeviceEx(path.c_str(), nullptr, 0, nullptr) != nullptr;
}

std::string Read(int index, size_t size, uint32_t realTimeoutMs) {
    int fd;
    {
        std::lock_guard<std::mutex> hold(Lock());
        Port* p = Find(index);
        if (p == nullptr) return {};
        // Only the descriptor is taken under the lock; the poll below runs in real time and must
        // not hold up the platform.
        fd = p->master;
    }
    std::string out;
    while (out.size() < size) {
        pollfd poller{fd, POLLIN, 0};
        // The timeout starts again for each piece, so it bounds the silence between pieces, not
        // the whole read.
        if (::poll(&poller, 1, static_cast<int>(realTimeoutMs)) <= 0) break;
        char buffer[256];
        ssize_t n = ::read(fd, buffer, size - out.size() < sizeof(buffer) ? size - out.size() : sizeof(buffer));
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

DCB LastDcb(int index) { return WithPort(index, DCB{}, [](Port& p) { return p.dcb; }); }
int DcbSets(int index) { return WithPort(index, 0, [](Port& p) { return p.sets; }); }

bool AttachFarEnd(int index) {
    return WithPort(index, false, [](Port& p) {
        p.farEnd = true;
        return true;
    });
}

size_t FarRead(int index, void* buffer, size_t size, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(Lock());
    Port* p = Find(index);
    if (p == nullptr || buffer == nullptr) return 0;
    WaitFor(lock, *p, timeoutMs, [&] { return !p->toFar.arrived.empty(); });
    auto* out = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (got < size && !p->toFar.arrived.empty()) {
        out[got++] = p->toFar.arrived.front();
        p->toFar.arrived.pop_front();
    }
    return got;
}

void FarWrite(int index, const void* data, size_t size) {
    WithPort(index, 0, [&](Port& p) {
        const auto* in = static_cast<const uint8_t*>(data);
        const bool garble = p.dcb.BaudRate != p.farRate;
        // No queue limit applies here: what does not fit the host's receive queue stays on the
        // wire.
        for (size_t i = 0; i < size; i++) p.toHost.wire.push_back(garble ? Garbled(in[i]) : in[i]);
        // The frame error is noted at once, though the octets take their time on the wire.
        if (garble && size > 0) p.errors |= CE_FRAME;
        Notify();
        return 0;
    });
}

void FarPurge(int index) {
    WithPort(index, 0, [](Port& p) {
        // Drops what is still on its way; octets in the receive queue stay readable.
        p.toHost.wire.clear();
        Notify();
        return 0;
    });
}

bool FarWait(int index, uint32_t seen, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(Lock());
    Port* p = Find(index);
    if (p == nullptr) return false;
    // seen is an earlier HostChanges value. If a change came between that call and this one, the
    // counts differ already and the wait ends at once, so no change is missed.
    return WaitFor(lock, *p, timeoutMs, [&] { return !p->toFar.arrived.empty() || p->lineChanges != seen; });
}

uint32_t HostChanges(int index) { return WithPort(index, 0u, [](Port& p) { return p.lineChanges; }); }

void PokeFar(int index) {
    WithPort(index, 0, [](Port& p) {
        // Counts as a change for FarWait without adding to the line log.
        p.lineChanges++;
        Notify();
        return 0;
    });
}

void SetFarRate(int index, DWORD baud) {
    WithPort(index, 0, [&](Port& p) {
        // Sets both the pace of octets to the host and whether later writes in either direction
        // are garbled; those on the wire stay as they are.
        p.farRate = baud;
        return 0;
    });
}

void SetFarLines(int index, DWORD modemStatus) {
    WithPort(index, 0, [&](Port& p) {
        // The XOR leaves the bits that differ, so a line raises its event on going on and on going
        // off: from CTS and DSR to DSR alone, only EV_CTS is signalled.
        const DWORD changed = p.farLines ^ modemStatus;
        p.farLines = modemStatus;
        DWORD events = 0;
        if (changed & MS_CTS_ON) events |= EV_CTS;
        if (changed & MS_DSR_ON) events |= EV_DSR;
        if (changed & MS_RING_ON) events |= EV_RING;
        if (changed & MS_RLSD_ON) events |= EV_RLSD;
        Signal(p, events);
        Notify();
        return 0;
    });
}

DWORD FarLines(int index) { return WithPort(index, 0u, [](Port& p) { return p.farLines; }); }

void SetPaced(int index, bool paced) {
    WithPort(index, 0, [&](Port& p) {
        // Unpaced, OctetNs is 0 and the next Update moves everything that is not held.
        p.paced = paced;
        Notify();
        return 0;
    });
}

size_t HostUnread(int index) {
    return WithPort(index, size_t{0}, [](Port& p) { return p.toHost.arrived.size() + p.toHost.wire.size(); });
}

DWORD HostLines(int index) { return WithPort(index, 0u, [](Port& p) { return p.lines; }); }
DWORD HostRate(int index) { return WithPort(index, 0u, [](Port& p) { return p.dcb.BaudRate; }); }
bool HostOpen(int index) { return WithPort(index, false, [](Port& p) { return p.open; }); }
std::vector<LineChange> HostLineLog(int index) {
    return WithPort(index, std::vector<LineChange>{}, [](Port& p) { return p.log; });
}

void SetWriteLimit(int index, uint32_t limit) {
    // The comma makes the lambda return 0 after the assignment, matching the int that WithPort was
    // given.
    WithPort(index, 0, [&](Port& p) { return p.writeLimit = limit, 0; });
}
void StallWrites(int index, uint32_t count) {
    WithPort(index, 0, [&](Port& p) { return p.stalledWrites = count, 0; });
}
void FailCall(int index, DWORD code, uint32_t times) {
    // Replaces any count left from before; 0 ends the failures for that code.
    WithPort(index, 0, [&](Port& p) { return p.failing[code] = times, 0; });
}
void FailOpens(int index, uint32_t times) {
    WithPort(index, 0, [&](Port& p) { return p.failingOpens = times, 0; });
}

void Reset() {
    std::lock_guard<std::mutex> hold(Lock());
    // Port does not close its descriptors itself, so they are closed before the map is emptied.
    for (auto& [index, port] : Ports()) {
        ::close(port->slave);
        ::close(port->master);
    }
    Ports().clear();
}

}  // namespace platform::serial
