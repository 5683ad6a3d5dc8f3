/*
 * Plays the responding end of a multiplexer link in memory: octets enter through Receive, and
 * answers gather in out_ until TakeOutput. OnOctet cuts the stream into frames, and OnFrame
 * verifies, records and answers them, passing UIH frames on DLCI 0 to OnControlChannel. Deviations
 * are added to the fault list and do not stop the peer, so a test can run a whole exchange and
 * look at the list afterwards. The open flags and n1 carry the link's state from one frame to the
 * next. Nothing is locked, so one thread has to make the calls.
 */
#include "ts27010_peer.h"

#include <algorithm>
#include <cstdio>

namespace ts27010 {
namespace {

std::string Hex(uint8_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v);
    return b;
}

// The register after `n` octets, least significant bit first.
uint8_t Register(uint8_t reg, const uint8_t* octets, size_t n) {
    // The register comes in as an argument so that a caller can continue over a second run of
    // octets; with n = 0 it is returned unchanged.
    for (size_t i = 0; i < n; i++) {
        for (int bit = 0; bit < 8; bit++) {
            const bool in = ((octets[i] >> bit) & 1) != 0;
            const bool top = (reg & 1) != 0;  // the reflected register's x^7 term
            // The bit shifted out is compared with the data bit. From 0xFF a data bit of 1 gives
            // 0x7F, and a data bit of 0 gives 0x7F ^ 0xE0 = 0x9F.
            reg = static_cast<uint8_t>(reg >> 1);
            if (in != top) reg ^= 0xE0;  // x^8 + x^2 + x + 1, reflected: 1110 0000
        }
    }
    return reg;
}

// Expects the control field with P/F already masked out. UIH counts as a command even when it
// carries a response message.
bool IsCommand(uint8_t kind) { return kind == kSabm || kind == kDisc || kind == kUih || kind == kUi; }

}  // namespace

// For the octets 03 3F 01, a SABM on DLCI 0, this gives 0x1C.
uint8_t Fcs(const uint8_t* octets, size_t n) { return static_cast<uint8_t>(~Register(0xFF, octets, n)); }

bool FcsGood(const uint8_t* octets, size_t n, uint8_t fcs) {
    // Over the octets and the FCS a sound frame leaves the remainder
    // 1111 0011, received least significant bit first: 0xCF.
    const uint8_t reg = Register(Register(0xFF, octets, n), &fcs, 1);
    return reg == 0xCF;
}

Bytes Build(int dlci, bool cr, uint8_t control, const Bytes& info) {
    // The address holds the DLCI above the C/R and EA bits: DLCI 1 with C/R 1 is 4 | 2 | 1 = 0x07.
    // Six bits are left for the DLCI, so it must be 0 to 63.
    Bytes f = {kFlag, static_cast<uint8_t>(dlci << 2 | (cr ? 2 : 0) | 1), control};
    if (info.size() <= 127) {
        f.push_back(static_cast<uint8_t>(info.size() << 1 | 1));
    } else {
        // A clear low bit announces a second octet, which carries eight plain length bits. For 700
        // octets the pair is 60 << 1 = 0x78 and 700 >> 7 = 0x05.
        f.push_back(static_cast<uint8_t>((info.size() & 0x7F) << 1));
        f.push_back(static_cast<uint8_t>(info.size() >> 7));
    }
    // Taken before the information is appended: the count of address, control and length octets
    // without the opening flag, 3 or 4.
    const size_t header = f.size() - 1;
    f.insert(f.end(), info.begin(), info.end());
    const bool uih = (control & ~kPf) == kUih;
    // Starts behind the flag. At this point f.size() - 1 covers header and information, which is
    // what frames other than UIH protect.
    f.push_back(Fcs(f.data() + 1, uih ? header : f.size() - 1));
    f.push_back(kFlag);
    return f;
}

// Empty information is valid and yields no message. On a fault, messages parsed before it stay in
// the output, so the caller has to heed the result.
bool ParseMessages(const Bytes& info, std::vector<Message>* out, std::string* fault) {
    size_t at = 0;
    while (at < info.size()) {
        Message m;
        m.type = info[at++];
        if ((m.type & 1) == 0) {
            *fault = "a message type " + Hex(m.type) + " without its EA bit";
            return false;
        }
        size_t length = 0;
        // Each length octet adds seven bits, lowest first, until one has its EA bit set: 0x09 ends
        // at once with length 4. A fourth octet is refused.
        for (int shift = 0;; shift += 7) {
            if (at >= info.size() || shift > 14) {
                *fault = "a message length that does not end";
                return false;
            }
            const uint8_t o = info[at++];
            length |= static_cast<size_t>(o >> 1) << shift;
            if ((o & 1) != 0) break;
        }
        // Compares with what is left instead of adding to the position, so the sum cannot
        // overflow.
        if (length > info.size() - at) {
            *fault = "a message of " + std::to_string(length) + " octets past its frame";
            return false;
        }
        m.value.assign(info.begin() + static_cast<long>(at), info.begin() + static_cast<long>(at + length));
        at += length;
        out->push_back(std::move(m));
    }
    return true;
}

Bytes BuildMessage(uint8_t type, const Bytes& value) {
    Bytes m = {type};
    if (value.size() <= 127) {
        m.push_back(static_cast<uint8_t>(value.size() << 1 | 1));
    } else {
        m.push_back(static_cast<uint8_t>((value.size() & 0x7F) << 1));
        // Unlike in a frame's length, the last octet here has an EA bit too: 200 octets give 0x90
        // and 0x03. Two octets hold lengths up to 16383.
        m.push_back(static_cast<uint8_t>(value.size() >> 7 << 1 | 1));
    }
    m.insert(m.end(), value.begin(), value.end());
    return m;
}

// The assembly state lives in the object, so a frame may be split over several calls at any octet.
void Peer::Receive(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; i++) OnOctet(data[i]);
}

Bytes Peer::TakeOutput() {
    Bytes b;
    b.swap(out_);
    return b;
}

void Peer::Fault(const std::string& what) { faults.push_back(what); }

// No transparency in the basic option: the length alone says where the
// information ends, and the octet after the FCS must be the closing flag.
void Peer::OnOctet(uint8_t o) {
    if (!inFrame_) {
        if (o == kFlag) {
            inFrame_ = true;
            current_.clear();
        } else {
            // Every stray octet adds a fault of its own until a flag comes.
            Fault("octet " + Hex(o) + " outside a frame");
        }
        return;
    }
    // A flag is skipped only in the place of the address; further on, the same value is ordinary
    // content.
    if (current_.empty() && o == kFlag) return;  // flags between frames
    current_.push_back(o);
    if (current_.size() < 3) return;
    const size_t lengthOctets = (current_[2] & 1) != 0 ? 1 : 2;
    if (current_.size() < 2 + lengthOctets) return;
    size_t length = current_[2] >> 1;
    if (lengthOctets == 2) length |= static_cast<size_t>(current_[3]) << 7;
    // The opening flag is not stored, so a frame without information is complete at 2 + 1 + 0 + 1
    // + 1 = 5 octets.
    const size_t total = 2 + lengthOctets + length + 1 + 1;  // FCS and closing flag
    if (current_.size() < total) return;
    if (current_.back() != kFlag) {
        Fault("a frame on DLCI " + std::to_string(current_[0] >> 2) + " without its closing flag");
        // Synchronisation is lost: what follows counts as stray octets until the next flag, which
        // also clears the collected ones.
        inFrame_ = false;
        return;
    }
    current_.pop_back();
    OnFrame(current_);
    current_.clear();  // the closing flag may open the next frame
}

// Gets address to FCS without flags. OnOctet passes on complete frames only, so the fixed
// positions and the final FCS exist.
void Peer::OnFrame(const Bytes& f) {
    const uint8_t address = f[0], control = f[1];
    const size_t lengthOctets = (f[2] & 1) != 0 ? 1 : 2;
    const size_t header = 2 + lengthOctets;
    Frame frame;
    frame.dlci = address >> 2;
    frame.cr = (address & 2) != 0;
    frame.control = control;
    frame.info.assign(f.begin() + static_cast<long>(header), f.end() - 1);
    const std::string where = " (DLCI " + std::to_string(frame.dlci) + ", control " + Hex(control) + ")";
    const uint8_t kind = static_cast<uint8_t>(control & ~kPf);
    const bool uih = kind == kUih;
    if (!FcsGood(f.data(), uih ? header : f.size() - 1, f.back())) {
        Fault("FCS " + Hex(f.back()) + " wrong" + where);
        // A frame with a bad FCS is neither recorded nor answered. The faults found below are
        // noted, and the frame is still handled.
        return;
    }
    if ((address & 1) == 0) Fault("address without its EA bit" + where);
    if (lengthOctets == 2 && frame.info.size() <= 127)
        Fault("a two-octet length for " + std::to_string(frame.info.size()) + " octets" + where);
    // Has to run before the switch changes the open flags, because it judges the frame by the
    // state it arrived in.
    Check(frame);
    frames.push_back(frame);
    if (frame.dlci == 0 && uih) {
        OnControlChannel(frame);
        return;
    }
    const int d = frame.dlci;
    switch (kind) {
    case kSabm:
        // No other DLCI can open before DLCI 0; until then its SABM gets a DM, as a refused one
        // does.
        if (d != 0 && !open[0]) {
            Send(d, false, kDm | kPf, {});
        } else if (refuse[d]) {
            Send(d, false, kDm | kPf, {});
        } else {
            open[d] = true;
            if (d == 0) closedDown = false;
            Send(d, false, kUa | kPf, {});
        }
        break;
    case kDisc:
        // The answer is chosen before the flag is cleared: UA for an open DLCI, DM for one that
        // was not. Closing DLCI 0 closes all the others as well.
        Send(d, false, (open[d] ? kUa : kDm) | kPf, {});
        if (d == 0) {
            for (bool& o : open) o = false;
        } else {
            open[d] = false;
        }
        break;
    case kUih:
        if (!open[d]) {
            Fault("UIH on DLCI " + std::to_string(d) + ", not open");
        } else {
            received[d].insert(received[d].end(), frame.info.begin(), frame.info.end());
        }
        break;
    default:
        break;
    }
}

// The initiator's frames: its commands carry C/R 1, its responses C/R 0
// (5.2.1.2); SABM and DISC poll, UA and DM answer with F set (5.4.4).
void Peer::Check(const Frame& f) {
    const uint8_t kind = static_cast<uint8_t>(f.control & ~kPf);
    const std::string where = " (DLCI " + std::to_string(f.dlci) + ", control " + Hex(f.control) + ")";
    if (kind != kSabm && kind != kUa && kind != kDm && kind != kDisc && kind != kUih && kind != kUi) {
        Fault("control field of no frame type" + where);
        return;
    }
    if (f.cr != IsCommand(kind)) Fault(std::string("C/R ") + (f.cr ? "1" : "0") + " wrong" + where);
    if ((kind == kSabm || kind == kDisc || kind == kUa || kind == kDm) && (f.control & kPf) == 0)
        Fault("P/F clear" + where);
    if ((kind == kSabm || kind == kDisc || kind == kUa || kind == kDm) && !f.info.empty())
        Fault("information in a " + Hex(kind) + " frame" + where);
    // DM is exempt because it is the proper answer while nothing is open.
    if (f.dlci != 0 && !open[0] && kind != kSabm && kind != kDm)
        Fault("a frame before DLCI 0 is up" + where);
}

void Peer::OnControlChannel(const Frame& f) {
    std::vector<Message> messages;
    std::string fault;
    // One malformed message discards the whole frame's messages, including sound ones before it.
    if (!ParseMessages(f.info, &messages, &fault)) {
        Fault(fault);
        return;
    }
    for (const Message& m : messages) {
        const uint8_t type = static_cast<uint8_t>(m.type & ~kCommand);
        // With C/R clear the message answers one of this peer's own commands; it is kept and needs
        // no reply.
        if ((m.type & kCommand) == 0) {
            responses.push_back(m);
            continue;
        }
        commands.push_back(m);
        switch (type) {
        case kPn:
            if (m.value.size() != 8) {
                Fault("PN of " + std::to_string(m.value.size()) + " octets");
                break;
            }
            // N1 comes low octet first: 0x1F 0x00 is 31. Write cuts its data by this value from
            // now on. A PN of the wrong size gets no answer and leaves N1 alone.
            n1 = static_cast<size_t>(m.value[4] | m.value[5] << 8);  // agreed as proposed
            Send(0, true, kUih, BuildMessage(kPn, m.value));
            break;
        case kMsc:
            // The address octet needs its two low bits set, as in 2 << 2 | 3 for DLCI 2, and the
            // signal octet its EA bit. The MSC is answered even when they are wrong.
            if (m.value.size() < 2 || m.value.size() > 3 || (m.value[0] & 3) != 3 || (m.value[1] & 1) == 0)
                Fault("MSC value without its EA or fixed bits");
            Send(0, true, kUih, BuildMessage(kMsc, m.value));
            break;
        case kTest:
        case kPsc:
            Send(0, true, kUih, BuildMessage(type, m.value));
            break;
        case kCld:
            if (!m.value.empty()) Fault("CLD with a value");
            Send(0, true, kUih, BuildMessage(kCld, {}));
            for (bool& o : open) o = false;
            closedDown = true;
            break;
        default:
            // The refusal carries the type octet as received, C/R bit included, so the sender can
            // tell which message it concerns.
            Send(0, true, kUih, BuildMessage(kNsc, {m.type}));
            break;
        }
    }
}

// UIH frames, control-channel ones included, are sent as commands; a
// message's own type says whether it is a command or a response.
void Peer::Send(int dlci, bool command, uint8_t control, const Bytes& info) {
    // The responder's commands carry C/R 0, its responses C/R 1.
    const Bytes f = Build(dlci, !command, control, info);
    out_.insert(out_.end(), f.begin(), f.end());
}

void Peer::Write(int dlci, const Bytes& data) {
    // With N1 at 31, 500 octets become 16 full frames and one of 4. Empty data sends nothing.
    for (size_t at = 0; at < data.size(); at += n1) {
        const size_t n = std::min(n1, data.size() - at);
        Send(dlci, true, kUih, Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
    }
}

void Peer::SendControl(uint8_t type, const Bytes& value) {
    Send(0, true, kUih, BuildMessage(static_cast<uint8_t>(type | kCommand), value));
}

}  // namespace ts27010
