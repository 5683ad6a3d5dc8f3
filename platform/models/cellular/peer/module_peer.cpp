/*
 * Plays the module's end of a multiplexer link in memory. Receive cuts the host's octets into
 * frames and gives those with a good check sequence to OnFrame, whose answers pass through Respond
 * and Emit into out_ until TakeOutput fetches them. Messages on DLCI 0 settle the version, frame
 * size and window that the data channels then use. Once the version is 4, each data channel keeps
 * a numbered window in erm_, which Pump fills and acknowledgements empty. There is no clock or
 * thread here: the caller must call Tick for late answers, owed acknowledgements and
 * retransmissions to go out.
 */
#include "module_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace module_peer {
namespace {

constexpr uint8_t kFlag = 0xF9;
constexpr uint8_t kSabm = 0x2F, kUa = 0x63, kDm = 0x0F, kDisc = 0x43, kUih = 0xEF, kPf = 0x10;
constexpr uint8_t kRr = 0x01, kRnr = 0x05, kRej = 0x09;
constexpr int kMaxInfo = 1024;
const char kVersionWord[] = "TEMUXVERSION";

// Builds one control message: type, length, value. Bit 0 of the first length octet is set when no
// second one follows, so 5 octets give 0x0B, while 200 give 0x90 0x01 (72 * 2, then 200 >> 7).
Bytes Message(uint8_t type, const Bytes& value) {
    Bytes m;
    m.reserve(value.size() + 3);
    m.push_back(type);
    if (value.size() <= 127) {
        m.push_back(static_cast<uint8_t>(value.size() * 2 + 1));
    } else {
        m.push_back(static_cast<uint8_t>((value.size() & 0x7F) << 1));
        m.push_back(static_cast<uint8_t>(value.size() >> 7));
    }
    m.insert(m.end(), value.begin(), value.end());
    return m;
}

std::string TypeName(uint8_t control, bool v4) {
    const uint8_t c = control & ~kPf;
    if (v4 && (control & 1) == 0) return "I";
    if (v4 && (control & 3) == 1) {
        switch (control & 0x0F) {
        case kRr: return "RR";
        case kRnr: return "RNR";
        case kRej: return "REJ";
        default: return "S?";
        }
    }
    switch (c) {
    case kSabm: return "SABM";
    case kUa: return "UA";
    case kDm: return "DM";
    case kDisc: return "DISC";
    case kUih: return "UIH";
    default: return "?";
    }
}

}  // namespace

// 0xE0 is the polynomial with its bits reversed, since octets are taken low bit first. Receive
// runs the same function over a header plus its check octet and expects a fixed remainder.
uint8_t Crc(const uint8_t* data, size_t length) {
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xE0) : static_cast<uint8_t>(crc >> 1);
        }
    }
    return crc;
}

// The complement of the CRC goes on the line; this is what makes the receiver's remainder the
// constant 0xCF for every intact header.
uint8_t FcsOf(const uint8_t* header, size_t length) { return static_cast<uint8_t>(0xFF - Crc(header, length)); }

// 98 octets and a window of 2 hold for a DLCI until a PN for it changes them. The arrays have 64
// entries because a DLCI has six bits.
ModulePeer::ModulePeer(Knobs k_) : knobs(k_) {
    for (int i = 0; i < 64; ++i) {
        n1[i] = 98;
        k[i] = 2;
    }
}

// The swap leaves out_ empty, so each octet is handed out once.
Bytes ModulePeer::TakeOutput() {
    Bytes b;
    b.swap(out_);
    return b;
}

void ModulePeer::Record(bool fromModule, const Bytes& frame) {
    Bytes rec(frame.size() + 2, 0x00);
    rec[1] = fromModule ? 0x01 : 0x00;
    std::copy(frame.begin(), frame.end(), rec.begin() + 2);
    pcapRecords.push_back(rec);
}

// Frames the module sends: commands carry C/R 0, responses C/R 1 (responder's side).
void ModulePeer::Emit(int dlci, bool command, uint8_t control, const Bytes& info, Bad bad) {
    // The two switches are joined by "or": with both set the bit is still inverted once, not twice
    // back to normal.
    bool cr = !command;
    if (knobs.crFlipped || bad.flipCr) cr = !cr;
    Bytes f;
    f.reserve(info.size() + 8);
    f.push_back(kFlag);
    // DLCI 5 gives 0x15 for a command and 0x17 for a response: 5 << 2, C/R in bit 1, and bit 0 set
    // because the address is a single octet.
    f.push_back(static_cast<uint8_t>(dlci << 2 | (cr ? 2 : 0) | 1));
    f.push_back(control);
    // S frames have no length octet; Receive makes the same test, and the two must agree or the
    // framing is lost.
    const bool sframe = V4() && dlci != 0 && (control & 3) == 1;
    if (!sframe) {
        const size_t n = bad.lengthOctet >= 0 ? static_cast<size_t>(bad.lengthOctet) : info.size();
        // A stated length goes out as the raw octet, extension bit included, while the information
        // keeps its real size.
        if (bad.lengthOctet >= 0) {
            f.push_back(static_cast<uint8_t>(bad.lengthOctet));
        } else if (n <= 127) {
            f.push_back(static_cast<uint8_t>(n << 1 | 1));
        } else {
            f.push_back(static_cast<uint8_t>((n & 0x7F) << 1));
            f.push_back(static_cast<uint8_t>(n >> 7));
        }
    }
    // The check covers address, control and length, without the opening flag or the information.
    // It is taken before the information is appended for that reason.
    uint8_t fcs = FcsOf(f.data() + 1, f.size() - 1);
    if (bad.badFcs) fcs ^= 0x5A;
    f.insert(f.end(), info.begin(), info.end());
    f.push_back(fcs);
    f.push_back(bad.badEnd ? 0x7E : kFlag);
    // The record keeps the real information size and the intended check result, even when the
    // length octet says otherwise.
    FrameRecord r{true, dlci, TypeName(control, V4() && dlci != 0), (control >> 1) & 7, control >> 5,
                  static_cast<int>(info.size()), !bad.badFcs};
    frames.push_back(r);
    Record(true, f);
    out_.insert(out_.end(), f.begin(), f.end());
}

void ModulePeer::SendFrame(int dlci, uint8_t control, const Bytes& info, Bad bad) {
    Emit(dlci, true, control, info, bad);
}

void ModulePeer::SendSharedFlags(int dlci, const std::vector<Bytes>& payloads) {
    for (const Bytes& p : payloads) {
        // The end of the output before this frame: if a flag stands there, the new opening flag at
        // that index goes. This also joins the first payload to a frame already waiting in out_.
        const size_t before = out_.size();
        Emit(dlci, true, kUih, p);
        if (before != 0 && out_[before - 1] == kFlag) {
            out_.erase(out_.begin() + static_cast<long>(before));  // the closing flag opens the next one
        }
    }
}

// Sends, holds or withholds an answer as a knob says. A withheld one leaves only a log entry; a
// held one goes out at the next Tick, in the order it was queued.
void ModulePeer::Respond(int dlci, uint8_t control, const Bytes& info, Answer when) {
    if (when == Answer::Never) {
        log[dlci].push_back("withheld");
        return;
    }
    if (when == Answer::Late) {
        held_.push_back({dlci, control, info});
        return;
    }
    // UIH frames on DLCI 0 go out with the command C/R even when the message inside is a response;
    // UA goes out as a response. Tick repeats this rule for held answers.
    const bool command = (control & ~kPf) == kUih && dlci == 0 ? true : false;
    Emit(dlci, command, control, info);
}

// Takes octets one at a time and keeps its state in inFrame_ and frame_, so a frame may be split
// over calls in any way. The end is found from the length field, not by looking for a flag, so
// 0xF9 may occur in the information.
void ModulePeer::Receive(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t o = data[i];
        if (!inFrame_) {
            if (o == kFlag) {
                inFrame_ = true;
                frame_.clear();
            }
            continue;
        }
        if (frame_.empty() && o == kFlag) {
            continue;  // flags between frames
        }
        frame_.push_back(o);
        if (frame_.size() < 2) continue;
        const int dlci = frame_[0] >> 2;
        const uint8_t control = frame_[1];
        const bool sframe = V4() && dlci != 0 && (control & 3) == 1;
        size_t header = 2;
        size_t info = 0;
        // An S frame skips this and keeps a two-octet header with no information. For the others a
        // clear bit 0 in the first length octet means a second one holds the bits from 128 up.
        if (!sframe) {
            if (frame_.size() < 3) continue;
            header = 3;
            info = frame_[2] >> 1;
            if ((frame_[2] & 1) == 0) {
                if (frame_.size() < 4) continue;
                header = 4;
                info += static_cast<size_t>(frame_[3]) << 7;
            }
            // Too long a length is taken as lost framing: the frame is dropped and octets are
            // skipped up to the next flag, instead of waiting for data that may not come.
            if (info > kMaxInfo) {
                ++badFrames;
                inFrame_ = false;
                continue;
            }
        }
        const size_t total = header + info + 1;  // and the closing flag
        // `total` is the index of the closing flag, so one octet more than that is needed. With 2
        // octets of information: 3 + 2 + 1 = 6, and the frame is complete at 7 octets.
        if (frame_.size() <= total) continue;
        if (frame_[total] != kFlag) {
            ++badFrames;
            inFrame_ = false;
            continue;
        }
        Bytes hdr(frame_.begin(), frame_.begin() + static_cast<long>(header));
        // The header with its check octet appended; an intact one leaves 0xCF. Damage in the
        // information is not detected.
        hdr.push_back(frame_[header + info]);
        const bool good = Crc(hdr.data(), hdr.size()) == 0xCF;
        // frame_ holds the closing flag but not the opening one, which the fill value supplies at
        // index 0.
        Bytes whole(frame_.size() + 1, kFlag);
        std::copy(frame_.begin(), frame_.end(), whole.begin() + 1);
        Record(false, whole);
        Bytes body(frame_.begin() + static_cast<long>(header), frame_.begin() + static_cast<long>(header + info));
        frames.push_back({false, dlci, TypeName(control, sframe || (V4() && dlci != 0)), (control >> 1) & 7,
                          control >> 5, static_cast<int>(info), good});
        frame_.clear();  // the closing flag may open the next frame
        // A frame with a bad check is already in `frames` and the capture by now, but it is not
        // acted on. One with a bad length or end is only counted.
        if (!good) {
            ++badFrames;
            continue;
        }
        OnFrame(dlci, hdr[0], control, body, good);
    }
}

void ModulePeer::OnFrame(int dlci, uint8_t /*address*/, uint8_t control, const Bytes& info, bool /*good*/) {
    if (dlci >= 64) return;
    if (V4() && dlci != 0 && (control & 1) == 0) {
        OnIFrame(dlci, control, info);
        return;
    }
    if (V4() && dlci != 0 && (control & 3) == 1) {
        OnSFrame(dlci, control);
        return;
    }
    switch (control & ~kPf) {
    case kSabm:
        log[dlci].push_back("SABM");
        if (dlci == 0) {
            Respond(0, 0x73, {}, knobs.controlUa);
            open[0] = true;
            // The new session starts at version 3 again, and the host's next version test is
            // answered with the module's own.
            versionSent_ = false;  // a new multiplexer session
            usedVersion = 3;
        } else if (knobs.dmForSabm) {
            Emit(dlci, false, 0x1F, {});
        } else {
            Respond(dlci, 0x73, {}, knobs.sabm);
            // A withheld UA leaves the channel state untouched, a late one opens it already now.
            // Opening starts the numbering at 0 and discards queued and unacknowledged data.
            if (knobs.sabm != Answer::Never) {
                open[dlci] = true;
                erm_[dlci] = Erm{};
            }
        }
        break;
    case kDisc:
        log[dlci].push_back("DISC");
        Respond(dlci, 0x73, {}, knobs.disc);
        if (knobs.disc != Answer::Never) open[dlci] = false;
        break;
    case kUa:
        log[dlci].push_back("UA");
        break;
    case kDm:
        log[dlci].push_back("DM");
        open[dlci] = false;
        break;
    case kUih:
        if (dlci == 0) {
            OnControl(info);
        } else {
            Bytes& r = received[dlci];
            r.insert(r.end(), info.begin(), info.end());
        }
        break;
    default:
        log[dlci].push_back("unknown frame");
        break;
    }
}

// One UIH frame may carry several messages, handled in turn. A message cut short ends the loop,
// with those before it already answered.
void ModulePeer::OnControl(const Bytes& info) {
    size_t at = 0;
    while (at + 2 <= info.size()) {
        const uint8_t type = info[at++];
        size_t n = info[at] >> 1;
        if ((info[at++] & 1) == 0) {
            if (at >= info.size()) return;
            n += static_cast<size_t>(info[at++]) << 7;
        }
        if (at + n > info.size()) return;
        const Bytes value(info.begin() + static_cast<long>(at), info.begin() + static_cast<long>(at + n));
        at += n;
        // Bit 1 of the type tells a command from a response: 0x83 is a PN command, 0x81 its
        // response. Responses are logged and not answered, or the two sides could answer each
        // other without end.
        const bool command = (type & 0x02) != 0;
        const uint8_t kind = type & ~0x02;
        if (!command) {
            switch (kind) {
            case 0x81: log[0].push_back("PN response"); break;
            case 0x21: log[0].push_back("Test response"); break;
            case 0xE1: log[0].push_back("MSC response"); break;
            case 0xC1: log[0].push_back("CLD response"); break;
            case 0x41: log[0].push_back("PSC response"); break;
            default: log[0].push_back("response?"); break;
            }
            continue;
        }
        switch (kind) {
        case 0x81: {  // PN
            if (value.size() < 8) break;
            const int d = value[0] & 0x3F;
            Bytes v = value;
            // N1 comes low octet first: 0xDC 0x05 is 1500. The answer is a copy of the request,
            // with only N1 and k replaced where a knob is set.
            int proposed = value[4] | value[5] << 8;
            if (knobs.pnN1 != 0) proposed = knobs.pnN1;
            v[4] = static_cast<uint8_t>(proposed);
            v[5] = static_cast<uint8_t>(proposed >> 8);
            if (knobs.pnK != 0) v[7] = static_cast<uint8_t>(knobs.pnK);
            // The answer states the proposed N1, but the module's own frames stay within kMaxInfo:
            // for 1500 the answer says 1500 and n1 becomes 1024. Both values take effect at once,
            // even when the answer is late or withheld.
            n1[d] = std::min(proposed, kMaxInfo);
            // Sequence numbers run modulo 8, so a window must be 1 to 7; with another value the
            // former k stays.
            if (v[7] >= 1 && v[7] <= 7) k[d] = v[7];
            log[d].push_back("PN");
            Respond(0, kUih, Message(0x81, v), knobs.pn);
            break;
        }
        case 0x21: {  // Test
            // Every test is echoed first, so the echo precedes the module's own version command in
            // the output.
            Respond(0, kUih, Message(0x21, value), Answer::Now);
            // The word stands at octets 1 to 12 and the decimal digits start at 13; reading stops
            // at the first octet that is not a digit.
            if (value.size() >= 13 && std::memcmp(value.data() + 1, kVersionWord, 12) == 0) {
                hostVersion = 0;
                for (size_t i = 13; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
                    hostVersion = hostVersion * 10 + (value[i] - '0');
                }
                log[0].push_back("version test " + std::to_string(hostVersion));
                if (knobs.announceVersion && !versionSent_) {
                    versionSent_ = true;
                    Bytes mine;
                    mine.reserve(24);
                    mine.push_back(0x08);
                    mine.insert(mine.end(), kVersionWord, kVersionWord + 12);
                    const std::string digits = std::to_string(knobs.version);
                    mine.insert(mine.end(), digits.begin(), digits.end());
                    Emit(0, true, kUih, Message(0x23, mine));
                    // The lower version wins: 4 against a host's 3 gives 3. Set after Emit, though
                    // DLCI 0 frames have the same form in either version.
                    usedVersion = std::min(knobs.version, hostVersion);
                }
            } else {
                log[0].push_back("echo test");
            }
            break;
        }
        case 0xE1: {  // MSC
            if (value.size() >= 2) {
                // The DLCI stands above the two low bits of the octet: 0x17 is DLCI 5.
                const int d = value[0] >> 2;
                hostSignals[d] = value[1];
                log[d].push_back(value.size() >= 3 && value[2] != 0 ? "MSC break" : "MSC");
            }
            Respond(0, kUih, Message(0xE1, value), Answer::Now);
            break;
        }
        case 0xC1:  // CLD
            log[0].push_back("CLD");
            Respond(0, kUih, Message(0xC1, {}), knobs.cld);
            // A withheld answer keeps the channels open, so the module carries on as if no
            // close-down had come.
            if (knobs.cld != Answer::Never) std::fill(std::begin(open), std::end(open), false);
            break;
        case 0x41:  // PSC
            log[0].push_back(value.empty() ? "PSC" : "PSC " + std::to_string(value[0]));
            Respond(0, kUih, Message(0x41, value.empty() ? Bytes{} : Bytes{0x01}), Answer::Now);
            break;
        default:  // not supported
            // The answer carries the refused type octet as it came, command bit included.
            Respond(0, kUih, Message(0x11, Bytes{type}), Answer::Now);
            break;
        }
    }
}

// One step of time. Held answers go first, then owed acknowledgements and the retransmission
// timers of open version 4 channels; Pump comes last so that it sends what the timers have just
// put back.
void ModulePeer::Tick() {
    std::vector<Held> held;
    held.swap(held_);
    for (const Held& h : held) {
        Emit(h.dlci, h.dlci == 0 && (h.control & ~kPf) == kUih, h.control, h.info);
    }
    for (int d = 1; d < 64; ++d) {
        Erm& e = erm_[d];
        if (!V4() || !open[d]) continue;
        if (e.ackOwed) SendS(d, kRr);
        // The timer runs only while frames are unacknowledged, and Acknowledge resets it. On the
        // second tick in a row vs returns to va, so Pump sends the whole window again. Clearing
        // hostBusy lets a channel stopped by RNR try again even if the host's RR never comes.
        if (!e.unacked.empty() && ++e.timer >= 2) {
            e.vs = e.va;  // go back
            e.timer = 0;
            e.hostBusy = false;
        }
    }
    Pump();
}

// In version 4 the data is queued and waits for an open channel and room in the window. Otherwise
// it goes out at once in UIH frames of at most n1 octets, with no test that the channel is open:
// 250 octets at N1 98 give 98, 98 and 54.
void ModulePeer::Write(int dlci, const Bytes& data) {
    if (V4()) {
        erm_[dlci].pending.insert(erm_[dlci].pending.end(), data.begin(), data.end());
        Pump();
        return;
    }
    for (size_t at = 0; at < data.size(); at += static_cast<size_t>(n1[dlci])) {
        const size_t n = std::min(data.size() - at, static_cast<size_t>(n1[dlci]));
        Emit(dlci, true, kUih, Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
    }
}

// 0x3F is SABM and 0x53 below is DISC, both with the P/F bit 0x10. Neither changes `open` here.
void ModulePeer::OpenChannel(int dlci) { Emit(dlci, true, 0x3F, {}); }
void ModulePeer::CloseChannel(int dlci) { Emit(dlci, true, 0x53, {}); }

void ModulePeer::SendMsc(int dlci, uint8_t signals, int breakOctet) {
    // The same octet form OnControl reads: the DLCI above two set bits. A negative breakOctet
    // leaves the third octet out.
    Bytes v{static_cast<uint8_t>(dlci << 2 | 3), signals};
    if (breakOctet >= 0) v.push_back(static_cast<uint8_t>(breakOctet));
    Emit(0, true, kUih, Message(0xE3, v));
}

// The types in these senders are the kinds OnControl knows with command bit 0x02 added: 0xC3 for
// 0xC1, 0x43 for 0x41, 0x23 for 0x21.
void ModulePeer::SendCloseDown() { Emit(0, true, kUih, Message(0xC3, {})); }

void ModulePeer::SendPsc(int value) {
    Emit(0, true, kUih, Message(0x43, value < 0 ? Bytes{} : Bytes{static_cast<uint8_t>(value)}));
}

void ModulePeer::SendTestCommand(const Bytes& value) { Emit(0, true, kUih, Message(0x23, value)); }

// The octets must already be encoded messages, type and length included; nothing is added but the
// frame.
void ModulePeer::SendMessages(const Bytes& messages) { Emit(0, true, kUih, messages); }

// ---- version 4, module side --------------------------------------------------

void ModulePeer::SendS(int dlci, uint8_t kind) {
    Erm& e = erm_[dlci];
    // Only an RR settles the owed acknowledgement here. The next expected number goes in the top
    // three bits: REJ with vr 5 is 0x09 | 0xA0 = 0xA9.
    if (kind == kRr) e.ackOwed = false;
    Emit(dlci, true, static_cast<uint8_t>(kind | e.vr << 5), {});
}

// `ns` must be a key of e.unacked, which Pump ensures. The payload stays there until it is
// acknowledged, so it can be sent again.
void ModulePeer::SendI(int dlci, int ns) {
    Erm& e = erm_[dlci];
    const Bytes& payload = e.unacked[ns];
    // Number 3 with vr 5 gives 0x06 | 0xA0 = 0xA6. As the frame carries vr, no separate RR is owed
    // after it.
    const uint8_t control = static_cast<uint8_t>(ns << 1 | e.vr << 5);
    e.ackOwed = false;
    ++e.ownSent;
    // A lost frame is noted in `frames` but puts no octets in out_. lastLost keeps the same number
    // from being lost twice running, so its repeat gets through.
    if (knobs.dropOwnEvery && e.ownSent % 3 == 0 && ns != e.lastLost) {
        e.lastLost = ns;
        frames.push_back({true, dlci, "I (lost)", ns, e.vr, static_cast<int>(payload.size()), true});
        return;
    }
    if (ns == e.lastLost) e.lastLost = -1;
    Emit(dlci, true, control, payload);
    if (knobs.duplicate) Emit(dlci, true, control, payload);
}

void ModulePeer::Acknowledge(int dlci, int nr) {
    Erm& e = erm_[dlci];
    // `nr` is the next number the host expects, so it acknowledges those before it, modulo 8: va 6
    // and nr 1 give 3, for frames 6, 7 and 0.
    const int acked = (nr - e.va) & 7;
    if (acked > static_cast<int>(e.unacked.size())) return;  // acknowledges nothing sent
    while (e.va != nr) {
        e.unacked.erase(e.va);
        e.va = (e.va + 1) & 7;
    }
    // After a go-back, vs can lie behind the new va. With va and vs both 2 and frames 2 and 3
    // unacknowledged, nr 4 moves va to 4; vs - va is then 6 modulo 8, more than the 0 frames left,
    // so vs becomes 4.
    if (((e.vs - e.va) & 7) > static_cast<int>(e.unacked.size())) e.vs = e.va;
    e.timer = 0;
}

void ModulePeer::OnIFrame(int dlci, uint8_t control, const Bytes& info) {
    Erm& e = erm_[dlci];
    const int ns = (control >> 1) & 7;
    const int nr = control >> 5;
    ++e.received;
    // A frame lost once comes through when sent again, or loss and the window
    // could fall into step for good.
    if (knobs.dropEvery != 0 && e.received % knobs.dropEvery == 0 && ns != e.lastDropped) {
        e.lastDropped = ns;
        log[dlci].push_back("dropped I " + std::to_string(ns));
        return;
    }
    if (ns == e.lastDropped) e.lastDropped = -1;
    Acknowledge(dlci, nr);
    if (ns == e.vr) {
        ++e.inSequence;
        // vr does not move, so the host must send this number again. The repeat counts as a
        // further in-sequence frame and is accepted if its count is no multiple of rejectEvery.
        if (knobs.rejectEvery != 0 && e.inSequence % knobs.rejectEvery == 0) {
            log[dlci].push_back("REJ sent " + std::to_string(e.vr));
            SendS(dlci, kRej);
            e.rejSent = true;
            return;
        }
        Bytes& r = received[dlci];
        r.insert(r.end(), info.begin(), info.end());
        e.vr = (e.vr + 1) & 7;
        e.rejSent = false;
        e.ackOwed = true;
        if (!knobs.withholdRr) SendS(dlci, kRr);
    } else if (!e.rejSent) {
        // One REJ per gap: further frames out of sequence are ignored until an expected one is
        // accepted and clears rejSent.
        e.rejSent = true;
        log[dlci].push_back("REJ sent " + std::to_string(e.vr));
        SendS(dlci, kRej);
    }
    // The acknowledgement may have made room in the window.
    Pump();
}

void ModulePeer::OnSFrame(int dlci, uint8_t control) {
    Erm& e = erm_[dlci];
    const int nr = control >> 5;
    switch (control & 0x0F) {
    case kRr:
        Acknowledge(dlci, nr);
        // The host may have refused frames while it was busy, so sending restarts at the oldest
        // unacknowledged one.
        if (e.hostBusy) e.vs = e.va;
        e.hostBusy = false;
        break;
    case kRnr:
        Acknowledge(dlci, nr);
        e.hostBusy = true;
        log[dlci].push_back("RNR received");
        break;
    case kRej:
        Acknowledge(dlci, nr);
        // The number in a REJ acknowledges all before it; what is left goes out again from there
        // in the Pump below.
        e.vs = e.va;
        e.hostBusy = false;
        log[dlci].push_back("REJ received " + std::to_string(nr));
        break;
    default:
        break;
    }
    Pump();
}

// Fills the window of every open channel whose host is not busy. It can be called at any time and
// sends nothing when there is no room or no data.
void ModulePeer::Pump() {
    if (!V4()) return;
    for (int d = 1; d < 64; ++d) {
        Erm& e = erm_[d];
        if (!open[d] || e.hostBusy) continue;
        std::vector<int> batch;
        for (;;) {
            const int outstanding = (e.vs - e.va) & 7;
            if (outstanding >= k[d]) break;
            // Fewer outstanding than stored means vs was set back, so the stored frame is repeated
            // with the same contents. With 3 and 4 stored and vs back at 3, those two go first;
            // only then is a new frame 5 cut from `pending`, if k allows.
            if (outstanding >= static_cast<int>(e.unacked.size())) {
                if (e.pending.empty()) break;
                const size_t n = std::min(e.pending.size(), static_cast<size_t>(n1[d]));
                e.unacked[e.vs] = Bytes(e.pending.begin(), e.pending.begin() + static_cast<long>(n));
                e.pending.erase(e.pending.begin(), e.pending.begin() + static_cast<long>(n));
            }
            batch.push_back(e.vs);
            e.vs = (e.vs + 1) & 7;
        }
        // Numbers are gathered before sending so that pairs can be swapped: 0, 1, 2 goes out as 1,
        // 0, 2. A batch of one, as with a window of 1, keeps its order.
        if (knobs.reorder) {
            for (size_t i = 0; i + 1 < batch.size(); i += 2) std::swap(batch[i], batch[i + 1]);
        }
        for (int ns : batch) SendI(d, ns);
    }
}

// Counts octets not yet cut into frames, whereas Unacknowledged counts frames.
size_t ModulePeer::Unsent(int dlci) const { return erm_[dlci].pending.size(); }
size_t ModulePeer::Unacknowledged(int dlci) const { return erm_[dlci].unacked.size(); }

// Writes pcapRecords as a capture file, in the machine's own byte order, which a reader tells from
// the first word. False if the file can't be opened or closed properly.
bool ModulePeer::WritePcap(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const uint32_t header[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 236};
    std::fwrite(header, sizeof header, 1, f);
    // The times are made up, one second apart from 1: they show the order of the frames, not when
    // they passed.
    uint32_t seconds = 1;
    for (const Bytes& r : pcapRecords) {
        const uint32_t rec[4] = {seconds++, 0, static_cast<uint32_t>(r.size()), static_cast<uint32_t>(r.size())};
        std::fwrite(rec, sizeof rec, 1, f);
        std::fwrite(r.data(), r.size(), 1, f);
    }
    return std::fclose(f) == 0;
}

}  // namespace module_peer
