// The virtual COM ports "VCAn:" through the comm API, end to end over the
// multiplexer device, "COM2:" and the module simulator's echoing DLCIs, on
// virtual time: data, read modes, lines and events, the escape, the codes,
// the module's loss and its closing of a DLCI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "chanplex/chanplex_fixture.h"
#include "peer/tshark_check.h"
#include "support/leftovers.h"
#include "virtual_port.h"

namespace {

using namespace chanplex_test;
using Bytes = std::vector<BYTE>;

Bytes Pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<BYTE>((i * 7 + static_cast<size_t>(seed) * 31 + i / 251) & 0xFF);
    // No "+++" runs: those are the escape.
    for (size_t i = 0; i < n; i++) if (b[i] == '+') b[i] = '-';
    return b;
}

std::u16string PortName(DWORD n) { return u"VCA" + Number(n) + u":"; }

class VirtualPort : public ChanplexFixture {
protected:
    void TearDown() override {
        for (HANDLE h : handles) {
            if (h != INVALID_HANDLE_VALUE) Drive([h] { return CloseHandle(h); });
        }
        handles.clear();
        ChanplexFixture::TearDown();
    }
    void Up(const Settings& s = {}, const Quirks& q = {}) {
        Boot(s, q);
        ActivatePorts();
    }
    // Opened through the device manager as an application opens a COM port;
    // reads wait up to 200 ms for their count.
    HANDLE Open(DWORD n) {
        HANDLE h = INVALID_HANDLE_VALUE;
        const std::u16string name = PortName(n);
        Drive([&] {
            h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            return h != INVALID_HANDLE_VALUE;
        });
        if (h != INVALID_HANDLE_VALUE) {
            COMMTIMEOUTS t{0, 0, 200, 0, 3000};
            EXPECT_TRUE(SetCommTimeouts(h, &t));
            handles.push_back(h);
        }
        return h;
    }
    BOOL Close(HANDLE h) {
        handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
        return Drive([h] { return CloseHandle(h); });
    }
    static BOOL WriteAll(HANDLE h, const Bytes& data) {
        DWORD n = 0;
        return WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) && n == data.size();
    }
    // Reads until `n` octets came or `budgetMs` of virtual time passed.
    static Bytes ReadFor(HANDLE h, size_t n, DWORD budgetMs) {
        Bytes got;
        const DWORD start = GetTickCount();
        BYTE buffer[2048];
        while (got.size() < n && GetTickCount() - start < budgetMs) {
            DWORD r = 0;
            const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, n - got.size()));
            if (!ReadFile(h, buffer, want, &r, nullptr)) break;
            got.insert(got.end(), buffer, buffer + r);
        }
        return got;
    }
    // Echo through the module: written and read back on every DLCI at once.
    void Echo(const std::vector<HANDLE>& hs, size_t size) {
        std::vector<Bytes> sent, back(hs.size());
        for (size_t i = 0; i < hs.size(); i++) sent.push_back(Pattern(size, static_cast<int>(i)));
        std::vector<std::unique_ptr<Job>> jobs;
        for (size_t i = 0; i < hs.size(); i++) {
            HANDLE h = hs[i];
            jobs.push_back(std::make_unique<Job>([h, &sent, i] { return WriteAll(h, sent[i]); }));
            jobs.push_back(std::make_unique<Job>([h, &back, i, size] {
                back[i] = ReadFor(h, size, 60000);
                return TRUE;
            }));
        }
        for (auto& j : jobs) Finish(*j);
        for (size_t i = 0; i < hs.size(); i++) {
            EXPECT_TRUE(jobs[2 * i]->result) << i;
            EXPECT_TRUE(back[i] == sent[i]) << "DLCI " << i + 1 << ": " << back[i].size() << " of " << size;
        }
    }
    template <typename F>
    auto Peer(F f) {
        return sim->WithPeer(f);
    }
    std::vector<HANDLE> handles;
};

// ---- Data ---------------------------------------------------------------------------

class VirtualPortVersions : public VirtualPort, public ::testing::WithParamInterface<int> {};

TEST_P(VirtualPortVersions, DataIsByteExactOnSeveralDlcis) {
    Quirks q;
    q.peer.version = GetParam();
    Settings s;
    s.maxMuxVersion = static_cast<DWORD>(GetParam());
    Up(s, q);
    std::vector<HANDLE> hs;
    for (DWORD d = 1; d <= 3; d++) {
        hs.push_back(Open(d));
        ASSERT_NE(hs.back(), INVALID_HANDLE_VALUE) << d;
    }
    EXPECT_EQ(Peer([](module_peer::ModulePeer& p) { return p.usedVersion; }), GetParam());
    Echo(hs, 3000);
    EXPECT_EQ(Peer([](module_peer::ModulePeer& p) { return p.badFrames; }), 0);
}

// tshark reads the simulator's capture of a whole session (start, three
// DLCIs with data, lines and an escape, the last close): no bad frame.
TEST_P(VirtualPortVersions, TsharkDecodesTheSession) {
    const std::string problem = mux_tshark::TsharkProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    Quirks q;
    q.peer.version = GetParam();
    Settings s;
    s.maxMuxVersion = static_cast<DWORD>(GetParam());
    Up(s, q);
    std::vector<HANDLE> hs;
    for (DWORD d = 1; d <= 3; d++) hs.push_back(Open(d));
    Echo(hs, 600);
    EXPECT_TRUE(Drive([&] { return EscapeCommFunction(hs[1], CLRDTR); }));
    Peer([](module_peer::ModulePeer& p) {
        p.SendMsc(2, 0x8D);
        return 0;
    });
    EXPECT_TRUE(Drive([&] { return WriteAll(hs[2], Bytes{'+', '+', '+'}); }));
    Pass(1500);
    for (HANDLE h : hs) Close(h);
    EXPECT_FALSE(platform::serial::HostOpen(2));
    Peer([&](module_peer::ModulePeer& p) {
        EXPECT_EQ(p.badFrames, 0);
        mux_tshark::ExpectDecodedAsLogged(p, "vca-v" + std::to_string(GetParam()));
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(Versions, VirtualPortVersions, ::testing::Values(3, 4));

// The parent port takes every write in pieces of each length: nothing is
// lost or repeated on the way.
TEST_F(VirtualPort, ShortWritesOfEveryLengthAtTheParentPort) {
    for (uint32_t limit : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 13u, 31u, 64u, 101u}) {
        SCOPED_TRACE(limit);
        Up();
        platform::serial::SetWriteLimit(2, limit);
        HANDLE a = Open(1), b = Open(2);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        ASSERT_NE(b, INVALID_HANDLE_VALUE);
        Echo({a, b}, 400);
        TearDown();
        SetUp();
    }
}

// ---- Read modes -----------------------------------------------------------------------

TEST_F(VirtualPort, ReadModes) {
    Up();
    HANDLE h = Open(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        const char* name;
        COMMTIMEOUTS t;
        DWORD count;
        size_t arriving;  // octets the module sends while the read waits
        DWORD delayMs;    // after the read starts
        DWORD got;
        uint64_t elapsedMs;  // the read's virtual time, to 20 ms
    };
    const Case cases[] = {
        {"at once, nothing there", {MAXDWORD, 0, 0, 0, 3000}, 100, 0, 0, 0, 0},
        {"first wake-up", {MAXDWORD, MAXDWORD, 500, 0, 3000}, 100, 10, 100, 10, 100},
        {"first wake-up, none", {MAXDWORD, MAXDWORD, 500, 0, 3000}, 100, 0, 0, 0, 500},
        {"total constant", {0, 0, 300, 0, 3000}, 100, 10, 50, 10, 300},
        {"total with multiplier", {0, 10, 100, 0, 3000}, 20, 5, 50, 5, 300},
        {"count reached", {0, 0, 5000, 0, 3000}, 10, 10, 100, 10, 100},
        {"interval, no total: until the count", {50, 0, 0, 0, 3000}, 10, 10, 400, 10, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        COMMTIMEOUTS t = c.t;
        ASSERT_TRUE(SetCommTimeouts(h, &t));
        DWORD got = 0xFFFF;
        uint64_t took = 0;
        Job reader([&] {
            BYTE buffer[256];
            const uint64_t start = clk::NowMicroseconds();
            const BOOL ok = ReadFile(h, buffer, c.count, &got, nullptr);
            took = (clk::NowMicroseconds() - start) / 1000;
            return ok;
        });
        if (c.arriving != 0) {
            Pass(c.delayMs);
            Peer([&](module_peer::ModulePeer& p) {
                p.Write(1, module_peer::Bytes(c.arriving, 'x'));
                p.Pump();
                return 0;
            });
        }
        Finish(reader);
        EXPECT_TRUE(reader.result);
        EXPECT_EQ(got, c.got);
        // The octets take about 1 ms each way on the line.
        EXPECT_LE(took, c.elapsedMs + 20);
        EXPECT_GE(took + 1, c.elapsedMs);
        Pass(50);
    }
}

// Data with no read waiting raises EV_RXCHAR and stays in the engine; the
// next read with the "at once" time-outs waits for it.
TEST_F(VirtualPort, DataWithoutAReadRaisesRxCharAndWaitsInTheEngine) {
    Up();
    HANDLE h = Open(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    DWORD events = 0;
    Job waiter([&] { return WaitCommEvent(h, &events, nullptr); });
    Peer([](module_peer::ModulePeer& p) {
        p.Write(1, module_peer::Bytes{'h', 'e', 'l', 'l', 'o'});
        p.Pump();
        return 0;
    });
    Finish(waiter);
    EXPECT_TRUE(waiter.result);
    EXPECT_EQ(events, EV_RXCHAR);
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 3000};
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    BYTE buffer[16] = {};
    DWORD got = 0;
    EXPECT_TRUE(Drive([&] { return ReadFile(h, buffer, sizeof buffer, &got, nullptr); }));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "hello");
}

// ---- Lines, events, escape --------------------------------------------------------

TEST_F(VirtualPort, LinesGoOutAsMscAndTheModulesComeBackAsEventsAndStatus) {
    Up();
    HANDLE h = Open(2);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto hostSignals = [&] { return Peer([](module_peer::ModulePeer& p) { return p.hostSignals[2] & 0x0C; }); };
    // The DCB's DTR enabled, RTS under handshake: both on after the open.
    Pass(100);
    EXPECT_EQ(hostSignals(), 0x0C);
    EXPECT_FALSE(EscapeCommFunction(h, CLRRTS));  // handshake owns RTS
    EXPECT_TRUE(Drive([&] { return EscapeCommFunction(h, CLRDTR); }));
    Pass(100);
    EXPECT_EQ(hostSignals(), 0x08);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    EXPECT_TRUE(Drive([&] { return SetCommState(h, &dcb); }));
    Pass(100);
    EXPECT_EQ(hostSignals(), 0x04);
    EXPECT_TRUE(Drive([&] { return EscapeCommFunction(h, SETRTS); }));
    Pass(100);
    EXPECT_EQ(hostSignals(), 0x0C);
    DCB back{};
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(memcmp(&back, &dcb, sizeof dcb), 0);

    // The module's lines: each change an event of the waiter's mask, each
    // line its MS_ bit.
    struct Step {
        BYTE octet;  // the module's MSC signals
        DWORD mask;
        DWORD events;
        DWORD status;
    };
    const Step steps[] = {
        {0x01, EV_CTS | EV_DSR, EV_CTS | EV_DSR, 0},                      // RTR and RTC drop
        {0x09, EV_CTS | EV_DSR | EV_RING, EV_CTS, MS_CTS_ON},               // RTR
        {0x4D, EV_RING, EV_RING, MS_CTS_ON | MS_DSR_ON | MS_RING_ON},       // RTC and IC
        {0xCD, EV_RLSD | EV_CTS, EV_RLSD, MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(static_cast<int>(s.octet));
        ASSERT_TRUE(SetCommMask(h, 0));
        ASSERT_TRUE(SetCommMask(h, s.mask));
        DWORD events = 0;
        Job waiter([&] { return WaitCommEvent(h, &events, nullptr); });
        Peer([&](module_peer::ModulePeer& p) {
            p.SendMsc(2, s.octet);
            return 0;
        });
        Finish(waiter);
        EXPECT_TRUE(waiter.result);
        EXPECT_EQ(events, s.events);
        DWORD status = 0xFFFF;
        EXPECT_TRUE(GetCommModemStatus(h, &status));
        EXPECT_EQ(status, s.status);
    }
}

TEST_F(VirtualPort, MaskIsAddedToAndAWaitWithoutOneEndsAtOnce) {
    Up();
    HANDLE h = Open(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD mask = 0xFFFF;
    EXPECT_TRUE(SetCommMask(h, EV_RXCHAR));
    EXPECT_TRUE(SetCommMask(h, EV_CTS));
    EXPECT_TRUE(GetCommMask(h, &mask));
    EXPECT_EQ(mask, EV_RXCHAR | EV_CTS);
    EXPECT_TRUE(SetCommMask(h, 0));
    EXPECT_TRUE(GetCommMask(h, &mask));
    EXPECT_EQ(mask, 0u);
    DWORD events = 0xFFFF;
    EXPECT_TRUE(WaitCommEvent(h, &events, nullptr));
    EXPECT_EQ(events, 0u);
    // A blocked wait ends with no events when the port closes.
    EXPECT_TRUE(SetCommMask(h, EV_RING));
    Job waiter([&] { return WaitCommEvent(h, &events, nullptr); });
    ASSERT_TRUE(clk::Settle());
    EXPECT_FALSE(waiter.Done());
    EXPECT_TRUE(Close(h));
    Finish(waiter);
    EXPECT_EQ(events, 0u);
}

TEST_F(VirtualPort, EscapeSequence) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, DWORD>> writes;  // text, then a pause in ms
        bool escape;
    };
    const Case cases[] = {
        {"+++ then silence", {{"+++", 1100}}, true},
        {"++ then + 500 ms later", {{"++", 500}, {"+", 1100}}, true},
        {"++ then + 1500 ms later", {{"++", 1500}, {"+", 1100}}, false},
        {"four in one write", {{"++++", 1100}}, false},
        {"a write within the second", {{"+++", 500}, {"x", 1100}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Up();
        HANDLE h = Open(3);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        size_t sent = 0;
        for (const auto& write : c.writes) {
            const std::string& text = write.first;  // clang 14 cannot capture a structured binding
            EXPECT_TRUE(Drive([&] { return WriteAll(h, Bytes(text.begin(), text.end())); }));
            sent += text.size();
            Pass(write.second);
        }
        const bool broke = Peer([](module_peer::ModulePeer& p) {
            const auto& log = p.log[3];
            return std::count(log.begin(), log.end(), "MSC break") == 1;
        });
        EXPECT_EQ(broke, c.escape);
        EXPECT_EQ(Printed("Chanplex: Escape sequence detected on DLCI 3"), c.escape);
        // The '+' went out as data and came back as the echo.
        EXPECT_EQ(Drive([&] { return ReadFor(h, sent, 500).size() == sent; }), TRUE);
        if (c.escape) {
            // The DLCI is in command mode now: AT is answered.
            EXPECT_TRUE(Drive([&] { return WriteAll(h, Bytes{'A', 'T', '\r'}); }));
            Bytes answer;
            Drive([&] {
                answer = ReadFor(h, 6, 1000);
                return TRUE;
            });
            EXPECT_EQ(std::string(answer.begin(), answer.end()), "\r\nOK\r\n");
        }
        TearDown();
        SetUp();
    }
}

// ---- Control codes ----------------------------------------------------------------

TEST_F(VirtualPort, CodesAndSizeErrors) {
    Up();
    HANDLE h = Open(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE buffer[128] = {};
    struct Case {
        DWORD code;
        DWORD inSize, outSize;
        DWORD error;  // 0: succeeds
        DWORD returned;
    };
    const Case cases[] = {
        {IOCTL_SERIAL_SET_BREAK_ON, 0, 0, ERROR_NOT_SUPPORTED, 0},
        {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, ERROR_NOT_SUPPORTED, 0},
        {IOCTL_SERIAL_SET_XOFF, 0, 0, ERROR_NOT_SUPPORTED, 0},
        {IOCTL_SERIAL_SET_XON, 0, 0, ERROR_NOT_SUPPORTED, 0},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0, ERROR_NOT_SUPPORTED, 0},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, ERROR_NOT_SUPPORTED, 0},
        {IOCTL_SERIAL_ENABLE_IR, 0, 0, ERROR_NOT_SUPPORTED, 0},
        {IOCTL_SERIAL_DISABLE_IR, 0, 0, ERROR_NOT_SUPPORTED, 0},
        {IOCTL_SERIAL_GET_WAIT_MASK, 0, 3, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, 0, 4},
        {IOCTL_SERIAL_SET_WAIT_MASK, 3, 0, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_WAIT_ON_MASK, 0, 3, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_GET_COMMSTATUS, 0, 15, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_GET_COMMSTATUS, 0, 16, 0, 16},
        {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 3, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, 0, 4},
        {IOCTL_SERIAL_GET_PROPERTIES, 0, 63, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_GET_PROPERTIES, 0, 64, 0, 64},
        {IOCTL_SERIAL_SET_TIMEOUTS, 19, 0, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_GET_TIMEOUTS, 0, 19, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_GET_TIMEOUTS, 0, 20, 0, 20},
        {IOCTL_SERIAL_PURGE, 3, 0, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_GET_DCB, 0, 27, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_SERIAL_GET_DCB, 0, 28, 0, 28},
        {IOCTL_SERIAL_SET_DCB, 27, 0, ERROR_INVALID_PARAMETER, 0},
        {0x1B0060, 0, 0, ERROR_INVALID_PARAMETER, 0},
        {0x1B0074, 0, 28, ERROR_INVALID_PARAMETER, 0},  // the old place of GET_DCB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        SCOPED_TRACE(c.outSize);
        SetLastError(0);
        DWORD returned = 0xFFFF;
        const BOOL ok = DeviceIoControl(h, c.code, c.inSize != 0 ? buffer : nullptr, c.inSize,
                                        c.outSize != 0 ? buffer : nullptr, c.outSize, &returned, nullptr);
        EXPECT_EQ(ok, c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(returned, c.returned);
    }
    COMSTAT stat{};
    DWORD errors = 0xFFFF;
    EXPECT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    COMMPROP prop{};
    ASSERT_TRUE(GetCommProperties(h, &prop));
    EXPECT_EQ(prop.wPacketLength, 0xFFFF);
    EXPECT_EQ(prop.dwServiceMask, 1u);
    EXPECT_EQ(prop.dwProvSubType, 1u);
    EXPECT_EQ(prop.dwProvCapabilities, 0xC7u);
    EXPECT_EQ(prop.dwSettableParams, 0x50u);
    EXPECT_EQ(prop.wSettableData, 8);
    EXPECT_EQ(prop.wSettableStopParity, 0x0101);
    EXPECT_EQ(prop.dwMaxBaud, 0x10000000u);
    EXPECT_NE(prop.dwMaxRxQueue, 0u);
    EXPECT_EQ(prop.dwMaxTxQueue, prop.dwCurrentTxQueue);
    // Read and write arguments.
    DWORD n = 0xFFFF;
    EXPECT_TRUE(ReadFile(h, buffer, 0, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(ReadFile(h, nullptr, 10, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WriteFile(h, nullptr, 10, &n, nullptr));
    EXPECT_TRUE(WriteFile(h, buffer, 0, &n, nullptr));
    EXPECT_EQ(n, 0u);
}

// The fill of each ring as the DLCI holds it; a purge empties it.
TEST_F(VirtualPort, CommStatusAndPurge) {
    Up();
    HANDLE h = Open(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Peer([](module_peer::ModulePeer& p) {
        p.Write(1, module_peer::Bytes(40, 'z'));
        p.Pump();
        return 0;
    });
    Pass(200);
    COMSTAT stat{};
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 40u);
    EXPECT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);
    EXPECT_TRUE(PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT));
}

// ---- Start, loss, the module's own close ------------------------------------------

TEST_F(VirtualPort, AFailedStartFailsTheOpenAndTheNextOpenRetries) {
    Quirks q;
    q.refuseCmux = true;
    Up({}, q);
    const std::u16string name = PortName(1);
    HANDLE h = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(Drive([&] {
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return h != INVALID_HANDLE_VALUE;
    }));
    EXPECT_FALSE(platform::serial::HostOpen(2));
    const size_t first = sim->Commands().size();
    EXPECT_FALSE(Drive([&] {
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return h != INVALID_HANDLE_VALUE;
    }));
    EXPECT_GT(sim->Commands().size(), first);
}

TEST_F(VirtualPort, OpensShareTheChannelAndTheLastCloseReleases) {
    Up({0, 3, {}, 1});
    HANDLE a = Open(1), b = Open(1), c = Open(2);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Close(a));
    EXPECT_TRUE(Peer([](module_peer::ModulePeer& p) { return p.open[1]; }));
    Echo({b, c}, 200);
    EXPECT_TRUE(Close(b));
    EXPECT_FALSE(Peer([](module_peer::ModulePeer& p) { return p.open[1]; }));
    EXPECT_TRUE(sim->InMux());
    EXPECT_TRUE(Close(c));
    // The last release: close-down, AT^SMSO, CTS gone.
    EXPECT_EQ(sim->Commands().back(), "AT^SMSO");
    EXPECT_TRUE(sim->PoweredOff());
    EXPECT_FALSE(platform::serial::HostOpen(2));
}

// The module lost in the middle of traffic, by its switch-off (DSR) or by a
// read of the parent port that fails: calls fail, the threads go, the next
// open starts the module again.
class VirtualPortLoss : public VirtualPort, public ::testing::WithParamInterface<bool> {
protected:
    // Steps virtual time, one deadline at a time, until every thread waits and
    // the host has nothing unread with the module's transmitter flushed: what
    // the module sends next is then the first the host reads.
    static bool QuietParentPort() {
        for (int step = 0; step < 1000; step++) {
            if (!clk::Settle()) return false;
            platform::serial::FarPurge(2);
            if (platform::serial::HostUnread(2) == 0) return clk::Settle();
            const uint64_t now = clk::NowMicroseconds(), next = clk::NextDeadline();
            if (next == UINT64_MAX) return false;
            if (next > now) clk::Advance(next - now);
        }
        return false;
    }
    // The lines of the "last received data" dump, in order.
    static std::vector<std::string> DumpLines() {
        std::vector<std::string> out;
        bool after = false;
        for (const auto& wide : platform::debug_output::Lines()) {
            const std::string line(wide.begin(), wide.end());
            if (line.find("Chanplex: Module off, last received data:") != std::string::npos) after = true;
            else if (after && line.rfind("Chanplex: 0x", 0) == 0) out.push_back(line);
        }
        return out;
    }
};

TEST_P(VirtualPortLoss, MidTrafficFailsTheCallsAndAReopenRestarts) {
    const bool readFails = GetParam();
    {
        Quirks q;
        q.dtrEndsMux = true;  // the closed port took the module out of mux mode
        Up({}, q);
        HANDLE h = Open(1);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const support::Leftovers before = support::Leftovers::Now();
        Job writer([&] {
            const Bytes block = Pattern(20000, 1);
            DWORD n = 0;
            return WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr);
        });
        Job reader([&] { return ReadFor(h, 20000, 60000).size() == 20000; });
        Pass(300);
        if (readFails) {
            // The failing read meets a known burst: the first octets after
            // the quiet point, all of them arrived before any thread runs on.
            const Bytes burst = {0x00, 0x01, 0x0A, 0x0F, 0x10, 0x7E, 0x7F, 0x80, 0x9C, 0xA5, 0xC3, 0xDE, 0xEF, 0xF9, 0xFE,
                                 0xFF, 0xF9, 0x03, 0xEF, 0x09, 0x41, 0x54, 0x0D, 0x0A, 0x2B, 0x2B, 0x2B, 0x55, 0xAA, 0x5A,
                                 0x3C, 0xF9};
            EXPECT_TRUE(QuietParentPort());
            platform::serial::FarWrite(2, burst.data(), burst.size());
            platform::serial::FailCall(2, platform::serial::kReadCall, 1);
            EXPECT_TRUE(clk::Settle());
            clk::Advance(burst.size() * 10'000'000ull / platform::serial::HostRate(2) + 1000);  // 10 bits an octet
        } else {
            sim->DropDsr();
        }
        Finish(writer);
        Finish(reader);
        EXPECT_FALSE(writer.result);
        EXPECT_FALSE(reader.result);
        EXPECT_TRUE(Printed("Chanplex: Module shutdown detected!"));
        if (readFails) {
            // What the failed read left is dumped, the burst first.
            EXPECT_TRUE(Printed("Chanplex: Module off, last received data:"));
            const std::vector<std::string> dumped = DumpLines();
            ASSERT_GE(dumped.size(), 2u);
            EXPECT_EQ(dumped[0],
                      "Chanplex: 0x00 0x01 0x0A 0x0F 0x10 0x7E 0x7F 0x80 0x9C 0xA5 0xC3 0xDE 0xEF 0xF9 0xFE 0xFF\r\n");
            EXPECT_EQ(dumped[1],
                      "Chanplex: 0xF9 0x03 0xEF 0x09 0x41 0x54 0x0D 0x0A 0x2B 0x2B 0x2B 0x55 0xAA 0x5A 0x3C 0xF9\r\n");
        }
        BYTE b[4];
        DWORD n = 0;
        EXPECT_FALSE(Drive([&] { return WriteFile(h, "x", 1, &n, nullptr); }));
        EXPECT_FALSE(Drive([&] { return ReadFile(h, b, 4, &n, nullptr); }));
        DWORD status = 0;
        EXPECT_FALSE(GetCommModemStatus(h, &status));
        Close(h);
        EXPECT_EQ(support::Leftovers::Now().threads, before.threads - 3);  // receive, work and resync threads gone
        HANDLE again = Open(1);
        ASSERT_NE(again, INVALID_HANDLE_VALUE);
        Echo({again}, 100);
    }
}

INSTANTIATE_TEST_SUITE_P(SwitchOffOrFailedRead, VirtualPortLoss, ::testing::Bool());

TEST_F(VirtualPort, TheModulesDiscOrCloseDownFailsTheCalls) {
    for (bool closeDown : {false, true}) {
        SCOPED_TRACE(closeDown ? "CLD" : "DISC");
        Up();
        HANDLE h = Open(2);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        Peer([&](module_peer::ModulePeer& p) {
            if (closeDown) {
                p.SendCloseDown();
            } else {
                p.CloseChannel(2);
            }
            return 0;
        });
        Pass(200);
        DWORD n = 0;
        BYTE b[4];
        const uint64_t start = clk::NowMicroseconds();
        EXPECT_FALSE(Drive([&] { return WriteFile(h, "data", 4, &n, nullptr); }));
        EXPECT_FALSE(Drive([&] { return ReadFile(h, b, 4, &n, nullptr); }));
        EXPECT_LT(clk::NowMicroseconds() - start, 10'000u);  // at once, no time-out
        Close(h);
        HANDLE again = Open(2);
        ASSERT_NE(again, INVALID_HANDLE_VALUE);
        Echo({again}, 100);
        TearDown();
        SetUp();
    }
}

}  // namespace

namespace {

// Opens, closes, traffic, D3 and D0, a forced switch-off and the module's
// loss, overlapping, round after round: afterwards no thread or handle is
// left of it, and the ports still work.
TEST_F(VirtualPort, StressLeavesNoThreadOrHandle) {
    Quirks q;
    q.dtrEndsMux = true;
    Up({}, q);
    const support::Leftovers before = support::Leftovers::Now();
    enum Disturbance { None, Suspend, ForceOff, Loss };
    const Disturbance rounds[] = {None, Suspend, ForceOff, None, Loss, Suspend, ForceOff, Loss};
    for (size_t r = 0; r < sizeof rounds / sizeof rounds[0]; r++) {
        SCOPED_TRACE(r);
        std::vector<HANDLE> hs;
        for (DWORD d = 1; d <= 3; d++) {
            const std::u16string name = PortName(d);
            HANDLE h = INVALID_HANDLE_VALUE;
            Drive([&] {
                h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                return TRUE;
            });
            if (h == INVALID_HANDLE_VALUE) continue;
            COMMTIMEOUTS t{0, 0, 200, 0, 1000};
            SetCommTimeouts(h, &t);
            hs.push_back(h);
        }
        std::vector<std::unique_ptr<Job>> jobs;
        for (size_t i = 0; i < hs.size(); i++) {
            HANDLE h = hs[i];
            jobs.push_back(std::make_unique<Job>([h, i] { return WriteAll(h, Pattern(1500, static_cast<int>(i))); }));
            jobs.push_back(std::make_unique<Job>([h] { return ReadFor(h, 1500, 3000).size() == 1500; }));
        }
        Pass(40);
        switch (rounds[r]) {
            case None: break;
            case Suspend:
                Power(D3);
                Power(D0);
                break;
            case ForceOff:
                Drive([&] {
                    DWORD returned = 0;
                    return DeviceIoControl(mpx, IOCTL_MUX_FORCE_OFF, nullptr, 0, nullptr, 0, &returned, nullptr);
                });
                break;
            case Loss: sim->DropDsr(); break;
        }
        for (auto& j : jobs) Finish(*j);
        jobs.clear();
        for (HANDLE h : hs) Drive([h] { return CloseHandle(h); });
    }
    EXPECT_FALSE(platform::serial::HostOpen(2));
    const support::Leftovers after = support::Leftovers::Now();
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.handles, before.handles);
    // Still in working order.
    HANDLE h = Open(2);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Echo({h}, 200);
}

}  // namespace

namespace {

// A port closed and removed while the multiplexer runs on for another port:
// the module opening its DLCI again, sending data or an MSC for it reaches
// nothing of the freed port, and the other port works on.
TEST_F(VirtualPort, ARemovedPortIsNotReachedThroughItsDlci) {
    struct Case {
        const char* name;
        bool sabm;  // the module opens the DLCI again and sends data
        bool msc;
    };
    const Case cases[] = {{"MSC", false, true}, {"SABM and data", true, false}, {"SABM, data and MSC", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Up();
        HANDLE gone = Open(1), stays = Open(2);
        ASSERT_NE(gone, INVALID_HANDLE_VALUE);
        ASSERT_NE(stays, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(Close(gone));
        HANDLE device1 = ports[0];
        ports[0] = nullptr;
        EXPECT_TRUE(Drive([device1] { return DeactivateDevice(device1); }));
        if (c.sabm) {
            Peer([](module_peer::ModulePeer& p) {
                p.OpenChannel(1);
                return 0;
            });
            Pass(200);
            // The engine accepts it; the module then sends on it.
            EXPECT_EQ(Peer([](module_peer::ModulePeer& p) { return std::count(p.log[1].begin(), p.log[1].end(), "UA"); }),
                      1);
            Peer([](module_peer::ModulePeer& p) {
                p.open[1] = true;
                p.Write(1, Pattern(300, 5));
                return 0;
            });
        }
        if (c.msc) {
            Peer([](module_peer::ModulePeer& p) {
                p.SendMsc(1, 0x8D);
                return 0;
            });
        }
        Pass(500);
        Echo({stays}, 200);
        TearDown();
        SetUp();
    }
}

// The multiplexer device removed while a port holds it: the engine is reset
// first, the port's calls fail at once, and the port never calls the freed
// engine again, not even when it closes with a new "MPX1:" in place; its
// next open runs on the new device.
TEST_F(VirtualPort, RemovingTheDeviceUnderAnOpenPortResetsItFirst) {
    Quirks q;
    q.dtrEndsMux = true;  // the closed parent port took the module out of mux mode
    Up({}, q);
    HANDLE h = Open(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Job reader([&] { return ReadFor(h, 100, 60000).size() == 100; });
    Pass(50);
    CloseHandle(mpx);
    mpx = INVALID_HANDLE_VALUE;
    HANDLE d = device;
    device = nullptr;
    EXPECT_TRUE(Drive([d] { return DeactivateDevice(d); }));
    Finish(reader);
    EXPECT_FALSE(reader.result);
    DWORD n = 0;
    BYTE b[4];
    const uint64_t start = clk::NowMicroseconds();
    EXPECT_FALSE(Drive([&] { return WriteFile(h, "data", 4, &n, nullptr); }));
    EXPECT_FALSE(Drive([&] { return ReadFile(h, b, 4, &n, nullptr); }));
    EXPECT_LT(clk::NowMicroseconds() - start, 10'000u);
    EXPECT_FALSE(platform::serial::HostOpen(2));
    // A new device under the same name, then the old port's last close.
    device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Chanplex", nullptr, 0, nullptr);
    ASSERT_NE(device, nullptr);
    mpx = CreateFileW(u"MPX1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(mpx, INVALID_HANDLE_VALUE);
    Close(h);
    EXPECT_FALSE(platform::serial::HostOpen(2));
    HANDLE again = Open(1);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    Echo({again}, 100);
}

}  // namespace
