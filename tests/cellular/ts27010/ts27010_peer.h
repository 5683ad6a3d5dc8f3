// The responding station of a TS 27.010 multiplexer (basic option), written
// from the standard alone: its own frame check sequence from the standard's
// CRC definition, its own frame and control-message parsers. Every frame the
// other station (the initiator, which sent the SABM on DLCI 0) sends is
// checked: flags, the address's EA and C/R bits, the control field, the
// length's EA bit, the FCS; each fault found is kept as one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ts27010 {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFlag = 0xF9;
// Control fields with the P/F bit clear (5.2.1.3).
constexpr uint8_t kSabm = 0x2F, kUa = 0x63, kDm = 0x0F, kDisc = 0x43, kUih = 0xEF, kUi = 0x03;
constexpr uint8_t kPf = 0x10;
// Control-channel message types with EA set and C/R clear (5.4.6.3).
constexpr uint8_t kPn = 0x81, kPsc = 0x41, kCld = 0xC1, kTest = 0x21, kMsc = 0xE1, kNsc = 0x11;
constexpr uint8_t kCommand = 0x02;  // the message type's C/R bit

// FCS (5.2.1.6 and annex B): CRC-8 with the generator x^8 + x^2 + x + 1 over
// the octets least significant bit first, the register preset to ones; the
// ones' complement of the remainder is sent.
uint8_t Fcs(const uint8_t* octets, size_t n);
// The receiver's check: the register over the octets and their FCS.
bool FcsGood(const uint8_t* octets, size_t n, uint8_t fcs);

struct Frame {
    int dlci = 0;
    bool cr = false;
    uint8_t control = 0;  // P/F included
    Bytes info;
};

// Octets of one frame as a station sends it; `cr` its address's C/R bit.
Bytes Build(int dlci, bool cr, uint8_t control, const Bytes& info);

struct Message {
    uint8_t type = 0;  // C/R included
    Bytes value;
};
// The control messages of a UIH frame on DLCI 0; false with the fault.
bool ParseMessages(const Bytes& info, std::vector<Message>* out, std::string* fault);
Bytes BuildMessage(uint8_t type, const Bytes& value);

class Peer {
public:
    // Octets the initiator sent.
    void Receive(const uint8_t* data, size_t n);
    // Octets for the initiator, taken.
    Bytes TakeOutput();
    bool HasOutput() const { return !out_.empty(); }

    // What the responder does of its own accord.
    void Write(int dlci, const Bytes& data);  // UIH frames of at most N1
    void SendControl(uint8_t type, const Bytes& value);  // on DLCI 0, as a command

    bool refuse[64] = {};  // answer a SABM on that DLCI with DM

    // What it saw.
    std::vector<Frame> frames;           // every sound frame of the initiator, in order
    std::vector<std::string> faults;     // each fault of a frame or message
    std::vector<Message> commands;       // control-channel commands received
    std::vector<Message> responses;      // control-channel responses received
    std::map<int, Bytes> received;       // UIH data per DLCI
    bool open[64] = {};
    bool closedDown = false;
    size_t n1 = 31;  // the default of the basic option until a PN agrees another

private:
    void OnOctet(uint8_t o);
    void OnFrame(const Bytes& f);
    void Check(const Frame& f);
    void OnControlChannel(const Frame& f);
    void Send(int dlci, bool command, uint8_t control, const Bytes& info);
    void Fault(const std::string& what);

    Bytes current_;  // the octets after an opening flag
    bool inFrame_ = false;
    Bytes out_;
};

}  // namespace ts27010
