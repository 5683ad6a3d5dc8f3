/*
 * Builds damaged input for the mux engine's receive side and runs it there, looking for broken
 * engine state. A burst is recorded from the peer once per version, edited at random from a seed
 * and given a head octet. The runner reads the version, the piece size and the owner's behaviour
 * back from that octet. Between pieces the engine works off its events while its writes are thrown
 * away, and the first problem text ends the run.
 */
#include "deframer_harness.h"

#include <random>

#include "mux_link.h"

namespace mux_test {
namespace {

void Session(Link& l, int version) {
    l.Start(static_cast<DWORD>(version), 8, 3);
    l.Open(1);
    l.Open(2);
}

// Work and room, with the module silent: the engine's writes go nowhere.
void Settle(Link& l) {
    // The bound ends the loop even if bad input keeps the engine reporting more work.
    for (int guard = 0; guard < 10000 && MuxEngineWork(l.engine) != 0; ++guard) {
    }
    if (l.engine->readEvent != nullptr) MuxEngineWork(l.engine);
    l.toPeer.clear();
    l.queued = 0;
    if (l.roomRequested) {
        // Cleared before the engine hears of room, because the work that follows may ask again.
        l.roomRequested = false;
        MuxTxRoom(l.engine, 0);
        MuxEngineWork(l.engine);
    }
    l.toPeer.clear();
    l.queued = 0;
}

}  // namespace

module_peer::Bytes RecordedBurst(int version) {
    Link l;
    Session(l, version);
    l.peer.Write(1, Bytes(300, 0x31));
    l.peer.Write(2, Bytes(120, 0x32));
    l.peer.SendMsc(1, 0x8D);
    l.peer.SendTestCommand(Text("echo"));
    l.peer.SendPsc(-1);
    l.peer.OpenChannel(3);
    l.peer.CloseChannel(2);
    Bytes burst = l.peer.TakeOutput();
    l.Write(1, Bytes(500, 0x41));  // the module's acknowledgements in version 4
    l.Pump();
    const Bytes more = l.peer.TakeOutput();
    burst.insert(burst.end(), more.begin(), more.end());
    for (const Bytes& r : l.peer.pcapRecords) {
        if (r[1] == 0x01) burst.insert(burst.end(), r.begin() + 2, r.end());
    }
    return burst;
}

std::string RunDeframer(const uint8_t* input, size_t size) {
    if (size == 0) return "";
    const int version = (input[0] & 1) != 0 ? 4 : 3;
    // A piece is 1 to 97 octets. A head of 0x85 means version 4, pieces of 1 + 66 % 97 = 67 octets
    // and an owner that takes nothing.
    const size_t piece = 1 + (input[0] >> 1) % 97;
    Link l;
    Session(l, version);
    l.ch[2].takeLimit = (input[0] & 0x80) != 0 ? 0 : 0xFFFFFFFF;  // an owner that stops taking
    std::string problem = Audit(l.engine);
    size_t at = 1, n = 0;
    while (at < size && problem.empty()) {
        const size_t take = std::min(piece, size - at);
        MuxFeedReceived(l.engine, input + at, static_cast<DWORD>(take));
        at += take;
        Settle(l);
        if (++n % 5 == 0) {
            MuxEngineTick(l.engine);
            Settle(l);
        }
        problem = Audit(l.engine);
        if (l.lockDepth != 0) problem = "lock depth";
        if (l.engine->scannerState > 7) problem = "scanner state";
    }
    return problem;
}

module_peer::Bytes Mutated(int version, uint32_t seed) {
    static const Bytes bursts[2] = {RecordedBurst(3), RecordedBurst(4)};
    std::mt19937 rng(seed);
    Bytes b = bursts[version == 4 ? 1 : 0];
    const int edits = 1 + static_cast<int>(rng() % 8);
    // A cut at position 0 empties the burst; the size test then stops the loop before a remainder
    // by zero.
    for (int e = 0; e < edits && !b.empty(); ++e) {
        const size_t at = rng() % b.size();
        switch (rng() % 6) {
        case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: b.insert(b.begin() + static_cast<long>(at), 0xF9); break;
        case 2: b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(b.size(), at + 1 + rng() % 20))); break;
        case 3: {
            const size_t len = std::min(b.size() - at, static_cast<size_t>(1 + rng() % 40));
            const Bytes copy(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
            // The span is copied first because a vector must not insert a range of its own
            // elements.
            b.insert(b.begin() + static_cast<long>(rng() % b.size()), copy.begin(), copy.end());
            break;
        }
        case 4: b[at] = static_cast<uint8_t>(rng()); break;
        default: b.resize(at); break;
        }
    }
    // Bit 0 is forced to the version so that it matches the burst; the other seven bits stay
    // random.
    const uint8_t head = static_cast<uint8_t>((rng() & 0xFE) | (version == 4 ? 1 : 0));
    b.insert(b.begin(), head);
    return b;
}

}  // namespace mux_test
