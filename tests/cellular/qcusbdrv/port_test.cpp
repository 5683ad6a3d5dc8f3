// The ports as an application meets them: data both ways, time-outs, line
// control, serial state, the control port's commands, request records and
// the serial codes.
#include <cstring>
#include <functional>
#include <thread>

#include "qc_fixture.h"

namespace qc_test {
namespace {

// Takes the octets as they are, with no terminator added; a literal that held a NUL would be cut
// there on its way into std::string.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Letters only, in steps of 7, which visit all 26 before repeating. The i / 251 term moves the
// sequence on by one letter every 251 octets, so a lost or repeated block shows: octet 251 is 'Q',
// where the plain steps would give 'P'.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
    return s;
}

// Waits (real time) until the far end holds `count` octets.
std::string FarEnd(ModemModel& m, uint8_t itf, size_t count) {
    // Parts from successive takes are added up. After 4000 polls of about a millisecond the octets
    // so far are returned, so the caller's comparison fails and shows what came.
    std::string got;
    for (int i = 0; i < 4000 && got.size() < count; ++i) {
        const auto w = m.TakeWritten(itf);
        got.append(w.begin(), w.end());
        if (got.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

// Tests that start with one standard modem plugged in. They run on real time and poll for what the
// far end does, except where a test switches to the virtual clock to measure a time-out.
class QcPort : public QcUsb {
protected:
    void SetUp() override {
        QcUsb::SetUp();
        ASSERT_TRUE(PlugModem());
    }
    // Gives only success or failure and leaves the last error for the caller to check. The
    // returned length is dropped, so a test that needs it calls DeviceIoControl itself.
    bool Ioctl(HANDLE h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
        DWORD ret = 0;
        return DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &ret, nullptr) != FALSE;
    }
};

TEST_F(QcPort, AtTrafficBothWaysOnVdu1) {
    HANDLE h = OpenPort(u"VDU1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Interval and multiplier at 0xFFFFFFFF make each read end with the first octets, or empty
    // after 5000 ms. ReadSome repeats such reads, so a reply that arrives in pieces still comes
    // together.
    ASSERT_TRUE(SetTimeouts(h, 0xFFFFFFFF, 0xFFFFFFFF, 5000));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(FarEnd(*model, 0, 3), "AT\r");
    model->Send(0, Bytes("\r\nOK\r\n"));
    EXPECT_EQ(ReadSome(h, 6), "\r\nOK\r\n");
}

TEST_F(QcPort, ShortBulkOutCompletionsLoseAndRepeatNothing) {
    // At no more than 7 octets per completion, 10000 octets need at least 1429 of them. The driver
    // has to continue from the count really taken each time and still report the full length.
    model->LimitOut(7);
    HANDLE h = OpenPort(u"VDU1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string data = Pattern(10000);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(FarEnd(*model, 0, data.size()), data);
}

TEST_F(QcPort, LargeReadsArriveWholeThroughTheRing) {
    HANDLE h = OpenPort(u"VDU2:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetTimeouts(h, 0xFFFFFFFF, 0xFFFFFFFF, 5000));
    const std::string data = Pattern(20000);  // more than the 4096-octet ring holds
    // VDU2: is interface 2 at the far end. ReadSome asks for at most 4096 octets at a time, so at
    // least five reads are needed, and the ring has to refill while they run.
    model->Send(2, Bytes(data), 333);
    EXPECT_EQ(ReadSome(h, data.size()), data);
}

TEST_F(QcPort, ReadTimeoutModes) {
    HANDLE h = OpenPort(u"VDU1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The received count is at offset 8 of the status, after the error word and the flags. A
    // failing call counts as 0.
    auto held = [&] {
        BYTE status[16] = {};
        DWORD in = 0;
        if (Ioctl(h, kGetCommStatus, nullptr, 0, status, 16)) std::memcpy(&in, status + 8, 4);
        return in;
    };
    // Sleeps on the real clock, so it also works while the platform's clock is virtual and
    // standing still.
    auto waitHeld = [&](DWORD count) {
        for (int i = 0; i < 5000 && held() != count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return held() == count;
    };
    char b[16];
    // A value the read cannot give, so the 0 below proves that the call stored its count.
    DWORD n = 99;
    // Interval 0xFFFFFFFF, totals 0: at once with what the ring holds.
    ASSERT_TRUE(SetTimeouts(h, 0xFFFFFFFF, 0, 0));
    EXPECT_TRUE(ReadFile(h, b, sizeof b, &n, nullptr));
    EXPECT_EQ(n, 0u);

    platform::clock::UseVirtualTime();
    // A total of 100 ms + 10 x 16: the read takes what came and waits 260 ms for the rest.
    model->Send(0, Bytes("abc"));
    // The three octets have to be in the ring before the read starts, so that it takes them at
    // once and then has only its time-out to wait for.
    ASSERT_TRUE(waitHeld(3));
    ASSERT_TRUE(SetTimeouts(h, 0, 10, 100));
    std::thread reader([&] { ReadFile(h, b, sizeof b, &n, nullptr); });
    // The deadline exists only once the reader is blocked in its timed wait; looking earlier would
    // find none.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    EXPECT_EQ(platform::clock::NextDeadline() - platform::clock::NowMicroseconds(), 260'000u);
    platform::clock::Advance(260'000);
    reader.join();
    // A read that runs out of time still hands over the 3 of 16 octets it got.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(b, 3), "abc");

    // Interval and multiplier 0xFFFFFFFF with a constant: the first octets end the read.
    ASSERT_TRUE(SetTimeouts(h, 0xFFFFFFFF, 0xFFFFFFFF, 1000));
    n = 0;
    std::thread first([&] { ReadFile(h, b, sizeof b, &n, nullptr); });
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    // Sent only when the reader is known to be waiting. The clock is not advanced here, so the
    // arrival alone must end the read, with 2 of the 16 octets asked for.
    model->Send(0, Bytes("de"));
    first.join();
    EXPECT_EQ(n, 2u);

    // Total 0 with an interval: no total limit; the read waits for all 4 octets.
    ASSERT_TRUE(SetTimeouts(h, 5, 0, 0));
    model->Send(0, Bytes("wx"));
    ASSERT_TRUE(waitHeld(2));
    n = 0;
    std::thread whole([&] { ReadFile(h, b, 4, &n, nullptr); });
    // An empty ring shows that the reader has taken "wx" and is now waiting for the other two.
    ASSERT_TRUE(waitHeld(0));
    // No timed wait is pending at all: the interval of 5 ms sets no deadline either, even with
    // octets already received.
    EXPECT_EQ(platform::clock::NextDeadline(), UINT64_MAX);
    model->Send(0, Bytes("yz"));
    whole.join();
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(b, 4), "wxyz");
    platform::clock::UseRealTime();
}

TEST_F(QcPort, LineControlAndBreakReachTheInterface) {
    HANDLE h = OpenPort(u"VDU2:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The default DCB has RTS handshake: RTS cannot be set by hand.
    EXPECT_FALSE(Ioctl(h, 0x1B0014, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(Ioctl(h, 0x1B0010, nullptr, 0, nullptr, 0));  // CLR_DTR
    EXPECT_TRUE(Ioctl(h, 0x1B0010, nullptr, 0, nullptr, 0));  // unchanged: nothing sent
    EXPECT_TRUE(Ioctl(h, 0x1B000C, nullptr, 0, nullptr, 0));  // SET_DTR
    EXPECT_TRUE(Ioctl(h, 0x1B0004, nullptr, 0, nullptr, 0));  // break on
    EXPECT_TRUE(Ioctl(h, 0x1B0008, nullptr, 0, nullptr, 0));  // break off
    DCB dcb{};
    // The current DCB is read first so that only the two handshake fields change when it is
    // written back.
    ASSERT_TRUE(Ioctl(h, kGetDcb, nullptr, 0, &dcb, sizeof dcb));
    dcb.fDtrControl = 2;  // handshake
    // Plain enable in place of handshake, which lets RTS be cleared by hand below, while DTR, now
    // under handshake, refuses to be set.
    dcb.fRtsControl = 1;
    ASSERT_TRUE(Ioctl(h, kSetDcb, &dcb, sizeof dcb, nullptr, 0));
    EXPECT_FALSE(Ioctl(h, 0x1B000C, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(Ioctl(h, 0x1B0018, nullptr, 0, nullptr, 0));  // CLR_RTS
    const auto lines = model->LineRequests();
    std::vector<std::pair<int, int>> seen;
    for (const auto& l : lines) seen.push_back({l.request, l.value});
    // Request 0x22 carries the line state, DTR as bit 0 and RTS as bit 1; 0x23 is the break,
    // 0xFFFF for on and 0 for off. The open sends 3, clearing DTR 2, setting it 3, then come the
    // two breaks, and clearing RTS leaves 1. The repeated clear and the refused calls add no
    // entry.
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0x22, 3}, {0x22, 2}, {0x22, 3}, {0x23, 0xFFFF}, {0x23, 0}, {0x22, 1}}));
    for (const auto& l : lines) EXPECT_EQ(l.index, 2);
    HANDLE qcn = OpenPort(u"QCN1:");
    EXPECT_FALSE(Ioctl(qcn, 0x1B000C, nullptr, 0, nullptr, 0));
    // Cleared first, so that the error checked below must come from this call and not from an
    // earlier one.
    SetLastError(0);
    EXPECT_FALSE(Ioctl(qcn, 0x1B0004, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_SUPPORTED});
}

TEST_F(QcPort, SerialStateGivesTheModemStatus) {
    HANDLE h = OpenPort(u"VDU2:");  // its state comes over VDU1's interrupt endpoint
    HANDLE v1 = OpenPort(u"VDU1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(v1, INVALID_HANDLE_VALUE);
    DWORD status = 0;
    SetLastError(0);
    // Until a first serial state has arrived there is no status to give, so the call fails instead
    // of reporting all lines off.
    EXPECT_FALSE(Ioctl(h, kGetModemStatus, nullptr, 0, &status, 4));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_READY});
    const struct {
        uint16_t bits;
        DWORD status;
    } cases[] = {{0x0000, 0x10}, {0x0002, 0x30}, {0x0003, 0xB0}, {0x000B, 0xF0}, {0x0008, 0x50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        model->SendSpeedChange(2, 0);  // ignored on the way
        model->SendSerialState(2, c.bits, 0);
        // The notification arrives on its own time, so the previous row's status may be read for a
        // while; only the value after the loop counts.
        for (int i = 0; i < 5000; ++i) {
            if (Ioctl(h, kGetModemStatus, nullptr, 0, &status, 4) && status == c.status) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(status, c.status);
    }
    // A cut notification is dropped; the state stays.
    model->SendSerialState(2, 0x0002, 0, 1);
    // Sent after the cut one on the same endpoint. Once VDU1: shows this state the cut one has
    // been dealt with, so the last check on VDU2: cannot come too early; had it been applied, 0x30
    // would be read there instead of 0x50.
    model->SendSerialState(0, 0x0001, 0);
    DWORD first = 0;
    // VDU1: has had no state of its own until now, so the first call that succeeds already carries
    // the new one.
    for (int i = 0; i < 5000; ++i) {
        if (Ioctl(v1, kGetModemStatus, nullptr, 0, &first, 4)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(first, 0x90u);
    ASSERT_TRUE(Ioctl(h, kGetModemStatus, nullptr, 0, &status, 4));
    EXPECT_EQ(status, 0x50u);
}

TEST_F(QcPort, QccSendsCommandsAndReadsResponses) {
    HANDLE h = OpenPort(u"QCC1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetTimeouts(h, 0, 0, 5000));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "ATI\r", 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    // The command arrives as one request, with its carriage return.
    ASSERT_EQ(model->Commands(), std::vector<std::string>{"ATI\r"});
    char b[64];
    // Only 3 of the 6 response octets fit, and the driver has to keep the rest for the next read.
    ASSERT_TRUE(ReadFile(h, b, 3, &n, nullptr));  // the response in two parts
    EXPECT_EQ(std::string(b, n), "\r\nO");
    ASSERT_TRUE(ReadFile(h, b, sizeof b, &n, nullptr));
    EXPECT_EQ(std::string(b, n), "K\r\n");
    ASSERT_TRUE(SetTimeouts(h, 0xFFFFFFFF, 0, 0));
    ASSERT_TRUE(ReadFile(h, b, sizeof b, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // The encapsulated pair goes to the interface at index 1.
    bool sent = false, got = false;
    // Searched through all control transfers, since the requests made while plugging and opening
    // may be recorded as well. 0x21 with 0x00 sends a command, with its 4 octets as the length;
    // 0xA1 with 0x01 fetches the response.
    for (const auto& r : platform::usb::Record(device).controls) {
        sent = sent || (r.bmRequestType == 0x21 && r.bRequest == 0x00 && r.wIndex == 1 && r.wLength == 4);
        got = got || (r.bmRequestType == 0xA1 && r.bRequest == 0x01 && r.wIndex == 1);
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(got);
    // One request carries at most 65535 octets.
    std::string big(70000, 'A');
    big[0] = 'a';
    big[1] = 't';
    ASSERT_TRUE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &n, nullptr));
    EXPECT_EQ(n, 65535u);
    EXPECT_EQ(model->Commands().back().size(), 65535u);
}

TEST_F(QcPort, QcnRequestsEchoThroughTheirRecords) {
    HANDLE h = OpenPort(u"QCN1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE out[5] = {'h', 'e', 'l', 'l', 'o'}, in[16] = {};
    // Manual-reset events, not signalled at first, so each stays set after its request completes.
    QcnRequest write{out, 5, 0, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    QcnRequest read{in, sizeof in, 0, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    DWORD n = 0;
    // The call only queues the request and reports the 4 octets passed to it. Record and buffer
    // must stay alive until the event is set, because the result is stored there later. Queued
    // before the write, the read is already waiting when the echo comes.
    ASSERT_TRUE(ReadFile(h, &read, 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    ASSERT_TRUE(WriteFile(h, &write, 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(WaitForSingleObject(write.event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(write.result, 5);
    EXPECT_EQ(WaitForSingleObject(read.event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(read.result, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 5), "hello");
    // Another length than 4 is refused.
    SetLastError(0);
    EXPECT_FALSE(WriteFile(h, &write, sizeof write, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    // Requests still queued at the last close complete with -1.
    QcnRequest pending{in, sizeof in, 0, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ASSERT_TRUE(ReadFile(h, &pending, 4, &n, nullptr));
    ClosePort(h);
    // A wait of 0 ms: the request must have been completed by the time the close returns.
    EXPECT_EQ(WaitForSingleObject(pending.event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(pending.result, -1);
    for (HANDLE e : {write.event, read.event, pending.event}) CloseHandle(e);
}

TEST_F(QcPort, SerialCodeSizesAndQueueSizes) {
    HANDLE h = OpenPort(u"VDU1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE buffer[64] = {};
    // Each size is one octet below what the code needs, such as 15 for the 16-octet status. The
    // last row is an unknown code, which gets the same error.
    const struct {
        DWORD code;
        DWORD in, out;
    } shorts[] = {{kGetCommStatus, 0, 15}, {kGetModemStatus, 0, 3}, {kGetProperties, 0, 63},
                  {kSetTimeouts, 19, 0},   {0x1B0040, 0, 19},       {kPurge, 3, 0},
                  {kSetQueueSize, 7, 0},   {kGetDcb, 0, 27},        {kSetDcb, 27, 0},
                  {IOCTL_SERIAL_SET_WAIT_MASK, 3, 0}, {IOCTL_SERIAL_GET_WAIT_MASK, 0, 3},
                  {IOCTL_SERIAL_WAIT_ON_MASK, 0, 3}, {0x12345678, 0, 0}};
    for (const auto& c : shorts) {
        SCOPED_TRACE(c.code);
        SetLastError(0);
        EXPECT_FALSE(Ioctl(h, c.code, c.in ? buffer : nullptr, c.in, c.out ? buffer : nullptr, c.out));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    }
    // These codes are recognised but not offered, so their error differs from that of an unknown
    // code.
    for (DWORD code : {0x1B001Cu, 0x1B0020u, 0x1B004Cu, 0x1B0058u, 0x1B005Cu}) {
        SetLastError(0);
        EXPECT_FALSE(Ioctl(h, code, nullptr, 0, nullptr, 0));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_SUPPORTED});
    }
    DWORD returned = 7;
    SetLastError(0);
    // The 28 octets are enough for a DCB; it is the null pointer for the returned length that
    // makes the call fail.
    EXPECT_FALSE(DeviceIoControl(h, kGetDcb, nullptr, 0, buffer, 28, nullptr, nullptr));

    // The rows build on each other. A request for 1000 is raised to 2048, and the refused 70000
    // must leave the 65536 set by the row before it.
    const struct {
        DWORD asked;
        bool ok;
        DWORD size;
    } queues[] = {{1000, true, 2048}, {5000, true, 5000}, {5001, true, 5000}, {65536, true, 65536},
                  {70000, false, 65536}};
    for (const auto& q : queues) {
        SCOPED_TRACE(q.asked);
        const DWORD sizes[2] = {q.asked, q.asked};
        SetLastError(0);
        EXPECT_EQ(Ioctl(h, kSetQueueSize, sizes, 8, nullptr, 0), q.ok);
        if (!q.ok) {
            EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
        }
        BYTE props[64];
        ASSERT_TRUE(DeviceIoControl(h, kGetProperties, nullptr, 0, props, 64, &returned, nullptr));
        EXPECT_EQ(returned, 64u);
        // The largest transmit and receive queue sizes, at offsets 12 and 16 of the properties.
        DWORD maxTx, maxRx;
        std::memcpy(&maxTx, props + 12, 4);
        std::memcpy(&maxRx, props + 16, 4);
        EXPECT_EQ(maxTx, q.size);
        EXPECT_EQ(maxRx, q.size);
    }
    BYTE props[64];
    ASSERT_TRUE(Ioctl(h, kGetProperties, nullptr, 0, props, 64));
    const BYTE head[] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(props, head, sizeof head), 0);
    DWORD caps;
    std::memcpy(&caps, props + 28, 4);
    // 0xC7 is DTR/DSR, RTS/CTS and carrier detect (1 + 2 + 4) plus total and interval time-outs
    // (0x40 + 0x80).
    EXPECT_EQ(caps, 0xC7u);

    // GET_COMMSTATUS leaves the error word and counts the rings.
    model->Send(0, Bytes("12345"));
    BYTE status[16];
    // The filler shows which octets the driver writes: the first four must still be 0xEE
    // afterwards.
    std::memset(status, 0xEE, sizeof status);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(Ioctl(h, kGetCommStatus, nullptr, 0, status, 16));
        DWORD in;
        std::memcpy(&in, status + 8, 4);
        if (in == 5) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const BYTE expected[16] = {0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(status, expected, 16), 0);
    // Clears the receive side, so the 5 octets counted above must be gone.
    const DWORD purge = 0x8;
    EXPECT_TRUE(Ioctl(h, kPurge, &purge, 4, nullptr, 0));
    ASSERT_TRUE(Ioctl(h, kGetCommStatus, nullptr, 0, status, 16));
    EXPECT_EQ(status[8], 0);
}

TEST_F(QcPort, CommApiWaitsForReceivedDataAndLineChanges) {
    HANDLE h = OpenPort(u"VDU2:");
    HANDLE v1 = OpenPort(u"VDU1:");  // its interrupt endpoint carries VDU2's state
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD status = 0;
    SetLastError(0);
    EXPECT_FALSE(GetCommModemStatus(h, &status));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_READY});
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR | EV_DSR));
    DWORD mask = 0;
    ASSERT_TRUE(GetCommMask(h, &mask));
    EXPECT_EQ(mask, EV_RXCHAR | EV_DSR);
    const struct {
        const char* name;
        std::function<void()> cause;
        DWORD events;
    } cases[] = {
        {"data", [&] { model->Send(2, Bytes("AT")); }, EV_RXCHAR},
        {"DSR up", [&] { model->SendSerialState(2, 0x0002, 0); }, EV_DSR},
        {"DSR down", [&] { model->SendSerialState(2, 0x0000, 0); }, EV_DSR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD events = 0;
        BOOL ok = FALSE;
        // Nothing makes the cause wait for this thread, so the event may happen before
        // WaitCommEvent is entered. It has to be kept for the wait, and delivered just once, or
        // the next row would see it too.
        std::thread waiter([&] { ok = WaitCommEvent(h, &events, nullptr); });
        c.cause();
        waiter.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(events, c.events);
    }
    ASSERT_TRUE(GetCommModemStatus(h, &status));
    EXPECT_EQ(status, MS_CTS_ON);
    // A mask of 0 ends a wait with no events.
    DWORD events = 99;
    BOOL ok = FALSE;
    std::thread waiter([&] { ok = WaitCommEvent(h, &events, nullptr); });
    // The first mask of 0 may be set before the thread has begun to wait. The mask is therefore
    // put back and cleared again until the wait has stored its events over the 99.
    while (true) {
        ASSERT_TRUE(SetCommMask(h, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (events != 99) break;
        ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    }
    waiter.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(events, 0u);
    // DTR and RTS through the escape functions.
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    // Takes RTS out of handshake so that it can be changed by hand; with both lines cleared the
    // last request carries 0.
    dcb.fRtsControl = 1;
    ASSERT_TRUE(SetCommState(h, &dcb));
    EXPECT_TRUE(EscapeCommFunction(h, CLRDTR));
    EXPECT_TRUE(EscapeCommFunction(h, CLRRTS));
    EXPECT_EQ(model->LineRequests().back().value, 0);
    ClosePort(v1);
}

TEST_F(QcPort, ASecondOpenNeedsTwoCloses) {
    HANDLE a = OpenPort(u"VDU1:");
    HANDLE b = OpenPort(u"VDU1:");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    ClosePort(a);
    DWORD n = 0;
    // Closing the first handle must not shut the port while the second is still open.
    EXPECT_TRUE(WriteFile(b, "x", 1, &n, nullptr));
    ClosePort(b);
}

}  // namespace
}  // namespace qc_test
