// The module's side of a 07.10 multiplexer (basic option), the tests' real
// peer: it answers the host's requests, keeps its own channels and, in
// version 4, its own numbered I frames with RR, RNR and REJ. It shares nothing
// with the host's engine, its check sequence included. Knobs make it late,
// silent or wrong on purpose.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace module_peer {

using Bytes = std::vector<uint8_t>;

// The frame check sequence, bit by bit: reflected CRC-8, x^8 + x^2 + x + 1.
uint8_t Crc(const uint8_t* data, size_t length);
uint8_t FcsOf(const uint8_t* header, size_t length);  // the octet sent

enum class Answer { Now, Late, Never };  // Late: held until the next Tick

struct Knobs {
    int version = 4;  // the module's version in its "TEMUXVERSION" test
    bool announceVersion = true;
    Answer sabm = Answer::Now;  // data DLCIs
    Answer disc = Answer::Now;
    Answer pn = Answer::Now;
    Answer cld = Answer::Now;
    Answer controlUa = Answer::Now;  // DLCI 0's UA
    bool dmForSabm = false;
    bool crFlipped = false;  // every frame it sends has C/R inverted
    int pnN1 = 0;            // N1 in its PN responses (0: the host's proposal)
    int pnK = 0;             // k in its PN responses (0: the host's proposal)
    // Version 4, module side.
    int dropEvery = 0;       // ignores every n-th I frame it receives
    bool reorder = false;    // sends its I frames in swapped pairs
    bool duplicate = false;  // sends each I frame twice
    bool withholdRr = false; // acknowledges only at a tick
    int rejectEvery = 0;     // refuses every n-th in-sequence I frame with a REJ
    bool dropOwnEvery = false;  // loses every third of its own I frames on the way
};

struct FrameRecord {
    bool fromModule;
    int dlci;
    std::string type;  // SABM UA DM DISC UIH I RR RNR REJ
    int ns, nr;
    int length;
    bool fcsGood;
};

class ModulePeer {
public:
    explicit ModulePeer(Knobs knobs = {});

    // Octets the host wrote to the port.
    void Receive(const uint8_t* data, size_t length);
    // Octets for the host, taken.
    Bytes TakeOutput();
    bool HasOutput() const { return !out_.empty(); }

    void Tick();  // a second: late answers go, retransmissions
    void Pump();  // queued data of its channels goes out

    // What the module does of its own accord.
    void Write(int dlci, const Bytes& data);
    void OpenChannel(int dlci);  // SABM from the module
    void CloseChannel(int dlci); // DISC
    void SendMsc(int dlci, uint8_t signals, int breakOctet = -1);
    void SendCloseDown();
    void SendPsc(int value);  // -1: no value
    void SendTestCommand(const Bytes& value);
    void SendMessages(const Bytes& messages);  // one UIH frame on DLCI 0
    struct Bad {
        bool badFcs = false;
        bool badEnd = false;
        bool flipCr = false;
        int lengthOctet = -1;  // a stated length other than the information's
    };
    void SendFrame(int dlci, uint8_t control, const Bytes& info, Bad bad);
    void SendFrame(int dlci, uint8_t control, const Bytes& info) { SendFrame(dlci, control, info, Bad{}); }
    void SendRaw(const Bytes& octets) { out_.insert(out_.end(), octets.begin(), octets.end()); }
    void SendSharedFlags(int dlci, const std::vector<Bytes>& payloads);  // F9 frame F9 frame F9

    // What it saw.
    Knobs knobs;
    std::map<int, Bytes> received;     // data per DLCI
    std::map<int, std::vector<std::string>> log;  // per DLCI
    std::vector<FrameRecord> frames;   // both ways, in order
    std::vector<Bytes> pcapRecords;    // each frame with its two-octet direction header
    bool open[64] = {};
    int hostVersion = 0;   // what the host's test asked for
    int usedVersion = 3;
    int n1[64];
    int k[64];
    int badFrames = 0;
    uint8_t hostSignals[64] = {};

    bool WritePcap(const std::string& path) const;
    size_t Unsent(int dlci) const;
    size_t Unacknowledged(int dlci) const;

private:
    struct Erm {
        int vs = 0, va = 0, vr = 0;
        bool rejSent = false;
        bool hostBusy = false;
        bool ackOwed = false;
        int timer = 0;
        int inSequence = 0;
        int received = 0;
        int ownSent = 0;
        int lastDropped = -1, lastLost = -1;
        std::map<int, Bytes> unacked;  // by N(S)
        std::deque<uint8_t> pending;
    };
    struct Held {
        int dlci;
        uint8_t control;
        Bytes info;
    };

    void OnFrame(int dlci, uint8_t address, uint8_t control, const Bytes& info, bool good);
    void OnControl(const Bytes& info);
    void OnIFrame(int dlci, uint8_t control, const Bytes& info);
    void OnSFrame(int dlci, uint8_t control);
    void Respond(int dlci, uint8_t control, const Bytes& info, Answer when);
    void Emit(int dlci, bool command, uint8_t control, const Bytes& info, Bad bad);
    void Emit(int dlci, bool command, uint8_t control, const Bytes& info) { Emit(dlci, command, control, info, Bad{}); }
    void Record(bool fromModule, const Bytes& frame);
    void SendS(int dlci, uint8_t kind);
    void SendI(int dlci, int ns);
    void Acknowledge(int dlci, int nr);
    bool V4() const { return usedVersion == 4; }

    Erm erm_[64];
    std::vector<Held> held_;
    Bytes out_;
    // deframer: the octets since the opening flag
    bool inFrame_ = false;
    Bytes frame_;
    bool versionSent_ = false;
};

}  // namespace module_peer
