// The engine and the module peer joined in one thread: the port's writes go
// to the peer, the peer's octets are fed back, events are worked off and the
// test ticks both sides.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "mux_engine.h"
#include "peer/module_peer.h"
#include "platform/debug_output.h"

namespace mux_test {

using module_peer::Bytes;

enum class Feed { Whole, OctetPerCall };

struct ChannelLog {
    int opened = 0, closed = 0, resetClosed = 0, txRoom = 0;
    std::vector<DWORD> signals;
    Bytes delivered;
    DWORD takeLimit = 0xFFFFFFFF;  // octets the owner takes per call
};

class Link {
public:
    explicit Link(module_peer::Knobs knobs = {}) : peer(knobs) { platform::debug_output::Reset(); }
    ~Link() {
        if (engine != nullptr) MuxEngineDestroy(engine);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    static MuxPortCallbacks Port();
    static MuxChannelCallbacks Channel();

    DWORD Create(DWORD requested, DWORD channels = 8, DWORD window = 2) {
        const MuxPortCallbacks port = Port();
        return MuxEngineCreate(this, &port, channels, requested, window, &engine);
    }
    // Created, started, the control channel up and the versions exchanged.
    void Start(DWORD requested, DWORD channels = 8, DWORD window = 2) {
        Create(requested, channels, window);
        MuxEngineStart(engine);
        Pump();
    }
    DWORD Open(DWORD dlci) {
        const MuxChannelCallbacks cb = Channel();
        const DWORD code = MuxChannelOpen(engine, this, dlci, &cb);
        Pump();
        return code;
    }
    DWORD Write(DWORD dlci, const Bytes& data) {
        const DWORD n = MuxChannelWrite(engine, dlci, data.data(), static_cast<DWORD>(data.size()));
        Pump();
        return n;
    }
    void Pump();
    void Tick() {
        MuxEngineTick(engine);
        peer.Tick();
        Pump();
    }
    void FeedEngine(const Bytes& octets);
    // The frames the engine wrote since the last call, each as written.
    std::vector<Bytes> TakeWrites() {
        std::vector<Bytes> w;
        w.swap(writes);
        return w;
    }
    std::vector<std::string> Lines() const;
    int CountLines(const std::string& text) const;

    module_peer::ModulePeer peer;
    MuxEngineContext* engine = nullptr;
    Feed feed = Feed::Whole;
    // The port: its output queue drains into the peer at each pump.
    DWORD capacity = 65536;
    DWORD queued = 0;
    size_t chunk = 0;  // the device hands the peer this many octets at a time (0: all)
    bool roomRequested = false;
    DWORD roomThreshold = 0;
    int roomRequests = 0;
    int shortWrites = 0;  // the next sends take only half of the frame
    Bytes toPeer;
    std::vector<Bytes> writes;
    std::map<int, ChannelLog> ch;
    int startResults = 0, closeDowns = 0, workSignals = 0;
    std::vector<std::pair<DWORD, DWORD>> queueSizes;
    int lockDepth = 0;
    int outstanding = 0;  // blocks allocated and not released
};

std::string Hex(const Bytes& b);
Bytes Text(const std::string& s);

}  // namespace mux_test

namespace mux_test {
// Each of the 30 message buffers on exactly one of the free list, the
// transmit list or a queued event, fills within ring sizes: "" when so.
std::string Audit(const MuxEngineContext* e);
// The engine's frames of one DLCI and control octet among `writes`.
std::vector<Bytes> FramesOf(const std::vector<Bytes>& writes, int dlci);
}  // namespace mux_test
