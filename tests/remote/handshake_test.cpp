// The handshake on loopback against a test viewer, and the password forms.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/system.h"
#include "platform/winsock.h"
#include "rfbsrv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The parts are joined in the order given, and an empty part adds nothing; ViewerScript relies on
// that when there is no password answer.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The boxes shown, once the last one has closed.
std::vector<platform::system::MessageBoxRecord> Boxes() {
    rfbsrv::WaitForReportBox();
    return platform::system::MessageBoxes();
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Two digits make a byte, and a last odd digit is dropped without an error. Literals written side
// by side are one string here, so the gaps between fields are only for the reader.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The challenge the tests choose and its answer for the key "password",
// computed with an independent DES (bit-reversed key bytes, ECB).
const Bytes kChallenge = Hex("000102030405060708090a0b0c0d0e0f");
const Bytes kAnswer = Hex("b866924125c8eebb9debc1db61c538e2");

// The server's format for a 16-bit frame, as a SetPixelFormat message.
Bytes PixelFormat16() { return Hex("000000001010000100" "1f001f001f0a050000" "0000"); }
// The count is sent in two bytes with the high one fixed at zero, so a list may hold at most 255
// entries. Each takes four bytes, high byte first: two encodings make a message of 4 + 8 = 12
// bytes.
Bytes Encodings(std::initializer_list<uint32_t> list) {
    Bytes out = {2, 0, 0, static_cast<uint8_t>(list.size())};
    for (uint32_t e : list) out.insert(out.end(), {uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)});
    return out;
}

// Width 240 and height 320 come first, then the 16-byte pixel format, then the name's length and
// the name. The length 0x0b must stay equal to the 11 characters of the text. The format has the
// same values as PixelFormat16, which is why the server accepts that message.
const Bytes kServerInit16 = Concat({Hex("00f00140" "10100001" "001f001f001f" "0a0500" "000000" "0000000b"),
                                    Text("Zov_Castrel")});
// Only the pixel format differs from the 16-bit form: 32 bits a pixel with a depth of 24, maxima
// of 255 and shifts of 16, 8 and 0.
const Bytes kServerInit32 = Concat({Hex("00f00140" "20180001" "00ff00ff00ff" "100800" "000000" "0000000b"),
                                    Text("Zov_Castrel")});

class Handshake : public ::testing::Test {
protected:
    // The table tests call this again for each case, so it has to start from nothing: Reset drops
    // the registry key and the settings of the case before. The key is made here because the Set
    // helpers only open it.
    void SetUp() override {
        platform::Reset();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, nullptr, 0, 0, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // The tests ask WaitForListening for the port that really stands for 5900 and connect to
        // that one.
        platform::winsock::RedirectPort(5900, 0);
        platform::random::UseBytes(kChallenge);
    }
    // The box is waited for before Reset, so that a report still on screen does not run into the
    // next case. The socket count catches a connection or listener that a test left open.
    void TearDown() override {
        rfbsrv::WaitForReportBox();
        EXPECT_EQ(platform::winsock::OpenSockets(), 0);
        platform::Reset();
    }

    // The bytes are stored as given, with no terminator added, so a test can store text that lacks
    // one. A failed ASSERT here ends only the helper, not the test that called it.
    void SetPassword(DWORD type, const Bytes& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, 0, &key), ERROR_SUCCESS);
        RegSetValueExW(key, u"Password", 0, type, value.data(), static_cast<DWORD>(value.size()));
        RegCloseKey(key);
    }
    // The stored size counts the closing zero character: eight letters make 18 bytes.
    void SetText(const std::u16string& text) {
        Bytes value(reinterpret_cast<const uint8_t*>(text.c_str()),
                    reinterpret_cast<const uint8_t*>(text.c_str() + text.size() + 1));
        SetPassword(REG_SZ, value);
    }
    void SetDword(const char16_t* name, DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, 0, &key), ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
        RegCloseKey(key);
    }

    // 99 is a value no test expects from the server, so it shows up when AcceptClient failed and
    // Negotiate did not run.
    struct Outcome {
        int result = 99;
        DWORD encoding = 99;
        Bytes received;
    };

    // One connection: the viewer sends `script` in `pieces`, each only once
    // the server has read all before it (or sends the first `closeAfter`
    // bytes and ends its side), then reads until the server closes. The
    // script holds no more than the server reads, so neither side closes on
    // unread data (which would reset the connection and lose what was sent).
    Outcome Run(const Bytes& script, int bitsPerPixel = 16, const std::vector<size_t>& pieces = {},
                size_t closeAfter = SIZE_MAX) {
        Outcome outcome;
        rfbsrv::VncServer server;
        EXPECT_TRUE(server.Started());
        server.tracker.screenWidth = 240;
        server.tracker.screenHeight = 320;
        server.tracker.bitsPerPixel = bitsPerPixel;
        // The server runs on its own thread because both ends block on each other. The thread
        // writes `outcome` and uses `server` by reference, so it must be joined before either goes
        // out of scope, and the result is read only after that.
        std::thread serverThread([&] {
            if (server.AcceptClient(5900) != 0) return;
            outcome.result = server.Negotiate();
            outcome.encoding = server.tracker.encoding;
            // This close is what ends the viewer's RecvAll below; without it the two sides would
            // wait for each other.
            server.CloseConnection();
        });
        uint16_t port = platform::winsock::WaitForListening(5900, 30000);
        int fd = peer::Connect(port);
        EXPECT_GE(fd, 0);
        // The platform's count runs on across connections, so the waits below add to its value at
        // this point. It is taken before the first send, when the server has nothing of this
        // script to read.
        const uint64_t readBefore = platform::winsock::ReceivedBytes();
        // With `closeAfter` the viewer ends only its sending side, so it can still read what the
        // server sent before it found the end of the stream.
        if (closeAfter != SIZE_MAX) {
            peer::Send(fd, Bytes(script.begin(), script.begin() + static_cast<long>(closeAfter)));
            peer::CloseSending(fd);
        } else {
            peer::Send(fd, script, pieces, [&](size_t sent) {
                EXPECT_TRUE(platform::winsock::WaitForReceivedBytes(readBefore + sent)) << "server stopped reading";
            });
        }
        outcome.received = peer::RecvAll(fd);
        peer::Close(fd);
        serverThread.join();
        return outcome;
    }
};

// The parts are the version (12 bytes), the answer (16, or none without a password), the
// ClientInit byte and the tail. With an answer, a 20-byte format and two encodings the script is
// 61 bytes long, and the parts start at 0, 12, 28, 29 and 49; the tests that cut or stop the
// script count on these offsets.
Bytes ViewerScript(const Bytes& response, const Bytes& tail) {
    return Concat({Text("RFB 003.003\n"), response, {1}, tail});
}

TEST_F(Handshake, WithoutPasswordBytesAreExact) {
    Outcome o = Run(ViewerScript({}, Concat({PixelFormat16(), Encodings({0})})));
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.encoding, rfbsrv::kEncodingRaw);
    // Without a password the server sends security type 1 and goes straight on to ServerInit:
    // there is no challenge and no result word.
    EXPECT_EQ(o.received, Concat({Text("RFB 003.005\n"), Hex("00000001"), kServerInit16}));
}

TEST_F(Handshake, ThirtyTwoBitScreenIsAnnouncedAsItIsSent) {
    Bytes format = Hex("00000000" "20180001" "00ff00ff00ff" "100800" "000000");
    Outcome o = Run(ViewerScript({}, Concat({format, Encodings({5, 0})})), 32);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.encoding, rfbsrv::kEncodingHextile);
    EXPECT_EQ(o.received, Concat({Text("RFB 003.005\n"), Hex("00000001"), kServerInit32}));
}

TEST_F(Handshake, PasswordFormsAuthenticateWithTheirFirstEightCharacters) {
    const struct {
        const char* name;
        std::u16string text;  // empty: binary
    } cases[] = {{"plain", u"password"}, {"ten characters", u"passwordXY"}, {"over twenty", u"password-and-then-some-more"},
                 {"binary", u""}};
    for (const auto& c : cases) {
        // Run on top of the fixture's own call, so that no case sees the password stored by the
        // one before.
        SetUp();
        if (c.text.empty()) {
            Bytes stored;
            const char* clear = "password";
            // The scrambling depends on the byte's position, so the index must be the place where
            // the byte is stored. Only the eight bytes are stored, with no terminator.
            for (int i = 0; i < 8; ++i) stored.push_back(rfbsrv::ScramblePasswordByte(static_cast<BYTE>(clear[i]), i));
            SetPassword(REG_BINARY, stored);
        } else {
            SetText(c.text);
        }
        // The same answer fits all four cases, since only "password", the first eight characters,
        // enters the key.
        Outcome o = Run(ViewerScript(kAnswer, Concat({PixelFormat16(), Encodings({0})})));
        EXPECT_EQ(o.result, 0) << c.name;
        EXPECT_EQ(o.received, Concat({Text("RFB 003.005\n"), Hex("00000002"), kChallenge, Hex("00000000"), kServerInit16}))
            << c.name;
        TearDown();
    }
}

TEST_F(Handshake, WrongAnswerIsRefusedAfterADelay) {
    SetText(u"password");
    SetDword(u"Verbosity", 6);
    platform::clock::UseVirtualTime();
    // The answer is two blocks of eight bytes, each encrypted by itself. One flipped bit in the
    // first byte and one in the last show that both halves are compared, to the end.
    for (int byte : {0, 15}) {
        Bytes wrong = kAnswer;
        wrong[byte] ^= 0x01;
        platform::random::UseBytes(kChallenge);
        platform::system::ClearMessageBoxes();
        rfbsrv::VncServer server;
        // Atomic because the test reads it while the server thread is still running.
        std::atomic<int> result{99};
        std::thread serverThread([&] {
            if (server.AcceptClient(5900) != 0) return;
            result = server.Negotiate();
            server.CloseConnection();
        });
        int fd = peer::Connect(platform::winsock::WaitForListening(5900, 30000));
        peer::Send(fd, Concat({Text("RFB 003.003\n"), wrong}));
        // Exactly 36 bytes are read: 12 of version, 4 of type, 16 of challenge and 4 of result.
        // Reading to the end would block, as the server closes only after its delay and the clock
        // has not been moved yet.
        EXPECT_EQ(peer::Recv(fd, 36), Concat({Text("RFB 003.005\n"), Hex("00000002"), kChallenge, Hex("00000001")}));
        // The clock may be moved only once the server is in its wait; time advanced earlier would
        // not count towards the delay.
        ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1, 30000));
        EXPECT_EQ(result, 99);  // still waiting out the delay
        // The two steps add up to one second, 999,000 + 1,000 microseconds, and the server must
        // still be waiting after the first.
        platform::clock::Advance(999000);
        EXPECT_EQ(result, 99);
        platform::clock::Advance(1000);
        serverThread.join();
        peer::Close(fd);
        EXPECT_EQ(result, -1);
        auto boxes = Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, u"Auth failed\r\n");
        EXPECT_EQ(boxes[0].caption, u"VNC");
    }
}

// `encoding` is compared only when `result` is 0, so its value in the refused cases means nothing.
struct FormatCase {
    const char* name;
    Bytes tail;  // after ClientInit
    int result;
    DWORD encoding;
};

TEST_F(Handshake, FormatAndEncodingTable) {
    // Each variant changes fields of one valid message by offset: 4 is the bits a pixel, 5 the
    // depth, 6 the byte order, 8 and 9 the red maximum, 14 the red shift.
    Bytes bigEndian = PixelFormat16();
    bigEndian[6] = 1;
    Bytes wrongShift = PixelFormat16();
    wrongShift[14] = 11;
    Bytes wrongMax = PixelFormat16();
    wrongMax[9] = 0x3F;
    Bytes depthZero = PixelFormat16();
    depthZero[4] = 8;
    depthZero[5] = 0;
    Bytes wrongBpp = PixelFormat16();
    wrongBpp[4] = 32;
    // The first of Raw and Hextile in the viewer's list wins, and an empty list means Raw.
    // Encodings are compared in full, so 0x105 is not taken for 5. A format of depth zero is
    // accepted and gives Hextile, though the viewer lists only Raw. The refused cases end with the
    // message that is refused, so nothing is left unread when the server closes.
    const FormatCase cases[] = {
        {"raw", Concat({PixelFormat16(), Encodings({0, 5})}), 0, 0},
        {"hextile first", Concat({PixelFormat16(), Encodings({5, 0})}), 0, 5},
        {"hextile second", Concat({PixelFormat16(), Encodings({0, 5})}), 0, 0},
        {"low byte five only", Concat({PixelFormat16(), Encodings({0x105, 0})}), 0, 0},
        {"encodings first", Concat({Encodings({5})}), 0, 5},
        {"many encodings", Concat({PixelFormat16(), Encodings({5, 1, 2, 4, 16, 0xFFFFFF21, 0xFFFFFF11, 7, 8, 9, 10,
                                                               11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22})}), 0, 5},
        {"no encodings", Concat({PixelFormat16(), Encodings({})}), 0, 0},
        {"depth zero", Concat({depthZero, Encodings({0})}), 0, 5},
        {"big endian", bigEndian, -1, 0},
        {"other shift", wrongShift, -1, 0},
        {"other maximum", wrongMax, -1, 0},
        {"other bpp", wrongBpp, -1, 0},
        {"unknown message", Hex("03"), -1, 0},
    };
    for (const FormatCase& c : cases) {
        SetUp();
        // Has to follow SetUp, which drops the registry values.
        SetDword(u"Verbosity", 5);
        Outcome o = Run(ViewerScript({}, c.tail));
        EXPECT_EQ(o.result, c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(o.encoding, c.encoding) << c.name;
        }
        auto boxes = Boxes();
        // An unknown message type ends the handshake without a box, unlike a format the server
        // cannot serve.
        if (c.result == 0 || std::string(c.name) == "unknown message") {
            EXPECT_TRUE(boxes.empty()) << c.name;
        } else {
            ASSERT_EQ(boxes.size(), 1u) << c.name;
            EXPECT_EQ(boxes[0].text, u"Client requests unsupported format\r\n");
        }
        TearDown();
    }
}

TEST_F(Handshake, SplitAtEveryByteGivesTheSameResult) {
    SetText(u"password");
    const Bytes script = ViewerScript(kAnswer, Concat({PixelFormat16(), Encodings({5, 0})}));
    const Bytes expected = Concat({Text("RFB 003.005\n"), Hex("00000002"), kChallenge, Hex("00000000"), kServerInit16});
    // The 61-byte script is cut at each place from 1 to 60, so every field longer than a byte also
    // arrives in two parts. The server must go on reading until a field is whole, and the result
    // may not depend on the cut.
    for (size_t cut = 1; cut < script.size(); ++cut) {
        platform::random::UseBytes(kChallenge);
        Outcome o = Run(script, 16, {cut});
        EXPECT_EQ(o.result, 0) << "cut at " << cut;
        EXPECT_EQ(o.encoding, rfbsrv::kEncodingHextile) << "cut at " << cut;
        EXPECT_EQ(o.received, expected) << "cut at " << cut;
    }
}

TEST_F(Handshake, PeerClosingAtEveryStepFailsThatStep) {
    SetText(u"password");
    const Bytes script = ViewerScript(kAnswer, Concat({PixelFormat16(), Encodings({5, 0})}));
    // Each of these values extends the one before by what the server sends next, so a stop is
    // matched with how far the server had come.
    const Bytes version = Text("RFB 003.005\n");
    const Bytes challenge = Concat({version, Hex("00000002"), kChallenge});
    const Bytes accepted = Concat({challenge, Hex("00000000")});
    const Bytes serverInit = Concat({accepted, kServerInit16});
    // Every stop leaves the script short, so each must fail, even at 49, where the format is
    // complete but the encodings are missing. At 27 the answer lacks one byte and the server has
    // sent only the challenge; at 28 the answer is whole, so the acceptance has gone out too.
    for (size_t stop = 0; stop < script.size(); ++stop) {
        platform::random::UseBytes(kChallenge);
        // Boxes are collected across connections, so the count of one below holds only after
        // clearing.
        platform::system::ClearMessageBoxes();
        Outcome o = Run(script, 16, {}, stop);
        EXPECT_EQ(o.result, -1) << "closed after " << stop;
        EXPECT_EQ(platform::winsock::OpenSockets(), 0);
        // What the server sent before the step that found the stream's end.
        const Bytes& sent = stop < 12 ? version : stop < 28 ? challenge : stop == 28 ? accepted : serverInit;
        EXPECT_EQ(o.received, sent) << "closed after " << stop;
        auto boxes = Boxes();
        // The two steps that always speak up are the version and ClientInit.
        if (stop < 12 || stop == 28) {
            ASSERT_EQ(boxes.size(), 1u) << stop;
            EXPECT_EQ(boxes[0].text, u"Error receiving ID") << stop;
            EXPECT_EQ(boxes[0].caption, u"VNCsvr");
        } else {
            EXPECT_TRUE(boxes.empty()) << stop;
        }
    }
}

// A viewer that stops sending at any step, without closing, is dropped at
// the handshake's time-out (virtual time, moved by the server's own waits).
TEST_F(Handshake, AViewerSilentAtEveryStepIsDroppedAtTheTimeOut) {
    SetText(u"password");
    platform::clock::UseVirtualTime();
    // Version 12, response 16, ClientInit 1, SetPixelFormat 20, SetEncodings 4 + 8:
    // silent inside each receive of the handshake.
    const Bytes script = ViewerScript(kAnswer, Concat({PixelFormat16(), Encodings({5, 0})}));
    // The stops fall in the version (6), the answer (20), before ClientInit (28), in the format
    // (35), in the head of SetEncodings (51) and in its list (57).
    for (size_t stall : {6, 20, 28, 35, 51, 57}) {
        platform::random::UseBytes(kChallenge);
        rfbsrv::VncServer server;
        server.tracker.screenWidth = 240;
        server.tracker.screenHeight = 320;
        std::atomic<int> result{99};
        std::atomic<uint64_t> took{0};
        std::thread serverThread([&] {
            if (server.AcceptClient(5900) != 0) return;
            // Taken after the accept, so that the time spent waiting for the viewer is not
            // counted.
            const uint64_t start = platform::clock::NowMicroseconds();
            result = server.Negotiate();
            took = platform::clock::NowMicroseconds() - start;
            server.CloseConnection();
        });
        int fd = peer::Connect(platform::winsock::WaitForListening(5900, 30000));
        peer::Send(fd, Bytes(script.begin(), script.begin() + static_cast<long>(stall)));
        peer::RecvAll(fd);  // until the server closes
        // The server stores its result before it closes, and RecvAll returns only at that close,
        // so the value is there. Read before the viewer closes, it shows that the time-out ended
        // the handshake and not the viewer leaving.
        const int resultBeforeTheViewerCloses = result;
        peer::Close(fd);
        serverThread.join();
        EXPECT_EQ(resultBeforeTheViewerCloses, -1) << "silent after " << stall;
        // The clock counts microseconds, hence the factor of 1,000. The limits allow one
        // millisecond less and 100 more than the time-out.
        EXPECT_GE(took, (rfbsrv::kHandshakeTimeoutMs - 1) * 1000ull) << "silent after " << stall;
        EXPECT_LE(took, (rfbsrv::kHandshakeTimeoutMs + 100) * 1000ull) << "silent after " << stall;
        // Called for its wait alone: a box still on its way must be up and closed before the list
        // is cleared.
        Boxes();
        platform::system::ClearMessageBoxes();
    }
}

TEST_F(Handshake, ABoxUpHoldsNoViewerAndSendsTheNextTextToTheDebugOutput) {
    // The first viewer's box stays open, so the second viewer's failure finds it up. Both runs
    // must still come to an end.
    platform::system::HoldMessageBoxes(true);
    for (int viewer = 0; viewer < 2; ++viewer) {
        Outcome o = Run(Text("RFB 00"), 16, {}, 6);  // gone before its version is complete
        EXPECT_EQ(o.result, -1);
    }
    ASSERT_TRUE(platform::system::WaitForOpenMessageBoxes(1, 30000));
    // Read directly and not through Boxes, which would wait for the held box to close.
    auto boxes = platform::system::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Error receiving ID");
    EXPECT_EQ(platform::debug_output::Lines(), std::vector<std::u16string>{u"Error receiving ID"});
    platform::system::ReleaseMessageBoxes();
    platform::system::HoldMessageBoxes(false);
    // Still one: the second text went to the debug output and was not kept for a later box.
    EXPECT_EQ(Boxes().size(), 1u);
    // Once it is closed, the next one goes up again.
    Outcome o = Run(Text("RFB"), 16, {}, 3);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(Boxes().size(), 2u);
}

TEST_F(Handshake, StartupAndSocketFailures) {
    // Armed before the server is built, because the constructor starts the sockets.
    platform::faults::Arm(platform::faults::Point::WsaStartup);
    {
        rfbsrv::VncServer server;
        EXPECT_FALSE(server.Started());
        auto boxes = Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, u"Socket init error");
        EXPECT_EQ(boxes[0].caption, u"VNCsvr");
    }
    // The server has been destroyed by now, so a start that failed must not have been counted or
    // undone.
    EXPECT_EQ(platform::winsock::Startups(), 0);
    for (auto point : {platform::faults::Point::SocketCreate, platform::faults::Point::SocketBind}) {
        rfbsrv::VncServer server;
        // Armed after the constructor, so that the failure strikes in AcceptClient. When binding
        // fails the socket already exists and has to be closed again, which the count of open
        // sockets checks.
        platform::faults::Arm(point);
        EXPECT_EQ(server.AcceptClient(5900), -1);
        EXPECT_EQ(server.listenSocket, 0u);
        EXPECT_EQ(platform::winsock::OpenSockets(), 0);
    }
}

// `result` is 1 for a password, 0 for none or an empty one and -1 for a value that cannot be used.
struct PasswordCase {
    const char* name;
    DWORD type;
    Bytes value;
    int result;
    std::string password;
};

// The size is in bytes, two for each character. Taking one character more is allowed because
// c_str() ends in a zero.
Bytes Wide(const std::u16string& text, bool terminator = true) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(text.c_str());
    return Bytes(at, at + (text.size() + (terminator ? 1 : 0)) * 2);
}

TEST_F(Handshake, ReadPasswordTable) {
    Bytes scrambled;
    for (int i = 0; i < 25; ++i) scrambled.push_back(rfbsrv::ScramblePasswordByte(static_cast<BYTE>('a' + i), i));
    // The buffer of 21 holds 20 characters and the closing zero, so the 25 letters are cut after
    // "t" in both forms. Wide characters become single bytes: U+00E9 gives 0xE9, U+20AC gives
    // 0x80, and one with no such form gives "?".
    const PasswordCase cases[] = {
        {"empty text", REG_SZ, Wide(u""), 0, ""},
        {"short", REG_SZ, Wide(u"abc"), 1, "abc"},
        {"unterminated", REG_SZ, Wide(u"abcd", false), 1, "abcd"},
        {"ten", REG_SZ, Wide(u"0123456789"), 1, "0123456789"},
        {"twenty five", REG_SZ, Wide(u"abcdefghijklmnopqrstuvwxy"), 1, "abcdefghijklmnopqrst"},
        {"latin", REG_SZ, Wide(u"caf\u00e9\u20ac\u4e00"), 1, "caf\xe9\x80?"},
        {"binary", REG_BINARY, scrambled, 1, "abcdefghijklmnopqrst"},
        {"empty binary", REG_BINARY, {}, 0, ""},
        {"dword", REG_DWORD, {1, 0, 0, 0}, -1, ""},
        {"huge", REG_SZ, Bytes(4000, 'a'), -1, ""},
    };
    for (const PasswordCase& c : cases) {
        SetUp();
        SetPassword(c.type, c.value);
        char buffer[21];
        // Filled with letters so that a missing terminator shows: the buffer must be a valid
        // string even when the result is 0 or -1.
        memset(buffer, 'Z', sizeof(buffer));
        EXPECT_EQ(rfbsrv::ReadPassword(buffer, sizeof(buffer)), c.result) << c.name;
        EXPECT_EQ(std::string(buffer), c.password) << c.name;
        TearDown();
    }
    // Reset removes the key itself, while the SetUp further down brings it back without a value;
    // both count as no password, not as an error.
    platform::Reset();
    char buffer[21];
    EXPECT_EQ(rfbsrv::ReadPassword(buffer, sizeof(buffer)), 0);  // no key
    SetUp();
    EXPECT_EQ(rfbsrv::ReadPassword(buffer, sizeof(buffer)), 0);  // no value
}

TEST_F(Handshake, UnreadablePasswordRefusesEveryViewer) {
    SetPassword(REG_DWORD, {1, 0, 0, 0});
    platform::clock::UseVirtualTime();
    // The refusal's delay runs on the platform clock: move it once the
    // server sleeps, so the connection closes only after it.
    std::thread delay([] {
        // Run blocks until the server closes, so the clock has to be moved from another thread. If
        // the server does not reach its wait, the clock stays where it is.
        if (platform::clock::WaitForTimedWaiters(1, 30000)) platform::clock::Advance(1000000);
    });
    // A value of the wrong type must not count as no password: the viewer is still challenged, and
    // even the answer that fits "password" is refused. The script ends with the answer because the
    // server reads nothing after it.
    Outcome o = Run(Concat({Text("RFB 003.003\n"), kAnswer}));
    delay.join();
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.received, Concat({Text("RFB 003.005\n"), Hex("00000002"), kChallenge, Hex("00000001")}));
}

}  // namespace
