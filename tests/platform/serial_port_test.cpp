// "COMn:" with its far end: the comm API's codes, a line paced at the DCB's
// rate on virtual time, garbling at another rate, the modem lines both ways,
// read time-outs, comm events and the port's faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <serial.h>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/serial_port.h"

namespace {

namespace serial = platform::serial;
namespace clk = platform::clock;

// Exercises a serial port through the Win32 comm API on one side and the far end's functions on
// the other, with both ends in one process. Each test gets COM2 opened at 115200 baud on virtual
// time, so octets move and time-outs expire only when the test advances the clock. A call that
// would block therefore runs on a second thread, while the test thread lets it settle, moves the
// clock or changes the port, and then joins it. A test that closes the port itself must set the
// handle to INVALID_HANDLE_VALUE or reopen it, because TearDown closes whatever is left.
class SerialPort : public ::testing::Test {
protected:
    // Virtual time is switched on before the port is attached and opened. The rate is set by
    // reading the DCB, changing one field and writing it back, so the other settings keep their
    // defaults.
    void SetUp() override {
        platform::Reset();
        clk::UseVirtualTime();
        ASSERT_TRUE(serial::Attach(2));
        ASSERT_TRUE(serial::AttachFarEnd(2));
        port = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = CBR_115200;
        ASSERT_TRUE(SetCommState(port, &dcb));
    }
    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        platform::Reset();
        clk::UseRealTime();
    }
    std::string FarTake() {
        char buffer[4096];
        size_t n = serial::FarRead(2, buffer, sizeof buffer, 0);
        return std::string(buffer, n);
    }
    // Returns the count the port took, which can be below the string's size. The start value
    // 0xFFFF shows up if the call leaves the count unset.
    DWORD Write(const std::string& s) {
        DWORD written = 0xFFFF;
        EXPECT_TRUE(WriteFile(port, s.data(), static_cast<DWORD>(s.size()), &written, nullptr));
        return written;
    }
    // Runs on the thread that moves the clock, so it suits only time-outs that let a read return
    // at once with what has arrived, possibly nothing.
    std::string ReadAll() {
        char buffer[4096];
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(port, buffer, sizeof buffer, &got, nullptr));
        return std::string(buffer, got);
    }
    HANDLE port = INVALID_HANDLE_VALUE;
};

// 115200 baud: 10 bits an octet, 86.8 us each; 1152 octets take 100 ms.
TEST_F(SerialPort, BytesCrossAtTheDcbRate) {
    const std::string data(1152, 'x');
    EXPECT_EQ(Write(data), data.size());
    COMSTAT stat{};
    DWORD errors = 1;
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(stat.cbOutQue, 1152u);
    EXPECT_EQ(errors, 0u);
    // Half of the 100 ms: 576 of the 1152 octets are out. The tolerance of 1 allows for the octet
    // on the wire at that moment.
    clk::Advance(50'000);
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_NEAR(static_cast<double>(stat.cbOutQue), 576.0, 1.0);
    clk::Advance(50'000);
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(stat.cbOutQue, 0u);
    EXPECT_EQ(FarTake(), data);

    serial::FarWrite(2, "OK\r\n", 4);
    EXPECT_EQ(ReadAll(), "");  // still on the wire
    // Four octets of 86.8 us need about 347 us, so 400 us is enough for all of them.
    clk::Advance(400);
    EXPECT_EQ(ReadAll(), "OK\r\n");
}

// At unequal rates the octet count from the host survives but the values don't, and the host
// reports a framing error for what it received.
TEST_F(SerialPort, AnotherRateGarbles) {
    serial::SetFarRate(2, CBR_57600);
    Write("AT\r");
    clk::Advance(10'000);
    const std::string got = FarTake();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got, "AT\r");
    serial::FarWrite(2, "OK\r\n", 4);
    clk::Advance(10'000);
    EXPECT_NE(ReadAll(), "OK\r\n");
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
    EXPECT_EQ(errors, CE_FRAME);
}

TEST_F(SerialPort, LinesBothWays) {
    struct Out {
        DWORD function;
        DWORD lines;
    };
    EXPECT_EQ(serial::HostLines(2), serial::kLineDtr | serial::kLineRts);  // the DCB enables both
    // Each row starts from the state the row before left, beginning with both lines on, so the
    // order matters: clearing DTR leaves RTS, then clearing RTS leaves none.
    const Out outs[] = {{CLRDTR, serial::kLineRts}, {CLRRTS, 0}, {SETDTR, serial::kLineDtr},
                        {SETRTS, serial::kLineDtr | serial::kLineRts}};
    for (const Out& o : outs) {
        ASSERT_TRUE(EscapeCommFunction(port, o.function));
        EXPECT_EQ(serial::HostLines(2), o.lines) << o.function;
    }
    struct In {
        DWORD lines, events;
    };
    ASSERT_TRUE(SetCommMask(port, EV_CTS | EV_DSR | EV_RING | EV_RLSD));
    // The events are the lines that differ from the row before, whether they rose or fell. Going
    // from CTS and DSR to DSR and RING gives EV_CTS for the drop and EV_RING for the rise, and
    // nothing for DSR, which stayed on.
    const In ins[] = {{MS_CTS_ON, EV_CTS}, {MS_CTS_ON | MS_DSR_ON, EV_DSR}, {MS_DSR_ON | MS_RING_ON, EV_CTS | EV_RING},
                      {MS_DSR_ON | MS_RING_ON | MS_RLSD_ON, EV_RLSD}};
    for (const In& i : ins) {
        serial::SetFarLines(2, i.lines);
        DWORD status = 0, events = 0;
        ASSERT_TRUE(GetCommModemStatus(port, &status));
        EXPECT_EQ(status, i.lines);
        // The change has already happened, so the wait returns at once and can run on the test
        // thread.
        ASSERT_TRUE(WaitCommEvent(port, &events, nullptr));
        EXPECT_EQ(events, i.events);
    }
    // A closed port drops both lines.
    CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    EXPECT_EQ(serial::HostLines(2), 0u);
    EXPECT_FALSE(serial::HostOpen(2));
}

TEST_F(SerialPort, CtsFlowHoldsTheOutputAndRtsTheInput) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.fOutxCtsFlow = 1;
    ASSERT_TRUE(SetCommState(port, &dcb));
    Write("held");
    // Far longer than four octets need, so an empty far end means the missing CTS held them and
    // not the pace of the line.
    clk::Advance(10'000);
    EXPECT_EQ(FarTake(), "");
    serial::SetFarLines(2, MS_CTS_ON);
    clk::Advance(10'000);
    EXPECT_EQ(FarTake(), "held");
    // With RTS off the far end's octets wait and aren't lost: the same "in" arrives once RTS is
    // back on.
    ASSERT_TRUE(EscapeCommFunction(port, CLRRTS));
    serial::FarWrite(2, "in", 2);
    clk::Advance(10'000);
    EXPECT_EQ(ReadAll(), "");
    ASSERT_TRUE(EscapeCommFunction(port, SETRTS));
    clk::Advance(10'000);
    EXPECT_EQ(ReadAll(), "in");
}

TEST_F(SerialPort, ReadTimeouts) {
    struct Case {
        COMMTIMEOUTS timeouts;
        uint64_t dataAfterUs;  // 0: none comes
        uint64_t returnsAfterUs;
        std::string got;
    };
    // The first three timeout values are the interval, the multiplier per octet and the constant,
    // in milliseconds. MAXDWORD, 0, 0 returns at once; MAXDWORD twice with 200 waits up to 200 ms
    // for the first octet. A constant of 300 alone waits the full 300 ms, since two octets don't
    // fill the buffer of 64. An interval of 20 alone starts counting with the data: 100 + 20 = 120
    // ms.
    const Case cases[] = {
        {{MAXDWORD, 0, 0, 0, 0}, 0, 0, ""},
        {{MAXDWORD, MAXDWORD, 200, 0, 0}, 0, 200'000, ""},
        {{MAXDWORD, MAXDWORD, 200, 0, 0}, 50'000, 50'000, "ab"},
        {{0, 0, 300, 0, 0}, 0, 300'000, ""},
        {{0, 0, 300, 0, 0}, 100'000, 300'000, "ab"},
        {{20, 0, 0, 0, 0}, 100'000, 120'000, "ab"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetCommTimeouts(port, const_cast<COMMTIMEOUTS*>(&c.timeouts)));
        const uint64_t start = clk::NowMicroseconds();
        std::string got;
        std::pair<HANDLE, std::string*> arg(port, &got);
        HANDLE reader = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* self = static_cast<std::pair<HANDLE, std::string*>*>(p);
                char buffer[64];
                DWORD n = 0;
                if (ReadFile(self->first, buffer, sizeof buffer, &n, nullptr)) self->second->assign(buffer, n);
                return 0;
            },
            &arg, 0, nullptr);
        bool wrote = false;
        while (WaitForSingleObject(reader, 0) == WAIT_TIMEOUT) {
            ASSERT_TRUE(clk::Settle());
            // The reader may have finished while settling, as in the first case. Without this
            // second check the loop would look for a deadline that no longer exists and fail.
            if (WaitForSingleObject(reader, 0) != WAIT_TIMEOUT) break;
            uint64_t next = clk::NextDeadline();
            // Stops the clock at the data's time if that comes before the next deadline. With a
            // 300 ms time-out and data at 100 ms, the clock goes to 100, the data is written, and
            // the next round goes to 300.
            if (!wrote && c.dataAfterUs != 0 && (next == UINT64_MAX || next > start + c.dataAfterUs)) next = start + c.dataAfterUs;
            ASSERT_NE(next, UINT64_MAX);
            clk::Advance(next - clk::NowMicroseconds());
            if (!wrote && c.dataAfterUs != 0 && clk::NowMicroseconds() >= start + c.dataAfterUs) {
                // Unpaced, both octets arrive at exactly the chosen time; pacing would add about
                // 174 us. It is turned on again after each case.
                serial::SetPaced(2, false);
                serial::FarWrite(2, "ab", 2);
                wrote = true;
            }
        }
        CloseHandle(reader);
        serial::SetPaced(2, true);
        EXPECT_EQ(got, c.got) << c.timeouts.ReadIntervalTimeout << " " << c.timeouts.ReadTotalTimeoutConstant;
        EXPECT_NEAR(static_cast<double>(clk::NowMicroseconds() - start), static_cast<double>(c.returnsAfterUs), 1000.0)
            << c.timeouts.ReadIntervalTimeout << " " << c.timeouts.ReadTotalTimeoutConstant;
    }
}

TEST_F(SerialPort, NewMaskOrCloseEndsAWait) {
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_DSR));
    struct Wait {
        HANDLE port;
        DWORD events = 0xFFFF;
        BOOL ok = -1;
    } w{port};
    auto run = [](LPVOID p) -> DWORD {
        auto* self = static_cast<Wait*>(p);
        self->ok = WaitCommEvent(self->port, &self->events, nullptr);
        return 0;
    };
    HANDLE t = CreateThread(nullptr, 0, run, &w, 0, nullptr);
    // The wait must be under way before the mask is cleared. Started afterwards, it would fail
    // with ERROR_INVALID_PARAMETER, as the call below does, instead of succeeding with no events.
    ASSERT_TRUE(clk::Settle());
    ASSERT_TRUE(SetCommMask(port, 0));
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.events, 0u);
    DWORD events = 0;
    EXPECT_FALSE(WaitCommEvent(port, &events, nullptr));  // no mask
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    ASSERT_TRUE(SetCommMask(port, EV_DSR));
    w = Wait{port};
    t = CreateThread(nullptr, 0, run, &w, 0, nullptr);
    ASSERT_TRUE(clk::Settle());
    CloseHandle(port);
    // Set before the next assertion, which can leave the test early, so that TearDown doesn't
    // close the handle twice.
    port = INVALID_HANDLE_VALUE;
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_FALSE(w.ok);
}

TEST_F(SerialPort, PropertiesQueuesAndPurge) {
    COMMPROP prop{};
    ASSERT_TRUE(GetCommProperties(port, &prop));
    EXPECT_EQ(prop.wPacketLength, 64u);
    EXPECT_EQ(prop.dwCurrentTxQueue, 4096u);
    ASSERT_TRUE(SetupComm(port, 1000, 2000));
    ASSERT_TRUE(GetCommProperties(port, &prop));
    EXPECT_EQ(prop.dwCurrentRxQueue, 1000u);
    EXPECT_EQ(prop.dwCurrentTxQueue, 2000u);
    EXPECT_FALSE(SetupComm(port, 0, 2000));
    EXPECT_FALSE(SetupComm(port, 100000, 2000));
    Write("abc");
    serial::FarWrite(2, "xyz", 3);
    clk::Advance(100);  // one octet each way
    // By now "a" has gone out with "bc" still queued, and "x" has come in, so both queues have
    // something to purge.
    ASSERT_TRUE(PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR));
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
    EXPECT_EQ(stat.cbOutQue, 0u);
    EXPECT_EQ(stat.cbInQue, 0u);
    // Wrong sizes and codes.
    DWORD returned = 0;
    BYTE small[8];
    EXPECT_FALSE(DeviceIoControl(port, IOCTL_SERIAL_GET_DCB, nullptr, 0, small, sizeof small, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(DeviceIoControl(port, 0x1B0060, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SerialPort, Faults) {
    // Reads return at once, and a write gives up after a constant 3000 ms.
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 3000};
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    // Without pacing, written octets reach the far end with no advance of the clock.
    serial::SetPaced(2, false);
    serial::SetWriteLimit(2, 3);
    EXPECT_EQ(Write("abcdef"), 3u);
    serial::SetWriteLimit(2, 0);
    serial::StallWrites(2, 1);
    struct W {
        HANDLE port;
        DWORD written = 0xFFFF;
    } w{port};
    HANDLE th = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* self = static_cast<W*>(p);
            WriteFile(self->port, "ghi", 3, &self->written, nullptr);
            return 0;
        },
        &w, 0, nullptr);
    ASSERT_TRUE(clk::Settle());
    // Only this thread moves the clock, so this is still the time at which the stalled write
    // began. Advancing to the next deadline then measures its time-out exactly: 3000 ms is
    // 3,000,000 us.
    const uint64_t start = clk::NowMicroseconds();
    clk::Advance(clk::NextDeadline() - start);
    ASSERT_EQ(WaitForSingleObject(th, 10000), WAIT_OBJECT_0);
    CloseHandle(th);
    EXPECT_EQ(w.written, 0u);
    EXPECT_EQ(clk::NowMicroseconds() - start, 3'000'000u);
    EXPECT_EQ(Write("jkl"), 3u);
    // The three octets taken from the cut write and the whole later one; nothing of the stalled
    // "ghi" got through.
    EXPECT_EQ(FarTake(), "abcjkl");

    // The last argument counts the calls that fail: two status calls fail and the third succeeds.
    serial::FailCall(2, IOCTL_SERIAL_GET_MODEMSTATUS, 2);
    DWORD status = 0;
    EXPECT_FALSE(GetCommModemStatus(port, &status));
    EXPECT_FALSE(GetCommModemStatus(port, &status));
    EXPECT_TRUE(GetCommModemStatus(port, &status));
    serial::FailCall(2, serial::kReadCall, 1);
    char buffer[4];
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, &got, nullptr));

    // The port opens exclusively, so it has to be closed first; otherwise the opens below would
    // fail for that reason and not through the injected fault.
    CloseHandle(port);
    serial::FailOpens(2, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
    }
    port = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
    // Exclusive.
    EXPECT_EQ(CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

}  // namespace
