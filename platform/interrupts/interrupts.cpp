// The interrupt controller: system interrupt numbers, the events bound to
// them, masking until InterruptDone, and the sources that fire them (model
// lines, edges, GPIO pins).
#include "platform/interrupts.h"

#include <cstring>
#include <map>
#include <mutex>

#include <sysintr.h>

#include "platform/board_models.h"
#include "platform/capture_models.h"
#include "platform/faults.h"
#include "platform/kernel_ioctl.h"

namespace platform::interrupts {
namespace {

// Keeps one Source per system interrupt number in a shared Controller and decides when its bound
// event is signalled. A request through the HAL IOCTL gives a pin, DMA channel or request number
// its system interrupt, and InterruptInitialize binds an event to it. Model hooks, SetLine and
// RaiseEdge then record a level or an edge, and Fire turns that into at most one signal until
// InterruptDone unmasks the source. The Controller's state is read and changed under its mutex,
// while SetEvent is called after the mutex is released.
struct Source {
    HANDLE event = nullptr;
    bool enabled = false;
    // Set by Fire as it hands out the event; cleared by InterruptDone, by a new binding and by
    // InterruptDisable.
    bool masked = false;
    bool line = false;     // level input asserted
    bool pending = false;  // an edge came while masked or unbound
    // Counts what Fire hands out. SetInterruptEvent signals the event without adding to it.
    uint32_t signals = 0;
    uint32_t dones = 0;
};

// The mutex is not recursive: code that already holds it must use the maps directly, not the
// public query functions.
struct Controller {
    std::mutex mu;
    std::map<DWORD, Source> sources;
    std::map<int, DWORD> pins;     // GPIO pin -> system interrupt
    std::map<int, PinEdge> edges;  // pins with another edge than falling
    std::map<DWORD, DWORD> irqs;   // request number -> system interrupt
    std::map<int, DWORD> dmas;     // DMA channel -> system interrupt
    // Raw request words in order of arrival, repeats included.
    std::vector<DWORD> requests;
    DWORD next = kFirstRequested;
};

Controller& Ctl() {
    static Controller* c = new Controller;  // reached from model threads at exit
    return *c;
}

// Holds mu: the event to signal when the source fires now, else nullptr.
HANDLE Fire(Source& s) {
    // Pending is one flag, so edges that come while masked merge. Three edges with no
    // InterruptDone between them give one signal at once and a single further one after the next
    // InterruptDone. An asserted line is not consumed here, so it fires again after each
    // InterruptDone until it is lowered.
    if (!s.enabled || s.masked || !(s.line || s.pending) || s.event == nullptr) return nullptr;
    s.masked = true;
    s.pending = false;
    s.signals++;
    return s.event;
}

// Numbers below kFirstRequested are accepted without a request; from there up, the number needs an
// entry in sources.
bool Known(Controller& c, DWORD sysIntr) {
    return sysIntr < kFirstRequested || c.sources.count(sysIntr) != 0;
}

// Call with mu held. The bare subscript creates the entry by which Known recognises the number.
DWORD Allocate(Controller& c) {
    DWORD n = c.next++;
    c.sources[n];
    return n;
}

// Asking again for the same pin, channel or request number returns the system interrupt it already
// has, so repeated requests use up no numbers.
BOOL ServeRequest(LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
    if (in == nullptr || inSize < sizeof(DWORD) || out == nullptr || outSize < sizeof(DWORD)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD source;
    std::memcpy(&source, in, sizeof source);
    DWORD sysIntr;
    {
        Controller& c = Ctl();
        std::lock_guard lock(c.mu);
        c.requests.push_back(source);
        if ((source & 0xFF000000u) == SYSINTR_REQUEST_DMA) {
            // The low five bits are the channel: 0x25 in the low byte selects channel 5.
            int channel = int(source & 0x1F);
            auto it = c.dmas.find(channel);
            sysIntr = it != c.dmas.end() ? it->second : (c.dmas[channel] = Allocate(c));
        } else if ((source & SYSINTR_REQUEST_GPIO) || source > 127) {
            // A plain number above 127 is also taken as a pin by its low seven bits, so 130
            // without flags means pin 2.
            int pin = int(source & 0x7F);
            auto it = c.pins.find(pin);
            sysIntr = it != c.pins.end() ? it->second : (c.pins[pin] = Allocate(c));
            // Only a rising request writes an edge here; other requests leave in force what an
            // earlier request or SetPinEdge stored.
            if ((source & SYSINTR_REQUEST_EDGE_MASK) == SYSINTR_REQUEST_RISING) c.edges[pin] = PinEdge::Rising;
        } else {
            auto it = c.irqs.find(source);
            sysIntr = it != c.irqs.end() ? it->second : (c.irqs[source] = Allocate(c));
        }
    }
    std::memcpy(out, &sysIntr, sizeof sysIntr);
    if (returned != nullptr) *returned = sizeof sysIntr;
    return TRUE;
}

// Runs with the GPIO model's lock held.
void OnPinLevel(int pin, bool level) {
    // The order of locks is model first, then mu, so no code may call into the GPIO model while it
    // holds mu.
    Controller& c = Ctl();
    HANDLE signal = nullptr;
    {
        std::lock_guard lock(c.mu);
        auto it = c.pins.find(pin);
        if (it == c.pins.end()) return;
        auto e = c.edges.find(pin);
        PinEdge edge = e == c.edges.end() ? PinEdge::Falling : e->second;
        // The previous level is not kept, so each call counts as a transition to the given level:
        // low fires a falling pin, high a rising one.
        bool fires = edge == PinEdge::Both || (edge == PinEdge::Falling ? !level : level);
        if (!fires) return;
        Source& s = c.sources[it->second];
        s.pending = true;
        signal = Fire(s);
    }
    if (signal != nullptr) SetEvent(signal);
}

// Runs with the DMA model's lock held: a descriptor of the channel ended.
// True when the channel's previous interrupt is still unacknowledged.
bool OnDmaEnd(int channel) {
    Controller& c = Ctl();
    HANDLE signal = nullptr;
    bool unacknowledged = false;
    {
        std::lock_guard lock(c.mu);
        auto it = c.dmas.find(channel);
        if (it == c.dmas.end()) return false;
        Source& s = c.sources[it->second];
        // Read before this end is recorded, otherwise the first end would already report itself.
        // Two ends with no InterruptDone between them return false, then true.
        unacknowledged = s.masked || s.pending;
        s.pending = true;
        signal = Fire(s);
    }
    if (signal != nullptr) SetEvent(signal);
    return unacknowledged;
}

// Called before mu is taken, so the models and the kernel table are not entered with mu held.
void Install() {
    static std::once_flag once;
    std::call_once(once, [] {
        kernel::RegisterIoControl(IOCTL_HAL_REQUEST_SYSINTR, ServeRequest);
        hw::Gpio().SetLevelHook(OnPinLevel);
        hw::Dma().SetInterruptHook(OnDmaEnd);
    });
}

// Applies a change and then lets Fire judge the new state. The subscript creates a missing entry,
// so a line or edge can come before any binding and waits there for InterruptInitialize.
template <typename F>
void Change(DWORD sysIntr, F f) {
    Install();
    Controller& c = Ctl();
    HANDLE signal = nullptr;
    {
        std::lock_guard lock(c.mu);
        Source& s = c.sources[sysIntr];
        f(s);
        signal = Fire(s);
    }
    if (signal != nullptr) SetEvent(signal);
}

// The result is built as a T by value under the lock, so callers get a copy and no reference into
// the maps.
template <typename T, typename F>
T Query(F f) {
    Install();
    Controller& c = Ctl();
    std::lock_guard lock(c.mu);
    return f(c);
}

}  // namespace

void SetLine(DWORD sysIntr, bool asserted) {
    Change(sysIntr, [&](Source& s) { s.line = asserted; });
}

void RaiseEdge(DWORD sysIntr) {
    Change(sysIntr, [](Source& s) { s.pending = true; });
}

// Works before the pin is requested, as edges are stored apart from pins; the setting lasts until
// it is overwritten or Reset.
void SetPinEdge(int pin, PinEdge edge) {
    Query<int>([&](Controller& c) { return int(c.edges[pin] = edge); });
}

// Gives 0 while the pin has no system interrupt; the DMA and request number lookups do the same.
DWORD PinSysIntr(int pin) {
    return Query<DWORD>([&](Controller& c) {
        auto it = c.pins.find(pin);
        return it == c.pins.end() ? DWORD{0} : it->second;
    });
}

DWORD DmaSysIntr(int channel) {
    return Query<DWORD>([&](Controller& c) {
        auto it = c.dmas.find(channel);
        return it == c.dmas.end() ? DWORD{0} : it->second;
    });
}

DWORD IrqSysIntr(DWORD irq) {
    return Query<DWORD>([&](Controller& c) {
        auto it = c.irqs.find(irq);
        return it == c.irqs.end() ? DWORD{0} : it->second;
    });
}

std::vector<DWORD> Requests() {
    return Query<std::vector<DWORD>>([](Controller& c) { return c.requests; });
}

bool Bound(DWORD sysIntr) {
    return Query<bool>([&](Controller& c) {
        auto it = c.sources.find(sysIntr);
        return it != c.sources.end() && it->second.enabled;
    });
}

bool Masked(DWORD sysIntr) {
    return Query<bool>([&](Controller& c) {
        auto it = c.sources.find(sysIntr);
        return it != c.sources.end() && it->second.masked;
    });
}

uint32_t Signals(DWORD sysIntr) {
    return Query<uint32_t>([&](Controller& c) {
        auto it = c.sources.find(sysIntr);
        return it == c.sources.end() ? 0u : it->second.signals;
    });
}

uint32_t DoneCalls(DWORD sysIntr) {
    return Query<uint32_t>([&](Controller& c) {
        auto it = c.sources.find(sysIntr);
        return it == c.sources.end() ? 0u : it->second.dones;
    });
}

// Entries also exist for numbers merely requested or raised, so only the enabled ones count.
size_t BoundCount() {
    return Query<size_t>([](Controller& c) {
        size_t n = 0;
        for (auto& [number, s] : c.sources) n += s.enabled ? 1 : 0;
        return n;
    });
}

// The hooks stay installed, since Install runs its body once per process. Numbering restarts, so
// numbers handed out earlier may be given out again.
void Reset() {
    Install();
    Controller& c = Ctl();
    std::lock_guard lock(c.mu);
    c.sources.clear();
    c.pins.clear();
    c.edges.clear();
    c.irqs.clear();
    c.dmas.clear();
    c.requests.clear();
    c.next = kFirstRequested;
}

}  // namespace platform::interrupts

using platform::interrupts::Ctl;
using platform::interrupts::Source;

BOOL InterruptInitialize(DWORD sysIntr, HANDLE event, LPVOID, DWORD) {
    platform::interrupts::Install();
    if (platform::faults::ShouldFail(platform::faults::Point::InterruptInitialize)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    auto& c = Ctl();
    HANDLE signal = nullptr;
    {
        std::lock_guard lock(c.mu);
        // Known must be tested before the subscript, which would create the entry and so make an
        // unknown number known. A number that is already bound is refused until InterruptDisable.
        if (event == nullptr || !platform::interrupts::Known(c, sysIntr) || c.sources[sysIntr].enabled) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        Source& s = c.sources[sysIntr];
        s.event = event;
        s.enabled = true;
        s.masked = false;
        // An edge or line that came before the binding is delivered now, so the event can be
        // signalled before the caller sees TRUE.
        signal = platform::interrupts::Fire(s);
    }
    if (signal != nullptr) SetEvent(signal);
    return TRUE;
}

void InterruptDone(DWORD sysIntr) {
    platform::interrupts::Install();
    // An injected failure leaves the source masked, so later edges only stay pending.
    if (platform::faults::ShouldFail(platform::faults::Point::InterruptDone)) return;
    auto& c = Ctl();
    HANDLE signal = nullptr;
    {
        std::lock_guard lock(c.mu);
        auto it = c.sources.find(sysIntr);
        if (it == c.sources.end() || !it->second.enabled) return;
        it->second.masked = false;
        it->second.dones++;
        signal = platform::interrupts::Fire(it->second);
    }
    if (signal != nullptr) SetEvent(signal);
}

// The line, the pending edge and the counters survive, so binding again can signal at once. The
// number stays known and needs no new request.
void InterruptDisable(DWORD sysIntr) {
    platform::interrupts::Install();
    if (platform::faults::ShouldFail(platform::faults::Point::InterruptDisable)) return;
    auto& c = Ctl();
    std::lock_guard lock(c.mu);
    auto it = c.sources.find(sysIntr);
    if (it == c.sources.end()) return;
    it->second.enabled = false;
    it->second.masked = false;
    it->second.event = nullptr;
}

// Signals the bound event directly, even while the source is masked, and leaves its mask and
// pending state alone.
BOOL SetInterruptEvent(DWORD sysIntr) {
    platform::interrupts::Install();
    if (platform::faults::ShouldFail(platform::faults::Point::SetInterruptEvent)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    HANDLE event = nullptr;
    {
        auto& c = Ctl();
        std::lock_guard lock(c.mu);
        auto it = c.sources.find(sysIntr);
        if (it != c.sources.end() && it->second.enabled) event = it->second.event;
    }
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SetEvent(event);
}
