/*
 * Joins the multiplexer engine to the module peer in a single thread, with a simulated port
 * between them. The callbacks given to the engine only record in the Link what it asks for: frames
 * go to toPeer, and counters, signals and delivered data to their logs. Pump then carries the
 * traffic, working off engine events, handing toPeer to the peer, granting transmit room and
 * feeding the peer's answers back until a whole round changes nothing. Audit checks the engine's
 * buffer bookkeeping from outside, at a moment when the engine is at rest.
 */
#include "mux_link.h"

#include <cstdio>

namespace mux_test {
namespace {

// Serves both the port's user pointer and a channel's owner pointer, since Create and Open each
// pass the Link itself.
Link* Of(void* user) { return static_cast<Link*>(user); }

// The device's heap: the platform's, so that its fault switch and the
// leftovers snapshot see the engine's blocks.
void* Allocate(void* user, DWORD size) {
    void* p = LocalAlloc(LMEM_FIXED, size);
    // A failed allocation is not counted, so outstanding returns to 0 once each block handed out
    // has been released.
    if (p != nullptr) ++Of(user)->outstanding;
    return p;
}
void Release(void* user, void* p) {
    --Of(user)->outstanding;
    LocalFree(p);
}
void StartResult(MuxEngineContext*, void* user, DWORD) { ++Of(user)->startResults; }
void SignalWork(MuxEngineContext*, void* user) { ++Of(user)->workSignals; }
void CloseDownDone(MuxEngineContext*, void* user) { ++Of(user)->closeDowns; }
// The engine's clock stands still. Its timers move only when Link::Tick calls MuxEngineTick.
DWORD TickMs(MuxEngineContext*, void*) { return 0; }
void Lock(MuxEngineContext*, void* user) { ++Of(user)->lockDepth; }
void Unlock(MuxEngineContext*, void* user) { --Of(user)->lockDepth; }
// A short write accepts half of the frame: of 9 octets 4 are logged, queued and reported, and the
// engine has to deal with the other 5. Each call makes its own entry in writes, which keeps frame
// boundaries visible to FramesOf.
DWORD Send(MuxEngineContext*, void* user, const BYTE* data, DWORD length) {
    Link* l = Of(user);
    DWORD n = length;
    if (l->shortWrites > 0) {
        --l->shortWrites;
        n = length / 2;
    }
    l->writes.emplace_back(data, data + n);
    l->toPeer.insert(l->toPeer.end(), data, data + n);
    l->queued += n;
    return n;
}
// Only notes the request. Pump answers it later through MuxTxRoom, outside this call from the
// engine.
void RequestRoom(MuxEngineContext*, void* user, DWORD threshold) {
    Link* l = Of(user);
    l->roomRequested = true;
    l->roomThreshold = threshold;
    ++l->roomRequests;
}
DWORD FreeBytes(MuxEngineContext*, void* user) {
    Link* l = Of(user);
    // Send does not check capacity, so queued can exceed it, and an unsigned difference would then
    // wrap to a huge amount of room.
    return l->queued >= l->capacity ? 0 : l->capacity - l->queued;
}
void QueueSizes(MuxEngineContext*, void* user, DWORD rx, DWORD tx) { Of(user)->queueSizes.emplace_back(rx, tx); }

void Opened(MuxEngineContext*, void* owner, BYTE dlci, DWORD) { ++Of(owner)->ch[dlci].opened; }
void Closed(MuxEngineContext*, void* owner, BYTE dlci, DWORD) { ++Of(owner)->ch[dlci].closed; }
void TxRoom(MuxEngineContext*, void* owner, BYTE dlci) { ++Of(owner)->ch[dlci].txRoom; }
DWORD RxData(MuxEngineContext*, void* owner, BYTE dlci, const BYTE* data, DWORD length) {
    ChannelLog& c = Of(owner)->ch[dlci];
    // With takeLimit 3, a delivery of 5 octets leaves the first 3 in the log and returns 3. A
    // limit of 0 refuses the data altogether.
    const DWORD n = length < c.takeLimit ? length : c.takeLimit;
    c.delivered.insert(c.delivered.end(), data, data + n);
    return n;
}
void Signals(MuxEngineContext*, void* owner, BYTE dlci, DWORD signals) { Of(owner)->ch[dlci].signals.push_back(signals); }
void ResetClosed(MuxEngineContext*, void* owner, BYTE dlci) { ++Of(owner)->ch[dlci].resetClosed; }

}  // namespace

MuxPortCallbacks Link::Port() {
    return {Allocate, Release, StartResult, SignalWork, CloseDownDone, TickMs,
            Lock,     Unlock,  Send,        RequestRoom, FreeBytes,    QueueSizes};
}

MuxChannelCallbacks Link::Channel() { return {Opened, Closed, TxRoom, RxData, Signals, ResetClosed}; }

// OctetPerCall makes the engine keep its parsing state across calls, at each possible split of a
// frame, where Whole hands over everything at once.
void Link::FeedEngine(const Bytes& octets) {
    if (octets.empty()) return;
    if (feed == Feed::Whole) {
        MuxFeedReceived(engine, octets.data(), static_cast<DWORD>(octets.size()));
        return;
    }
    for (BYTE o : octets) MuxFeedReceived(engine, &o, 1);
}

// One round can set off the next, as an answer from the peer creates an engine event, so rounds
// repeat until one makes no progress. Two sides that keep answering each other would never get
// there, and the guard turns that into an abort after 200000 rounds.
void Link::Pump() {
    for (int guard = 0; guard < 200000; ++guard) {
        bool progress = false;
        if (engine->readEvent != nullptr) {
            MuxEngineWork(engine);
            progress = true;
        }
        if (!toPeer.empty()) {
            Bytes out;
            out.swap(toPeer);
            // With chunk 4, ten octets reach the peer as 4, 4 and 2, so frames may arrive in
            // pieces.
            const size_t step = chunk == 0 ? out.size() : chunk;
            for (size_t at = 0; at < out.size(); at += step) {
                peer.Receive(out.data() + at, std::min(step, out.size() - at));
            }
            queued = 0;
            progress = true;
        }
        // Room is granted once the queue is down to the threshold and something is really free, so
        // a test can stall the engine with capacity 0. The flag is cleared before the call because
        // the engine may ask for room again from inside it.
        if (roomRequested && queued <= roomThreshold && capacity > queued) {
            roomRequested = false;
            MuxTxRoom(engine, 0);
            progress = true;
        }
        if (peer.HasOutput()) {
            FeedEngine(peer.TakeOutput());
            progress = true;
        }
        if (!progress) return;
    }
    std::fprintf(stderr, "link did not settle\n");
    std::abort();
}

std::vector<std::string> Link::Lines() const {
    std::vector<std::string> out;
    for (const std::u16string& l : platform::debug_output::Lines()) {
        out.emplace_back(l.begin(), l.end());
    }
    return out;
}

int Link::CountLines(const std::string& text) const {
    int n = 0;
    for (const std::string& l : Lines()) {
        if (l.find(text) != std::string::npos) ++n;
    }
    return n;
}

std::string Hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        if (i != 0) s += ' ';
        s += buf;
    }
    return s;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace mux_test

namespace mux_test {

// Counts how often each message buffer turns up on the free list, the transmit list and in the
// queued events, and wants exactly one for each. The first violation found is returned as text.
std::string Audit(const MuxEngineContext* e) {
    int seen[MUX_MESSAGE_BUFFERS] = {};
    bool foreign = false;
    auto note = [&](const MuxMessageBuffer* b) {
        if (b < e->messages || b >= e->messages + MUX_MESSAGE_BUFFERS) {
            foreign = true;
        } else {
            ++seen[b - e->messages];
        }
    };
    int freeCount = 0, txCount = 0;
    // The limit ends the walk after 32 nodes, more than the 30 buffers there are, so a list linked
    // into a circle shows up as a wrong count and not as an endless loop.
    for (const MuxMessageBuffer* b = e->freeList.head; b != nullptr && freeCount <= 31; b = b->next, ++freeCount) note(b);
    for (const MuxMessageBuffer* b = e->txList.head; b != nullptr && txCount <= 31; b = b->next, ++txCount) note(b);
    if (freeCount != e->freeList.count) return "free list count";
    if (txCount != e->txList.count) return "transmit list count";
    if (e->readEvent != nullptr) {
        const MuxEvent* ev = e->readEvent;
        // A null readEvent stands for an empty queue, so equal read and write positions mean a
        // full ring. The test therefore comes after the first step, or a full queue would be
        // skipped.
        do {
            if (ev->message != nullptr) note(ev->message);
            ++ev;
            if (ev == e->events + MUX_EVENT_SLOTS) ev = e->events;
        } while (ev != e->writeEvent);
    }
    if (foreign) return "foreign buffer";
    for (int n : seen) {
        if (n == 0) return "a buffer lost";
        if (n != 1) return "buffer held twice";
    }
    for (DWORD d = 1; d < e->channelCount; ++d) {
        const MuxChannelBlock& c = e->channels[d];
        // A receive ring may be filled to its size, but a transmit ring has to stay at least one
        // octet below. Neither may outgrow its slot.
        if (c.rxFill > c.rxSize || c.txFill >= c.txSize || c.rxSize > MUX_RING_SLOT || c.txSize > MUX_RING_SLOT)
            return "ring fill of DLCI " + std::to_string(d);
        if (c.n1 > MUX_MAX_DATA) return "N1";
    }
    return "";
}

std::vector<Bytes> FramesOf(const std::vector<Bytes>& writes, int dlci) {
    std::vector<Bytes> out;
    for (const Bytes& w : writes) {
        // The DLCI is the address octet without its two lowest bits, so 0x07 and 0x05 both belong
        // to DLCI 1. The control octet is not looked at, and writes too short to have an address
        // are passed over.
        if (w.size() >= 2 && w[0] == 0xF9 && (w[1] >> 2) == dlci) out.push_back(w);
    }
    return out;
}

}  // namespace mux_test
