// The module simulator as a host meets it on "COM2:" through the comm API,
// on virtual time: the AT dialogue and its quirks, the lines, the rate
// change, the instance settings, then the 07.10 side and the switch-off.
#include <gtest/gtest.h>

#include <string>

#include <serial.h>

#include "modemsim/modem_sim.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/serial_port.h"

namespace {

namespace clk = platform::clock;
using modemsim::ModemSim;
using modemsim::Quirks;

// Time stands still between calls here: only RunFor moves it, so what Take returns after a Command
// is exactly what the simulator sent within that many virtual milliseconds. SetUp attaches both
// ends of port 2, the host's end that CreateFileW opens and the far end that the simulator is
// built on.
class ModemSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        clk::UseVirtualTime();
        ASSERT_TRUE(platform::serial::Attach(2));
        ASSERT_TRUE(platform::serial::AttachFarEnd(2));
    }
    // The simulator goes first, while the port it works on still exists, then the host's handle,
    // and only then is the platform reset. Real time comes back last, once nothing is left waiting
    // on the virtual clock.
    void TearDown() override {
        sim.reset();
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        platform::Reset();
        clk::UseRealTime();
    }
    // Powering up twice in one test needs sim reset and port closed in between, because the handle
    // is overwritten here without being closed. The simulator is started before the host opens the
    // port, so it is already there for the first line change.
    void Power(Quirks q = {}) {
        sim = std::make_unique<ModemSim>(2, q);
        ASSERT_TRUE(sim->Start());
        port = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        Rate(CBR_115200);
    }
    // The current settings are read first, so that only the rate changes and the other DCB fields
    // keep their values.
    void Rate(DWORD baud) {
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = baud;
        ASSERT_TRUE(SetCommState(port, &dcb));
    }
    // Moves virtual time on by `ms`, letting every thread run at each step.
    static void RunFor(uint32_t ms) {
        const uint64_t target = clk::NowMicroseconds() + uint64_t{ms} * 1000;
        for (;;) {
            ASSERT_TRUE(clk::Settle());
            const uint64_t now = clk::NowMicroseconds();
            // The step goes to the nearest deadline but never past the target: with 200 ms to run
            // and a timer due in 150, time moves by 150 and then by 50. A deadline already due
            // gives no step, and the loop settles again until its thread has dealt with it.
            const uint64_t next = std::min(clk::NextDeadline(), target);
            if (next <= now) {
                if (now >= target) break;
                continue;
            }
            clk::Advance(next - now);
        }
        ASSERT_TRUE(clk::Settle());
    }
    // Reads in blocks of up to 512 octets until a read fails or brings nothing, so an answer
    // longer than the buffer still comes back whole.
    std::string Take() {
        std::string all;
        char buffer[512];
        DWORD got = 0;
        while (ReadFile(port, buffer, sizeof buffer, &got, nullptr) && got > 0) all.append(buffer, got);
        return all;
    }
    std::string Command(const std::string& text, uint32_t ms = 200) {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(port, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        RunFor(ms);
        return Take();
    }
    DWORD Lines() {
        DWORD status = 0;
        EXPECT_TRUE(GetCommModemStatus(port, &status));
        return status;
    }
    std::unique_ptr<ModemSim> sim;
    HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(ModemSimTest, AnswersAndQuirks) {
    struct Case {
        const char* name;
        Quirks quirks;
        std::string command;
        std::string answer;  // all that comes within 200 ms
    };
    Quirks numeric;
    numeric.numeric = true;
    Quirks quiet;
    quiet.echo = false;
    Quirks cme;
    // The keys lack the question mark that the commands carry, so "AT+COPS" has to match
    // "AT+COPS?" on its leading part.
    cme.resultFor = {{"AT+COPS", "+CME ERROR: 10"}, {"AT+CPIN", "+CME ERROR: 21"}, {"AT+BAD", "ERROR"}};
    Quirks silent;
    silent.silentFor = {"AT&S0"};
    Quirks flood;
    flood.urcFlood = 2;
    // With echo on, each answer begins with the command and its carriage return as sent. A worded
    // result then comes between CR LF pairs, while a numeric one is the bare digit and a CR:
    // "AT\r" gives "AT\r0\r".
    const Case cases[] = {
        {"echo", {}, "AT&S0\\Q3\r", "AT&S0\\Q3\r\r\nOK\r\n"},
        {"numeric", numeric, "AT\r", "AT\r0\r"},
        {"numeric error", [] { Quirks q; q.numeric = true; q.resultFor = {{"AT+BAD", "ERROR"}}; return q; }(),
         "AT+BAD\r", "AT+BAD\r4\r"},
        {"no echo", quiet, "AT\r", "\r\nOK\r\n"},
        {"cme 10", cme, "AT+COPS?\r", "AT+COPS?\r\r\n+CME ERROR: 10\r\n"},
        {"cme 21", cme, "AT+CPIN?\r", "AT+CPIN?\r\r\n+CME ERROR: 21\r\n"},
        {"error", cme, "AT+BAD\r", "AT+BAD\r\r\nERROR\r\n"},
        {"silence", silent, "AT&S0\\Q3\r", "AT&S0\\Q3\r"},
        {"urc flood", flood, "AT\r", "AT\r\r\n+CREG: 1\r\n\r\n+CREG: 1\r\n\r\nOK\r\n"},
        {"cmux refused", [] { Quirks q; q.refuseCmux = true; return q; }(), "AT+CMUX=0\r", "AT+CMUX=0\r\r\nERROR\r\n"},
    };
    for (const Case& c : cases) {
        Power(c.quirks);
        RunFor(200);
        EXPECT_EQ(Command(c.command), c.answer) << c.name;
        // The log keeps a command line without its closing CR, and a line with several commands,
        // such as AT&S0\Q3, counts as one entry.
        std::string logged = c.command.substr(0, c.command.size() - 1);
        EXPECT_EQ(sim->Commands(), std::vector<std::string>{logged}) << c.name;
        sim.reset();
        CloseHandle(port);
        // Marking the handle invalid keeps TearDown from closing it a second time after the last
        // case.
        port = INVALID_HANDLE_VALUE;
    }
}

// Only the result is late, not the echo. The first 2000 ms bring the echo alone, and 600 more pass
// the 2500 ms mark.
TEST_F(ModemSimTest, LateResult) {
    Quirks q;
    q.lateMs = 2500;
    Power(q);
    EXPECT_EQ(Command("AT\r", 2000), "AT\r");
    RunFor(600);
    EXPECT_EQ(Take(), "\r\nOK\r\n");
}

// CTS follows DTR with a delay when rising, between 0 and 150 ms, but is gone within 10 ms of DTR
// falling, and DSR stays up meanwhile. After AT^SMSO both lines still stand when the command's 200
// ms are over and are down 500 ms later, so the host can read the final message first.
TEST_F(ModemSimTest, CtsFollowsDtrAndSwitchOffDropsBoth) {
    Power();
    EXPECT_EQ(Lines(), static_cast<DWORD>(MS_DSR_ON));  // DTR has just risen
    RunFor(150);
    EXPECT_EQ(Lines(), static_cast<DWORD>(MS_DSR_ON | MS_CTS_ON));
    ASSERT_TRUE(EscapeCommFunction(port, CLRDTR));
    RunFor(10);
    EXPECT_EQ(Lines(), static_cast<DWORD>(MS_DSR_ON));
    ASSERT_TRUE(EscapeCommFunction(port, SETDTR));
    RunFor(150);
    EXPECT_EQ(Command("AT^SMSO\r"), "AT^SMSO\r\r\nOK\r\n\r\n^SMSO: MS OFF\r\n");
    EXPECT_EQ(Lines(), static_cast<DWORD>(MS_DSR_ON | MS_CTS_ON));
    RunFor(500);
    EXPECT_EQ(Lines(), 0u);
    EXPECT_TRUE(sim->PoweredOff());
    // DTR again switches it on.
    ASSERT_TRUE(EscapeCommFunction(port, CLRDTR));
    // The low level needs time to be noticed, or the SETDTR that follows would be no rising edge
    // for the simulator.
    RunFor(10);
    ASSERT_TRUE(EscapeCommFunction(port, SETDTR));
    RunFor(150);
    EXPECT_EQ(Lines(), static_cast<DWORD>(MS_DSR_ON | MS_CTS_ON));
}

TEST_F(ModemSimTest, RateMovesAfterTheOk) {
    struct Case {
        DWORD moveTo;  // 0: as asked
        DWORD answersAt;
    };
    // In the first case the module moves to the 230400 it was asked for. In the second it confirms
    // 230400 but answers at 57600, so a host has to look for it at another rate.
    for (const Case c : {Case{0, 230400}, Case{57600, 57600}}) {
        Quirks q;
        q.rateAfterIpr = c.moveTo;
        Power(q);
        EXPECT_EQ(Command("AT+IPR=230400\r"), "AT+IPR=230400\r\r\nOK\r\n");
        EXPECT_NE(Command("AT\r"), "AT\r\r\nOK\r\n");  // the old rate is garbled now
        // Octets garbled by the rate mismatch may still be queued, and they would otherwise turn
        // up in front of the next answer.
        ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR));
        Rate(c.answersAt);
        // The leading CR ends whatever broken line the module collected at the wrong rate. It is
        // echoed like the rest but brings no result of its own.
        EXPECT_EQ(Command("\rAT\r"), "\rAT\r\r\nOK\r\n") << c.answersAt;
        sim.reset();
        CloseHandle(port);
        port = INVALID_HANDLE_VALUE;
    }
}

TEST_F(ModemSimTest, CharacterSetAndInstances) {
    struct Case {
        bool ucs2;
        std::string value;
        int max;
        bool ok;
    };
    // With UCS2 the value is written as four hex digits per character: "0034" is 4, and "00310032"
    // is 12, which passes with a limit of 12 and fails with 11. The limit itself is allowed, and a
    // value that is no number fails however high the limit.
    const Case cases[] = {{false, "4", 5, true},      {false, "6", 5, false},     {true, "0034", 5, true},
                          {true, "00310032", 12, true}, {true, "00310032", 11, false}, {false, "x", 63, false}};
    for (const Case& c : cases) {
        Quirks q;
        q.ucs2 = c.ucs2;
        q.maxInstances = c.max;
        q.echo = false;
        Power(q);
        EXPECT_EQ(Command("AT+CSCS?\r"), std::string("\r\n+CSCS: \"") + (c.ucs2 ? "UCS2" : "GSM") + "\"\r\n\r\nOK\r\n");
        const std::string answer = Command("AT^SCFG=\"MEopMode/Mux/Instances\",\"" + c.value + "\"\r");
        EXPECT_EQ(answer, c.ok ? "\r\nOK\r\n" : "\r\nERROR\r\n") << c.value;
        sim.reset();
        CloseHandle(port);
        port = INVALID_HANDLE_VALUE;
    }
}

// Builds a host frame with the C/R and EA bits set in the address, so DLCI 1 becomes 0x07. The
// length takes one octet, 5 becoming 0x0B, which limits info to 127 octets. The check sequence
// covers the three header octets and not info, as the standard has it for UIH frames.
module_peer::Bytes Frame(int dlci, uint8_t control, const std::string& info) {
    module_peer::Bytes f{0xF9, static_cast<uint8_t>(dlci * 4 + 3), control, static_cast<uint8_t>(info.size() * 2 + 1)};
    f.insert(f.end(), info.begin(), info.end());
    f.push_back(module_peer::FcsOf(f.data() + 1, 3));
    f.push_back(0xF9);
    return f;
}

TEST_F(ModemSimTest, MultiplexerAfterCmux) {
    Quirks q;
    q.peer.version = 3;
    Power(q);
    EXPECT_EQ(Command("AT+CMUX=0\r"), "AT+CMUX=0\r\r\nOK\r\n");
    EXPECT_TRUE(sim->InMux());
    auto send = [&](const module_peer::Bytes& b) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(port, b.data(), static_cast<DWORD>(b.size()), &written, nullptr));
        RunFor(100);
    };
    // The control channel, DLCI 0, has to be up before another DLCI is opened. 0x3F is SABM with
    // the poll bit, and 0x73 below is the UA that answers it with the final bit.
    send(Frame(0, 0x3F, ""));
    const module_peer::Bytes ua = Frame(0, 0x73, "");
    EXPECT_EQ(Take(), std::string(ua.begin(), ua.end()));
    send(Frame(1, 0x3F, ""));
    // The answer to the second SABM is thrown away here, so that the last Take holds nothing but
    // the echoed data.
    Take();
    send(Frame(1, 0xEF, "hello"));
    // The DLCI echoes, in a UIH frame of the module's (C/R clear).
    module_peer::Bytes echo{0xF9, 0x05, 0xEF, 0x0B, 'h', 'e', 'l', 'l', 'o'};
    echo.push_back(module_peer::FcsOf(echo.data() + 1, 3));
    echo.push_back(0xF9);
    EXPECT_EQ(Take(), std::string(echo.begin(), echo.end()));
    EXPECT_EQ(sim->WithPeer([](module_peer::ModulePeer& p) { return p.badFrames; }), 0);
}

}  // namespace
