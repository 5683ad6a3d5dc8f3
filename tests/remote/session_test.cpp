// The viewer's messages after the handshake: the parser on buffers, the
// message loop on loopback, and the server thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/faults.h"
#include "platform/gdi.h"
#include "platform/input.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "platform/winsock.h"
#include "rfbsrv.h"
#include "support/fault_loop.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::input::InputEvent;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two digits make a byte; an odd last digit is ignored.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The protocol sends numbers with the high byte first.
Bytes U32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The server's format for a 16-bit frame, as a SetPixelFormat message.
Bytes PixelFormat16() { return Hex("000000001010000100" "1f001f001f0a050000" "0000"); }
// Type 2, a padding byte, a 16-bit count and four bytes per encoding. The count has room for 65535
// entries, the number the length tests use.
Bytes Encodings(const std::vector<uint32_t>& list) {
    Bytes out = {2, 0, uint8_t(list.size() >> 8), uint8_t(list.size())};
    for (uint32_t e : list) {
        Bytes word = U32(e);
        out.insert(out.end(), word.begin(), word.end());
    }
    return out;
}
Bytes Pointer(uint8_t mask, uint16_t x, uint16_t y) { return {5, mask, uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y)}; }
Bytes Key(bool down, uint32_t keysym) { return Concat({{4, uint8_t(down ? 1 : 0), 0, 0}, U32(keysym)}); }
Bytes Request(bool incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    return {3, uint8_t(incremental ? 1 : 0), uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y),
            uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h)};
}
// The length field always matches the text here; tests that need a false length build the 8-byte
// head themselves.
Bytes CutText(const std::string& text) {
    return Concat({{6, 0, 0, 0}, U32(static_cast<uint32_t>(text.size())), Bytes(text.begin(), text.end())});
}
Bytes Extension() { return Hex("0a01020304050607"); }

// Every message type the loop knows, one of each, as a viewer sends them.
struct NamedMessage {
    const char* name;
    Bytes bytes;
    const char16_t* shortText;  // shown when a close cuts it
};
// SetEncodings and CutText expect the general text for a closed socket, while the other types have
// a text of their own. The extension's text has no line end, and the tests compare it exactly.
std::vector<NamedMessage> KnownMessages() {
    const char16_t* closed = u"Close connection because of SOCKET_ERROR or Closed socket\r\n";
    return {{"SetPixelFormat", PixelFormat16(), u"Invalid rfbFramebufferUpdate length\r\n"},
            {"SetEncodings", Encodings({5, 0}), closed},
            {"UpdateRequest", Request(false, 0, 0, 10, 20), u"Invalid rfbFramebufferUpdateRequest length\r\n"},
            {"KeyEvent", Key(true, 0x61), u"Invalid rfbKeyEvent length\r\n"},
            {"PointerEvent", Pointer(1, 120, 160), u"Invalid rfbPointerEvent length\r\n"},
            {"CutText", CutText("abc"), closed},
            {"Extension", Extension(), u"Invalid rfbEnableExtensionRequest length"}};
}

// A sequence with an effect for each kind of message.
Bytes Script() {
    // Ten messages in 99 bytes. The last pointer position lies far outside the screen to show the
    // clamping, and the second request is incremental, so it must not add a rectangle.
    return Concat({Pointer(1, 120, 160), Key(true, 0x61), Key(false, 0x61), Request(false, 0, 0, 10, 20),
                   Request(true, 5, 5, 1, 1), PixelFormat16(), Encodings({5, 0}), CutText("abc"), Extension(),
                   Pointer(0, 0xFFFF, 0xFFFF)});
}

// A message source over a byte vector that stands in for the socket. It does not own the bytes, so
// they must outlive it.
struct Buffer {
    const Bytes* bytes;
    size_t at = 0;
    static bool Read(void* context, void* out, int size) {
        auto* b = static_cast<Buffer*>(context);
        // Compares with what is left instead of adding to the offset, so a huge size cannot
        // overflow the sum. A refused read consumes nothing, and the tests rely on that when they
        // check where the parser stopped.
        if (size < 0 || static_cast<size_t>(size) > b->bytes->size() - b->at) return false;
        memcpy(out, b->bytes->data() + b->at, static_cast<size_t>(size));
        b->at += static_cast<size_t>(size);
        return true;
    }
};

// Empties the tracker as it reads, so rectangles are seen once and the next call starts fresh.
std::vector<rfbsrv::Rect> PopAll(rfbsrv::UpdateTracker& tracker) {
    std::vector<rfbsrv::Rect> rects;
    rfbsrv::Rect r;
    while (tracker.PopUpdateRect(&r)) rects.push_back(r);
    return rects;
}

// The fields of a recorded event that two runs are compared by; the scan code is left out.
struct Event {
    int kind;
    DWORD flags, x, y;
    BYTE vk;
    bool operator==(const Event&) const = default;
};
std::vector<Event> Events() {
    std::vector<Event> out;
    for (const InputEvent& e : platform::input::Events()) out.push_back({e.kind, e.flags, e.x, e.y, e.vk});
    return out;
}

// What a sequence of whole messages does, read from a buffer: the results
// until the first one that is not handled, and where the parser stopped.
struct Parsed {
    std::vector<rfbsrv::Message> results;
    size_t at = 0;
};
// Takes the type byte itself, as the caller of HandleMessage has to, and passes the remaining
// bytes through the source. A result other than kHandled ends the loop and is the last entry.
// Events and rectangles stay in the recorder and the tracker for the test to check.
Parsed Parse(const Bytes& bytes, rfbsrv::UpdateTracker& tracker, rfbsrv::VncPointer& pointer) {
    Parsed parsed;
    Buffer buffer{&bytes};
    const rfbsrv::Source source{Buffer::Read, &buffer};
    while (buffer.at < bytes.size()) {
        // The type is a signed byte: 0xFF becomes -1 and 0x80 becomes -128.
        int type = static_cast<int8_t>(bytes[buffer.at++]);
        rfbsrv::Message m = rfbsrv::HandleMessage(type, source, tracker, pointer, nullptr);
        parsed.results.push_back(m);
        if (m != rfbsrv::Message::kHandled) break;
    }
    parsed.at = buffer.at;
    return parsed;
}

// The platform starts clean before the fixture's members are built.
struct CleanPlatform {
    CleanPlatform() { platform::Reset(); }
};

class Messages : public ::testing::Test, CleanPlatform {
protected:
    void SetUp() override {
        // The size sets the clamping and scaling of pointer positions, and the depth is what a
        // SetPixelFormat message is checked against, so it has to agree with PixelFormat16.
        tracker.screenWidth = 240;
        tracker.screenHeight = 320;
        tracker.bitsPerPixel = 16;
    }
    rfbsrv::UpdateTracker tracker;
    rfbsrv::VncPointer pointer;
};

TEST_F(Messages, ScriptHasItsEffects) {
    Bytes script = Script();
    Parsed p = Parse(script, tracker, pointer);
    EXPECT_EQ(p.at, script.size());
    EXPECT_EQ(p.results, std::vector<rfbsrv::Message>(10, rfbsrv::Message::kHandled));
    // Only the non-incremental request, inclusive.
    EXPECT_EQ(PopAll(tracker), (std::vector<rfbsrv::Rect>{{0, 0, 9, 19}}));
    std::vector<Event> events = Events();
    ASSERT_GE(events.size(), 4u);
    const DWORD move = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE;
    // Halfway across either axis: 120 * 65535 / 240 and 160 * 65535 / 320 both give 32767 after
    // rounding down.
    EXPECT_EQ(events.front(), (Event{InputEvent::kMouse, move | MOUSEEVENTF_LEFTDOWN, 32767, 32767, 0}));
    // Beyond the screen: clamped to its last pixel.
    EXPECT_EQ(events.back(), (Event{InputEvent::kMouse, move | MOUSEEVENTF_LEFTUP, 239 * 65535 / 240, 319 * 65535 / 320, 0}));
    // Counts the events for the A key, its press and its release, without fixing what other keys
    // might be injected around them.
    int keys = 0;
    for (const Event& e : events) keys += e.kind == InputEvent::kKey && e.vk == 'A';
    EXPECT_EQ(keys, 2);
}

// Positions are clamped to size - 1 before scaling, so 240 of 240 gives the same 65261 as 239.
// 40000 * 65535 is 2621400000, more than a signed 32-bit number holds, and must still give 52428.
// A size of 0 gives 0 instead of a division by zero.
TEST(PointerScale, ClampsAndComputesInSixtyFourBits) {
    const struct {
        unsigned position;
        int size;
        LONG scaled;
    } cases[] = {{0, 240, 0},          {120, 240, 32767},     {239, 240, 65261}, {240, 240, 65261},
                 {65535, 240, 65261},  {65535, 65535, 65534}, {40000, 50000, 52428}, {5, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(rfbsrv::ScalePointer(c.position, c.size), c.scaled) << c.position << " of " << c.size;
    }
}

TEST_F(Messages, EveryTruncationIsShortAndReadsNothingBeyond) {
    for (const NamedMessage& m : KnownMessages()) {
        // Starts at one byte, because Parse needs the type, and stops one short of the whole
        // message.
        for (size_t length = 1; length < m.bytes.size(); ++length) {
            Bytes cut(m.bytes.begin(), m.bytes.begin() + static_cast<long>(length));
            Parsed p = Parse(cut, tracker, pointer);
            EXPECT_EQ(p.results, std::vector<rfbsrv::Message>{rfbsrv::Message::kShort}) << m.name << " cut at " << length;
        }
    }
    // Checked once after all the cuts, as nothing is cleared between them: an incomplete message
    // must have no effect, not even from the fields that did arrive.
    EXPECT_TRUE(PopAll(tracker).empty());
    EXPECT_TRUE(platform::input::Events().empty());
}

TEST_F(Messages, UnknownTypesStopTheStream) {
    for (int type : {1, 7, 9, 11, 127, 0x80, 0xFF}) {
        Bytes bytes = Concat({{uint8_t(type)}, Key(true, 0x61)});
        Parsed p = Parse(bytes, tracker, pointer);
        EXPECT_EQ(p.results, std::vector<rfbsrv::Message>{rfbsrv::Message::kUnknown}) << type;
        // Only the type byte may be consumed. The length of an unknown message is not known, so
        // the parser cannot find the start of the next one, and the key behind it must stay
        // unread.
        EXPECT_EQ(p.at, 1u) << type;
    }
    EXPECT_TRUE(platform::input::Events().empty());
}

TEST_F(Messages, LengthsFromTheViewerAreBounded) {
    // The largest count the 16-bit field can hold: 4 + 4 * 65535 = 262144 bytes. The key after
    // them shows that the parser skipped exactly that many.
    std::vector<uint32_t> many(65535, 0);
    Bytes longEncodings = Concat({Encodings(many), Key(true, 0x61)});
    Parsed p = Parse(longEncodings, tracker, pointer);
    EXPECT_EQ(p.results, std::vector<rfbsrv::Message>(2, rfbsrv::Message::kHandled));
    EXPECT_EQ(p.at, longEncodings.size());

    // A cut text of exactly 1 MiB is read and dropped; one byte more ends it.
    std::string mib(rfbsrv::kMostCutText, 'x');
    Bytes largest = CutText(mib);
    EXPECT_EQ(Parse(largest, tracker, pointer).results, std::vector<rfbsrv::Message>{rfbsrv::Message::kHandled});
    // The two lengths are the first one beyond the limit and the largest possible, which would be
    // -1 as a signed 32-bit number.
    for (uint32_t length : {rfbsrv::kMostCutText + 1, 0xFFFFFFFFu}) {
        Bytes head = Concat({{6, 0, 0, 0}, U32(length), Bytes(16, 'x')});
        Parsed cut = Parse(head, tracker, pointer);
        EXPECT_EQ(cut.results, std::vector<rfbsrv::Message>{rfbsrv::Message::kTooLong}) << length;
        // The parser stops behind the 8-byte head: the length is refused before any of the 16 text
        // bytes is read.
        EXPECT_EQ(cut.at, 8u);
    }
}

TEST_F(Messages, PixelFormatInTheLoopIsCheckedAsInTheHandshake) {
    Bytes depthZero = PixelFormat16();
    // Byte 4 of the message is the bits per pixel and byte 5 the depth. This combination of 8 and
    // 0 is accepted even though the tracker has 16 bits.
    depthZero[4] = 8;
    depthZero[5] = 0;
    Bytes wrongShift = PixelFormat16();
    // Byte 14 is the red shift, which is 10 in the server's own format.
    wrongShift[14] = 11;
    Bytes wrongBpp = PixelFormat16();
    wrongBpp[4] = 32;
    EXPECT_EQ(Parse(PixelFormat16(), tracker, pointer).results, std::vector<rfbsrv::Message>{rfbsrv::Message::kHandled});
    EXPECT_EQ(Parse(depthZero, tracker, pointer).results, std::vector<rfbsrv::Message>{rfbsrv::Message::kHandled});
    for (const Bytes& bad : {wrongShift, wrongBpp}) {
        EXPECT_EQ(Parse(bad, tracker, pointer).results, std::vector<rfbsrv::Message>{rfbsrv::Message::kUnsupported});
    }
}

// Valid sequences with bytes changed, dropped and inserted at random: every
// result is one of the parser's, and no read leaves the buffer (the
// sanitizers watch the reads).
TEST_F(Messages, SeededMutationsNeverReadBeyondTheirBytes) {
    // The seed is fixed, and the generator's output is defined by the standard, so a failing run
    // can be repeated. The modulo keeps it that way, since the library's distributions may differ
    // between implementations.
    std::mt19937 random(20261215);
    const std::vector<NamedMessage> known = KnownMessages();
    for (int run = 0; run < 3000; ++run) {
        Bytes bytes;
        int count = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            const Bytes& m = known[random() % known.size()].bytes;
            bytes.insert(bytes.end(), m.begin(), m.end());
        }
        int edits = 1 + static_cast<int>(random() % 4);
        // Edits can remove all the bytes, and the modulo below would then divide by zero.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            size_t at = random() % bytes.size();
            switch (random() % 4) {
                case 0: bytes[at] = static_cast<uint8_t>(random()); break;
                case 1: bytes.erase(bytes.begin() + static_cast<long>(at)); break;
                case 2: bytes.insert(bytes.begin() + static_cast<long>(at), static_cast<uint8_t>(random())); break;
                default: bytes.resize(at); break;
            }
        }
        // The edited vector can have spare capacity, where a read past the end might go unnoticed;
        // the fresh copy puts the end of the allocation at the end of the data.
        Bytes exact(bytes);  // a buffer of exactly its size
        Parsed p = Parse(exact, tracker, pointer);
        ASSERT_LE(p.at, exact.size());
        // A result other than kHandled may come last but never before another one, as the stream
        // cannot be followed after it.
        for (size_t i = 0; i + 1 < p.results.size(); ++i) ASSERT_EQ(p.results[i], rfbsrv::Message::kHandled);
        // Drops the effects of this run so they do not pile up over 3000 runs.
        PopAll(tracker);
        platform::input::ClearEvents();
    }
}

// ---- The message loop on loopback ----

std::vector<std::u16string> Shown() {
    // The report box may still be on its way when a session ends, so this waits for it before
    // collecting. Boxes come first and debug lines after them, whatever their order in time; a
    // test that expects a single text therefore checks both places at once.
    rfbsrv::WaitForReportBox();
    std::vector<std::u16string> texts;
    for (const auto& box : platform::system::MessageBoxes()) texts.push_back(box.text);
    for (const auto& line : platform::debug_output::Lines()) texts.push_back(line);
    return texts;
}

// For cases where other texts may be shown beside the expected one.
bool Has(const std::vector<std::u16string>& texts, const std::u16string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

const size_t kViewerHandshake = 12 + 1 + 20 + 8;  // what the viewer sends up to the loop

// Runs a real server thread against a viewer on loopback, with settings in the registry. OneViewer
// is the server's side and Handshake the viewer's, and Run joins them for one exchange of
// messages. The received byte count keeps the two in step, so tests need no sleeps.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        HKEY key = nullptr;
        // SetDword opens this key without creating it, so it has to exist before a setting is
        // written.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, nullptr, 0, 0, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        SetDword(u"Verbosity", 6);
        // The server keeps asking for port 5900 while the host uses another. Viewers therefore
        // take the port from WaitForListening and do not connect to 5900 themselves.
        platform::winsock::RedirectPort(5900, 0);
    }
    void TearDown() override {
        // A report still being shown must finish before the platform is reset under it.
        rfbsrv::WaitForReportBox();
        EXPECT_EQ(platform::winsock::OpenSockets(), 0);
        // The connect state is global and would otherwise carry over into the next test.
        rfbsrv::SetConnectState(rfbsrv::kIdle);
        platform::Reset();
    }
    void SetDword(const char16_t* name, DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, 0, &key), ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
        RegCloseKey(key);
    }

    // A server that serves one viewer: handshake, then the loop.
    struct OneViewer {
        rfbsrv::VncServer server;
        std::thread thread;
        // Stays 99 if no viewer was accepted, so a check for 0 cannot pass by accident.
        int negotiated = 99;
        // Virtual microseconds; the handshake's own waits may move the clock
        // before the loop starts.
        uint64_t loopAt = 0;
        uint64_t endedAt = 0;
        std::vector<rfbsrv::Rect> rects;
        OneViewer() {
            server.tracker.screenWidth = 240;
            server.tracker.screenHeight = 320;
            server.tracker.bitsPerPixel = 16;
            // Started in the constructor's body, when all members are initialised, even those
            // declared after the thread. The test reads the results after Join, which makes the
            // thread's writes visible without a lock.
            thread = std::thread([this] {
                if (server.AcceptClient(5900) != 0) return;
                negotiated = server.Negotiate();
                loopAt = platform::clock::NowMicroseconds();
                // Entered only after a successful handshake; otherwise the two times enclose
                // nothing and the connection is simply closed.
                if (negotiated == 0) server.RunSession(nullptr);
                endedAt = platform::clock::NowMicroseconds();
                server.CloseConnection();
                rects = PopAll(server.tracker);
            });
        }
        void Join() {
            // Lets Join be called by the test and again by the destructor; the latter also covers
            // a test that leaves early.
            if (thread.joinable()) thread.join();
        }
        ~OneViewer() { Join(); }
    };

    // Connects and completes the handshake without a password.
    int Handshake() {
        // The received count grows across connections, so the waits for this viewer are measured
        // from here.
        base_ = platform::winsock::ReceivedBytes();
        int fd = peer::Connect(platform::winsock::WaitForListening(5900, 30000));
        EXPECT_GE(fd, 0);
        peer::Send(fd, Concat({Hex("524642203030332e3030330a"), {1}}));
        // The server's side of the handshake: 12 bytes of version, 4 of security type, 24 of
        // screen description and an 11-byte name, 51 in all.
        EXPECT_EQ(peer::Recv(fd, 12 + 4 + 24 + 11).size(), 51u);
        peer::Send(fd, Concat({PixelFormat16(), Encodings({0})}));
        // Returns once the server has read all 41 bytes of the handshake, so that what a test
        // sends next arrives in the message loop.
        EXPECT_TRUE(platform::winsock::WaitForReceivedBytes(base_ + kViewerHandshake));
        return fd;
    }

    uint64_t base_ = 0;  // bytes the server had read before this viewer

    struct Outcome {
        std::vector<Event> events;
        std::vector<rfbsrv::Rect> rects;
        std::vector<std::u16string> shown;
    };

    // Sends `bytes` after the handshake, the first `split` of them only
    // once the server has read the rest of the handshake and those; then
    // either ends the viewer's side (the server reads the end) or waits
    // for the server to close.
    Outcome Run(const Bytes& bytes, size_t split = 0, bool endSending = true) {
        // Clears what earlier runs recorded, since one test may call this many times and compares
        // the outcomes.
        platform::input::ClearEvents();
        platform::system::ClearMessageBoxes();
        platform::debug_output::Reset();
        Outcome outcome;
        {
            OneViewer one;
            int fd = Handshake();
            std::vector<size_t> pieces;
            // With a split of 0 the bytes go out in one piece and the callback is never called.
            if (split != 0) pieces.push_back(split);
            peer::Send(fd, bytes, pieces, [&](size_t sent) {
                // Holds back the rest until the server has consumed the first piece. Without this
                // wait the two pieces could arrive together and the split would test nothing.
                EXPECT_TRUE(platform::winsock::WaitForReceivedBytes(base_ + kViewerHandshake + sent)) << "server stopped reading";
            });
            // Without this the viewer stays connected, so the session has to end by the server's
            // own decision; the tests for refused messages depend on that.
            if (endSending) peer::CloseSending(fd);
            // Reads until the server closes, which also keeps its output from filling the
            // connection.
            peer::RecvAll(fd);
            one.Join();
            peer::Close(fd);
            EXPECT_EQ(one.negotiated, 0);
            // Copied after Join, since the server thread fills the rectangles as its last step.
            outcome.rects = one.rects;
        }
        outcome.events = Events();
        outcome.shown = Shown();
        return outcome;
    }
};

TEST_F(Session, SplitAtEveryByteGivesTheSameResult) {
    const Bytes script = Script();
    Outcome whole = Run(script);
    EXPECT_EQ(whole.rects, (std::vector<rfbsrv::Rect>{{0, 0, 9, 19}}));
    EXPECT_FALSE(whole.events.empty());
    EXPECT_EQ(whole.shown, std::vector<std::u16string>{u"Close connection because of SOCKET_ERROR or Closed socket\r\n"});
    // The script has 99 bytes, so this makes 98 connections, with the cut inside each field and at
    // each message border.
    for (size_t split = 1; split < script.size(); ++split) {
        Outcome o = Run(script, split);
        EXPECT_EQ(o.events, whole.events) << "split at " << split;
        EXPECT_EQ(o.rects, whole.rects) << "split at " << split;
        EXPECT_EQ(o.shown, whole.shown) << "split at " << split;
    }
}

TEST_F(Session, MessageCutByACloseEndsWithItsText) {
    for (const NamedMessage& m : KnownMessages()) {
        for (size_t length = 1; length < m.bytes.size(); ++length) {
            // Each cut needs its own connection, because the session ends with the short message.
            Outcome o = Run(Bytes(m.bytes.begin(), m.bytes.begin() + static_cast<long>(length)));
            EXPECT_EQ(o.shown, std::vector<std::u16string>{m.shortText}) << m.name << " cut at " << length;
            EXPECT_TRUE(o.events.empty());
            EXPECT_TRUE(o.rects.empty());
        }
    }
}

TEST_F(Session, UnknownTypeEndsTheConnection) {
    for (int type : {1, 7, 9, 11, 127, 0xFF}) {
        // What follows the type is never read as a message.
        Outcome o = Run(Concat({{uint8_t(type)}, Key(true, 0x61)}), 0, false);
        EXPECT_TRUE(Has(o.shown, u"Unknown VNC-packet -> discard\r\n")) << type;
        // The number is shown as the signed byte the loop works with: type 0xFF appears as -1.
        int signedType = static_cast<int8_t>(type);
        EXPECT_TRUE(Has(o.shown, u"Unknown packet " + platform::FromUtf8(std::to_string(signedType)))) << type;
        EXPECT_TRUE(o.events.empty()) << type;
    }
}

TEST_F(Session, OversizedMessages) {
    // A cut text that claims 4 GiB ends the connection at its head.
    Outcome cut = Run(Concat({{6, 0, 0, 0}, U32(0xFFFFFFFFu), Key(true, 0x61)}), 0, false);
    EXPECT_EQ(cut.shown, std::vector<std::u16string>{u"Cut text too long\r\n"});
    // The key follows the head directly. It must not be injected, whether as a message or after
    // being swallowed as text.
    EXPECT_TRUE(cut.events.empty());
    // 65535 encodings are read whole; the key after them is a key.
    Outcome many = Run(Concat({Encodings(std::vector<uint32_t>(65535, 5)), Key(true, 0x61), Key(false, 0x61)}));
    // One press and one release: the loop found the next message right behind 262144 bytes of
    // encodings, which no single small read could hold.
    EXPECT_EQ(many.events.size(), 2u);
    EXPECT_EQ(many.shown, std::vector<std::u16string>{u"Close connection because of SOCKET_ERROR or Closed socket\r\n"});
}

TEST_F(Session, UnsupportedFormatEndsTheConnection) {
    Bytes wrongShift = PixelFormat16();
    wrongShift[14] = 11;
    // The viewer does not end its side, so the single text shown comes from the format and not
    // from a closed socket.
    Outcome o = Run(Concat({wrongShift, Key(true, 0x61)}), 0, false);
    EXPECT_EQ(o.shown, std::vector<std::u16string>{u"Client requests unsupported format\r\n"});
    EXPECT_TRUE(o.events.empty());
}

// A silent viewer on the virtual clock: every empty wait moves it 2 s.
TEST_F(Session, TimeoutEndsASilentViewerAtItsWait) {
    const struct {
        DWORD timeout;
        uint64_t endSeconds;
    } cases[] = {{10, 14}, {1, 4}, {2, 6}};
    for (const auto& c : cases) {
        // Set before the server starts, so the session finds the value whenever it reads it.
        SetDword(u"Timeout", c.timeout);
        platform::clock::UseVirtualTime();
        platform::system::ClearMessageBoxes();
        platform::debug_output::Reset();
        {
            OneViewer one;
            int fd = Handshake();
            peer::RecvAll(fd);  // until the server closes
            one.Join();
            peer::Close(fd);
            // Measured from the start of the loop, because waits in the handshake may already have
            // moved the clock. In virtual time the comparison can be exact.
            EXPECT_EQ(one.endedAt - one.loopAt, c.endSeconds * 1000000) << "Timeout " << c.timeout;
        }
        EXPECT_EQ(Shown(), std::vector<std::u16string>{u"Close connection because of timeout\r\n"}) << c.timeout;
        platform::clock::UseRealTime();
    }
}

TEST_F(Session, ActiveZeroEndsTheLoop) {
    platform::clock::UseVirtualTime();
    // Cleared before the loop: it returns without a wait.
    SetDword(u"Active", 0);
    {
        OneViewer one;
        int fd = Handshake();
        peer::RecvAll(fd);
        one.Join();
        peer::Close(fd);
        // Not a single wait has passed, as each would have moved the virtual clock.
        EXPECT_EQ(one.endedAt - one.loopAt, 0u);
    }
    EXPECT_TRUE(Shown().empty());

    // Cleared during the connection: noticed at the next check, 10 s after
    // the last one, within one more wait.
    SetDword(u"Active", 1);
    {
        OneViewer one;
        int fd = Handshake();
        peer::Send(fd, Key(true, 0x61));
        // The 8 bytes of the key have been read, so the loop is running and has got past its check
        // while Active was still 1.
        EXPECT_TRUE(platform::winsock::WaitForReceivedBytes(base_ + kViewerHandshake + 8));
        SetDword(u"Active", 0);
        // Read after the change: the clock may move between the two lines, and the earlier time
        // would make the upper bound below too tight.
        const uint64_t clearedBy = platform::clock::NowMicroseconds();
        peer::RecvAll(fd);
        one.Join();
        peer::Close(fd);
        EXPECT_GT(one.endedAt - one.loopAt, 10000000u);
        // 12 s is the 10 s between two checks plus one wait of 2 s in which the check can fall
        // due.
        EXPECT_LE(one.endedAt, clearedBy + 12000000u);
    }
    EXPECT_EQ(Shown(), std::vector<std::u16string>{u"Close connection because of Active Registry-Key\r\n"});
}

// ---- The server thread ----

std::u16string ConnectedTo(DWORD* size) {
    // Returns "?" when the key or the value is missing or has another type, which keeps these
    // cases apart from an empty string. The size comes back in bytes as stored, but is left
    // untouched if the key cannot be opened.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, 0, &key) != ERROR_SUCCESS) return u"?";
    char16_t text[64] = {};
    *size = sizeof(text);
    DWORD type = 0;
    LONG result = RegQueryValueExW(key, u"ConnectedTo", nullptr, &type, reinterpret_cast<BYTE*>(text), size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ ? std::u16string(text) : u"?";
}

// Tests the server's own thread, which accepts, serves and listens again by itself, where Session
// drives these steps one at a time. It needs a screen, because a connected viewer is sent
// captures.
class Server : public Session {
protected:
    void SetUp() override {
        Session::SetUp();
        platform::gdi::SetScreen(240, 320, 16);
    }
    // Waits (real time, 30 s at most) until `done` holds.
    template <typename Done>
    static bool WaitFor(Done done) {
        // Sleeps on the host's clock, so it also makes progress in tests that hold the virtual
        // clock still.
        for (int i = 0; i < 30000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    static bool WaitForState(DWORD state) {
        return WaitFor([state] { return rfbsrv::ConnectState() == state; });
    }
};

TEST_F(Server, ServesAViewerThenListensAgain) {
    rfbsrv::VncServer server;
    ASSERT_TRUE(server.Start(nullptr));
    // Several rounds on one server show that a finished session leaves it able to serve the next.
    for (int round = 0; round < 3; ++round) {
        int fd = Handshake();
        ASSERT_TRUE(WaitForState(rfbsrv::kConnected));
        DWORD size = 0;
        EXPECT_EQ(ConnectedTo(&size), u"Client 127.0.0.1");
        // 16 characters and the zero make 34 bytes.
        EXPECT_EQ(size, sizeof(u"Client 127.0.0.1"));  // with its terminating zero
        peer::Reader reader(fd);  // takes the capture's updates
        // Ends the viewer's sending side while the reader keeps receiving, so the server sees the
        // end of the stream without being blocked by an update.
        peer::CloseSending(fd);
        EXPECT_TRUE(WaitForState(rfbsrv::kIdle));
        // Waits until the server listens again before looking at the registry, where the viewer's
        // name must be gone by then.
        ASSERT_NE(platform::winsock::WaitForListening(5900, 30000), 0);
        EXPECT_EQ(ConnectedTo(&size), u"");
        // An empty string is still stored with its terminating zero, one 16-bit unit.
        EXPECT_EQ(size, 2u);
    }
    server.Stop();
}

TEST_F(Server, InactiveRefusesEveryViewer) {
    SetDword(u"Active", 0);
    rfbsrv::VncServer server;
    ASSERT_TRUE(server.Start(nullptr));
    int fd = peer::Connect(platform::winsock::WaitForListening(5900, 30000));
    // Not even the version is sent: the connection is accepted and closed at once.
    EXPECT_TRUE(peer::RecvAll(fd).empty());
    peer::Close(fd);
    EXPECT_TRUE(WaitForState(rfbsrv::kRefused));
    // Stopped before the texts are collected, so the thread can add no more.
    server.Stop();
    EXPECT_TRUE(Has(Shown(), u"VNC already connected\r\n"));
}

TEST_F(Server, SecondViewerWaitsAndIsDroppedWhenTheFirstEnds) {
    rfbsrv::VncServer server;
    ASSERT_TRUE(server.Start(nullptr));
    int first = Handshake();
    ASSERT_TRUE(WaitForState(rfbsrv::kConnected));
    const uint16_t port = platform::winsock::BoundHostPort(5900);
    // The host completes the connection without an accept by the server, so this succeeds although
    // the first viewer is still being served.
    int second = peer::Connect(port);  // into the backlog
    ASSERT_GE(second, 0);
    {
        // The inner scope ends the reader, and with it the first viewer's socket, before the
        // second one is examined.
        peer::Reader reader(first);
        peer::CloseSending(first);
        EXPECT_TRUE(WaitForState(rfbsrv::kIdle));
    }
    // The second never saw the server's version.
    EXPECT_TRUE(peer::RecvAll(second).empty());
    peer::Close(second);
    ASSERT_NE(platform::winsock::WaitForListening(5900, 30000), 0);
    server.Stop();
}

TEST_F(Server, FailedBindWaitsASecondBeforeTheNextTry) {
    platform::clock::UseVirtualTime();
    // Refuses the first two binds, so the third try is the one that listens.
    platform::faults::Arm(platform::faults::Point::SocketBind, 0, 2);
    rfbsrv::VncServer server;
    ASSERT_TRUE(server.Start(nullptr));
    // The clock may be moved only once the thread is in its wait. Advanced earlier, the wait would
    // start from the later time and last longer than the test allows for.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1, 30000));
    EXPECT_EQ(platform::faults::Hits(platform::faults::Point::SocketBind), 1u);
    // One millisecond short of the second, after which no new try may have been made; the next
    // advance completes it.
    platform::clock::Advance(999000);
    EXPECT_EQ(platform::faults::Hits(platform::faults::Point::SocketBind), 1u);
    platform::clock::Advance(1000);
    // The second try fails and waits again; the third listens.
    ASSERT_TRUE(WaitFor([] { return platform::faults::Hits(platform::faults::Point::SocketBind) == 2; }));
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1, 30000));
    platform::clock::Advance(1000000);
    EXPECT_NE(platform::winsock::WaitForListening(5900, 30000), 0);
    server.Stop();
    platform::clock::UseRealTime();
}

// Each use of each resource the start takes, refused in turn once and from
// then on: the start fails, or the server listens, or its thread sits out
// the wait before its next try; stopped and gone, it leaves nothing behind.
TEST_F(Server, EachUseRefusedInTheStartLeavesNothing) {
    using platform::faults::Point;
    platform::clock::UseVirtualTime();
    // Declared outside the body because the check destroys it, even after a body that failed
    // halfway.
    std::unique_ptr<rfbsrv::VncServer> server;
    support::FaultLoop loop;
    loop.body = [&] {
        server = std::make_unique<rfbsrv::VncServer>();
        if (!server->Started() || !server->Start(nullptr)) return false;
        // Either end counts as a start that worked: a listening socket, or a thread waiting to try
        // again. In virtual time that wait does not pass by itself, so it can be observed.
        return WaitFor([] {
            return platform::winsock::WaitForListening(5900, 1) != 0 || platform::clock::TimedWaiters() > 0;
        });
    };
    loop.check = [&](const support::FaultRun&) {
        // Destroys the server without calling Stop, so the destructor has to end the thread and
        // release what was taken.
        server.reset();
        // A report box may hold resources of its own and has to be gone before leftovers are
        // counted.
        rfbsrv::WaitForReportBox();
    };
    const auto results = support::RunFaultLoops(
        loop, {Point::WsaStartup, Point::EventCreate, Point::ThreadCreate, Point::SocketCreate, Point::SocketBind});
    for (const support::FaultLoopResult& r : results) {
        EXPECT_TRUE(r.Clean()) << r;
        // A point that was never refused would pass without testing anything, so each has to have
        // been reached.
        EXPECT_GT(r.refused, 0u) << r;
    }
    platform::clock::UseRealTime();
}

// The program's end: stopping works wherever the thread is.
TEST_F(Server, StopEndsTheThreadWhereverItIs) {
    // The remainder by three chooses where the thread is: just started in seven rounds, listening
    // in seven, and serving a viewer in six.
    for (int round = 0; round < 20; ++round) {
        rfbsrv::VncServer server;
        ASSERT_TRUE(server.Start(nullptr));
        if (round % 3 == 1) {
            ASSERT_NE(platform::winsock::WaitForListening(5900, 30000), 0);
        } else if (round % 3 == 2) {
            int fd = Handshake();
            ASSERT_TRUE(WaitForState(rfbsrv::kConnected));
            peer::Reader reader(fd);
            server.Stop();
            // Checked without waiting, so the state has to be idle by the time Stop returns,
            // although the viewer has not closed its side.
            EXPECT_EQ(rfbsrv::ConnectState(), rfbsrv::kIdle);
            continue;
        }
        // For remainder 0 nothing was waited for, so the thread may be anywhere between its start
        // and listening.
        server.Stop();
        EXPECT_EQ(platform::winsock::OpenSockets(), 0);
    }
}

}  // namespace
