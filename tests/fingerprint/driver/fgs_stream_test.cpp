// "FGS1:" on the simulated board with chip 8 idle: the open rule, the read
// time-outs, the write forms and every control code with absent, short and
// oversized buffers.
#include <cstring>

#include <pwrmgr.h>

#include "fgs_fixture.h"

namespace {

using namespace fgs_test;

// Drives an activated driver through one open file and checks results, last errors and byte
// counts. Every test starts with that file in file_, and the base TearDown closes it, unloads the
// driver and checks for leftovers, so a test that closes and reopens must keep its new handle in
// file_. The parameterised suites take one table row per run, each on a fresh board. Most calls go
// through Call, Control or Write, which move virtual time while the call runs; the time-out test
// starts its read itself to see the pending deadline, and the dead-worker test calls directly.
class FgsStream : public FgsBoard {
protected:
    // The base SetUp must come first, since it builds the board that Activate and Open need. A
    // failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        FgsBoard::SetUp();
        ASSERT_TRUE(Activate());
        ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(Device().chipId, 8u);
    }
};

TEST_F(FgsStream, OneOpenAtATime) {
    // OpenFile leaves file_ alone, so the refused open does not lose the first handle and Close
    // below still closes it. Asking for read access only does not get round the rule.
    EXPECT_EQ(OpenFile(GENERIC_READ), INVALID_HANDLE_VALUE);
    Close();
    EXPECT_NE(Open(), INVALID_HANDLE_VALUE);
}

// How long a read waits with the given time-outs, and what it returns.
struct Wait {
    // Also a switch: the row called "OpenDefaults" skips SetCommTimeouts, so its empty t is never
    // applied.
    const char* name;
    COMMTIMEOUTS t;
    DWORD count;
    // In microseconds, while the members of t are in milliseconds.
    uint64_t waitUs;
};

class FgsReadTimeout : public FgsStream, public ::testing::WithParamInterface<Wait> {};

TEST_P(FgsReadTimeout, WaitsItsTimeThenReportsTheTimeOut) {
    const Wait& w = GetParam();
    COMMTIMEOUTS t = w.t;
    if (std::strcmp(w.name, "OpenDefaults") != 0) {
        ASSERT_TRUE(Call([&] { return DWORD(SetCommTimeouts(file_, &t)); }));
    }
    // Taken before the read starts. Virtual time stands still until Drive, so both the deadline
    // and the end time can be compared exactly with this start.
    const uint64_t start = platform::clock::NowMicroseconds();
    HANDLE f = file_;
    DWORD count = w.count;
    // The result tells three outcomes apart: 0xEEEE for a failed ReadFile, 0xFFFF for a success
    // that left the count unset, and otherwise the count itself.
    Async read([f, count] {
        static BYTE buffer[64];
        DWORD n = 0xFFFF;
        BOOL ok = ReadFile(f, buffer, count, &n, nullptr);
        return ok ? n : DWORD(0xEEEE);
    });
    ASSERT_TRUE(platform::clock::Settle());
    // The read's wait is the last to end.
    EXPECT_EQ(platform::clock::NextDeadline() - start, w.waitUs);
    // A time-out is a successful read of 0 bytes with ERROR_TIMEOUT as last error, not a FALSE
    // return. The saturated wait of some 49 days lies far past Drive's 20 second limit, so that
    // row is ended by an event instead.
    if (w.waitUs < 10'000'000) {
        ASSERT_TRUE(Drive([&] { return read.Done(); }));
        EXPECT_EQ(read.result, 0u);
        EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_TIMEOUT));
        EXPECT_EQ(read.endUs - start, w.waitUs);
    } else {
        SetEvent(Device().memoryEvent);  // a frame ends the long wait
        ASSERT_TRUE(Drive([&] { return read.Done(); }));
        EXPECT_EQ(read.result, 64u);
    }
}

// Expected waits for 64 bytes: "LibrarySettings" gives the constant 100 plus the interval 10, so
// 110 ms; "PerByte" gives 2 x 64 + 5 = 133 ms. With both interval and multiplier at their maximum,
// the constant alone counts: 1000 ms.
const Wait kWaits[] = {
    {"OpenDefaults", {}, 64, 1'000'000},
    {"MaxMaxConstant", {0xFFFFFFFF, 0xFFFFFFFF, 1000, 0, 0}, 64, 1'000'000},
    {"LibrarySettings", {10, 0, 100, 10, 0}, 64, 110'000},
    {"PerByte", {0, 2, 5, 0, 0}, 64, 133'000},
    // 0x4000000 x 64 wraps to 0 in 32 bits: the wait saturates instead.
    {"WrappingSaturates", {0, 0x4000000, 0, 0, 0}, 64, uint64_t{0xFFFFFFFE} * 1000},
};

INSTANTIATE_TEST_SUITE_P(Timeouts, FgsReadTimeout, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<Wait>& i) { return std::string(i.param.name); });

TEST_F(FgsStream, WritesPlainAndWithAReadLength) {
    // The wire record keeps growing, so the test compares only what follows this mark.
    const size_t wire = model_->WireBytes().size();
    BYTE plain[3] = {0x80, 0x01, 0x99};
    Io w = Write(plain, 3);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.returned, 3u);
    // Header form: 6 bytes, a read length of 100 at 4, then pairs; the pad
    // register and the fill go into payload bytes 2 and 3.
    BYTE header[12] = {0, 0, 0, 0, 100, 0, 0x80, 0x01, 0, 0, 0x81, 0x04};
    w = Write(header, 12);
    ASSERT_TRUE(w.ok);
    // Only the payload counts as written: 12 bytes less the 6 of the header. The read length of
    // 100 becomes a block of 104, and the difference of 4 is the fill seen on the wire after 0x85.
    EXPECT_EQ(w.returned, 6u);
    EXPECT_EQ(Device().hardware->bytesPerBlock, 104u);
    EXPECT_EQ(Device().chip->GetBlockSize(), 104u);
    std::vector<uint8_t> sent = model_->WireBytes();
    ASSERT_EQ(sent.size(), wire + 9);
    const std::vector<uint8_t> want = {0x80, 0x01, 0x99, 0x80, 0x01, 0x85, 4, 0x81, 0x04};
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + long(wire), sent.end()), want);
    // A write takes the frame back from the reader.
    EXPECT_FALSE(Control(IOCTL_FGS_GET_FRAME, nullptr, 0, nullptr, 0).ok);
}

struct BadWrite {
    const char* name;
    std::vector<BYTE> bytes;
};

class FgsBadWrite : public FgsStream, public ::testing::WithParamInterface<BadWrite> {};

TEST_P(FgsBadWrite, RefusedWithNothingSent) {
    const size_t wire = model_->WireBytes().size();
    // Compared again after the call, to show that a refused header has not already changed the
    // block size.
    const DWORD block = Device().hardware->bytesPerBlock;
    std::vector<BYTE> b = GetParam().bytes;
    Io w = Write(b.data(), DWORD(b.size()));
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(w.returned, 0u);
    EXPECT_EQ(model_->WireBytes().size(), wire);
    EXPECT_EQ(Device().hardware->bytesPerBlock, block);
}

// Builds a write of `count` bytes with zeros at 2 and 3 and the read length low byte first at 4
// and 5, as far as the count reaches; the rest is 0x80. For 4081 (0x0FF1) bytes 4 and 5 are 0xF1
// and 0x0F.
std::vector<BYTE> Header(size_t count, WORD readLength) {
    std::vector<BYTE> b(count, 0x80);
    b[2] = 0;
    b[3] = 0;
    if (count > 4) b[4] = BYTE(readLength);
    if (count > 5) b[5] = BYTE(readLength >> 8);
    return b;
}

// "Header4" and "Header5" end inside the 6-byte header. "Header9WithReadLength" has 3 payload
// bytes, so payload byte 3, where the fill would go, does not exist.
const BadWrite kBadWrites[] = {
    {"Header4", Header(4, 0)},
    {"Header5", Header(5, 0)},
    {"Header9WithReadLength", Header(9, 100)},
    {"TooLong141", std::vector<BYTE>(141, 0x80)},
    {"ReadLengthFFFF", Header(12, 0xFFFF)},
    {"ReadLengthPastThePage", Header(12, 4081)},
};

INSTANTIATE_TEST_SUITE_P(Forms, FgsBadWrite, ::testing::ValuesIn(kBadWrites),
                         [](const ::testing::TestParamInfo<BadWrite>& i) { return std::string(i.param.name); });

// Each control code with its buffers absent, short and oversized.
struct Case {
    const char* name;
    DWORD code;
    DWORD inSize;   // 0: no input buffer
    DWORD outSize;  // 0: no output buffer
    BOOL ok;
    // Compared only when ok is FALSE; a success must leave 0. In the same way, returned counts
    // only for a success, and a failure must report 0.
    DWORD error;
    DWORD returned;
};

class FgsControl : public FgsStream, public ::testing::WithParamInterface<Case> {};

TEST_P(FgsControl, ChecksEveryBuffer) {
    const Case& c = GetParam();
    // The extra byte keeps data() usable at size 0, and in `out` it is the guard checked at the
    // end.
    std::vector<BYTE> in(c.inSize + 1, 0), out(c.outSize + 1, 0xCC);
    // Byte 0 stays 144 whatever the real size, so the 143 and 519 byte packets disagree with it as
    // well as having the wrong length.
    if (c.inSize >= 4) {
        in[0] = 144;
        in[2] = c.code == IOCTL_FGS_COMMAND ? 1 : 0;
        in[3] = 0;
    }
    if (c.code == IOCTL_SERIAL_SET_TIMEOUTS && c.inSize >= 20) {
        COMMTIMEOUTS t{10, 0, 100, 10, 0};
        std::memcpy(in.data(), &t, sizeof t);
    }
    // The power codes take the requested state through the output buffer, so it has to hold a
    // valid state before the call.
    if ((c.code == IOCTL_POWER_SET || c.code == IOCTL_POWER_QUERY) && c.outSize >= 4) {
        const DWORD d2 = D2;
        std::memcpy(out.data(), &d2, sizeof d2);
    }
    // A size of 0 becomes a null pointer, which is what the "Absent" rows test. Control presets
    // the last error to 0xBEEF and the count to 0xDEAD, so the zeros expected below must have been
    // set by the call.
    Io r = Control(c.code, c.inSize ? in.data() : nullptr, c.inSize, c.outSize ? out.data() : nullptr, c.outSize);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.ok ? 0u : c.error);
    EXPECT_EQ(r.returned, c.ok ? c.returned : 0u);
    // Nothing is written past what was reported.
    EXPECT_EQ(out[c.outSize], 0xCC);
}

constexpr DWORD kCmd = IOCTL_FGS_COMMAND;
// Error 87 is ERROR_INVALID_PARAMETER and 50 is ERROR_NOT_SUPPORTED. The short rows sit one byte
// under the limit, such as 19 for the 20-byte time-outs. Larger buffers pass for most replies, but
// a power state must be exactly 4 bytes, and a command packet exactly 144.
const Case kCases[] = {
    {"SetTimeoutsAbsent", IOCTL_SERIAL_SET_TIMEOUTS, 0, 0, FALSE, 87, 0},
    {"SetTimeoutsShort", IOCTL_SERIAL_SET_TIMEOUTS, 19, 0, FALSE, 87, 0},
    {"SetTimeoutsOversized", IOCTL_SERIAL_SET_TIMEOUTS, 64, 0, TRUE, 0, 0},
    {"GetTimeoutsAbsent", IOCTL_SERIAL_GET_TIMEOUTS, 0, 0, FALSE, 87, 0},
    {"GetTimeoutsShort", IOCTL_SERIAL_GET_TIMEOUTS, 0, 19, FALSE, 87, 0},
    {"GetTimeoutsOversized", IOCTL_SERIAL_GET_TIMEOUTS, 0, 64, TRUE, 0, 20},
    {"CommandAbsentStatusOnly", kCmd, 0, 152, TRUE, 0, 152},
    {"CommandNothingAtAll", kCmd, 0, 0, TRUE, 0, 0},
    {"CommandShortPacket", kCmd, 143, 0, FALSE, 87, 0},
    {"CommandTinyPacket", kCmd, 2, 0, FALSE, 87, 0},
    {"CommandPacket", kCmd, 144, 0, TRUE, 0, 0},
    {"CommandOversizedPacket", kCmd, 519, 0, FALSE, 87, 0},
    {"CommandShortReply", kCmd, 144, 151, FALSE, 87, 0},
    {"CommandOversizedReply", kCmd, 144, 300, TRUE, 0, 152},
    {"Acquire", IOCTL_FGS_ACQUIRE, 0, 0, TRUE, 0, 0},
    {"AcquireWithBuffers", IOCTL_FGS_ACQUIRE, 16, 16, TRUE, 0, 0},
    {"Release", IOCTL_FGS_RELEASE, 0, 0, TRUE, 0, 0},
    {"PowerOff", IOCTL_FGS_POWER_OFF, 0, 0, TRUE, 0, 0},
    {"PowerOn", IOCTL_FGS_POWER_ON, 0, 0, TRUE, 0, 0},
    {"SharedSizeAbsent", IOCTL_FGS_GET_SHARED_SIZE, 0, 0, FALSE, 87, 0},
    {"SharedSizeShort", IOCTL_FGS_GET_SHARED_SIZE, 0, 3, FALSE, 87, 0},
    {"SharedSizeOversized", IOCTL_FGS_GET_SHARED_SIZE, 0, 64, TRUE, 0, 4},
    {"SharedNameAbsent", IOCTL_FGS_GET_SHARED_NAME, 0, 0, FALSE, 87, 0},
    {"SharedNameShort", IOCTL_FGS_GET_SHARED_NAME, 0, 31, FALSE, 87, 0},
    {"SharedNameOversized", IOCTL_FGS_GET_SHARED_NAME, 0, 64, TRUE, 0, 32},
    {"CapabilitiesAbsent", IOCTL_POWER_CAPABILITIES, 0, 0, FALSE, 87, 0},
    {"CapabilitiesShort", IOCTL_POWER_CAPABILITIES, 0, 47, FALSE, 87, 0},
    {"CapabilitiesOversized", IOCTL_POWER_CAPABILITIES, 0, 64, TRUE, 0, 48},
    {"PowerGetAbsent", IOCTL_POWER_GET, 0, 0, FALSE, 87, 0},
    {"PowerGetShort", IOCTL_POWER_GET, 0, 3, FALSE, 87, 0},
    {"PowerGetOversized", IOCTL_POWER_GET, 0, 8, FALSE, 87, 0},
    {"PowerGet", IOCTL_POWER_GET, 0, 4, TRUE, 0, 4},
    {"PowerSetAbsent", IOCTL_POWER_SET, 0, 0, FALSE, 87, 0},
    {"PowerSetShort", IOCTL_POWER_SET, 0, 3, FALSE, 87, 0},
    {"PowerSetOversized", IOCTL_POWER_SET, 0, 8, FALSE, 87, 0},
    {"PowerQueryAbsent", IOCTL_POWER_QUERY, 0, 0, FALSE, 87, 0},
    {"PowerQueryOversized", IOCTL_POWER_QUERY, 0, 5, FALSE, 87, 0},
    {"PowerQuery", IOCTL_POWER_QUERY, 0, 4, TRUE, 0, 4},
    {"UnknownCode", 0xFACE2014, 0, 0, FALSE, 50, 0},
};

INSTANTIATE_TEST_SUITE_P(Codes, FgsControl, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST_F(FgsStream, SharedNameSizeAndTimeOutsRoundTrip) {
    WCHAR name[32];
    // Filled with ones so that untouched characters show: the 32 bytes reported cover name[0] to
    // name[15], and name[16] must keep its fill.
    std::memset(name, 0xFF, sizeof name);
    ASSERT_TRUE(Control(IOCTL_FGS_GET_SHARED_NAME, nullptr, 0, name, 64).ok);
    EXPECT_EQ(std::u16string(name), u"MSN_1_ORV");
    EXPECT_EQ(name[16], 0xFFFF);  // 32 bytes, no more
    DWORD size = 0;
    ASSERT_TRUE(Control(IOCTL_FGS_GET_SHARED_SIZE, nullptr, 0, &size, 4).ok);
    EXPECT_EQ(size, 0x18000u);
    COMMTIMEOUTS t{10, 0, 100, 10, 0}, back{};
    ASSERT_TRUE(Call([&] { return DWORD(SetCommTimeouts(file_, &t)); }));
    ASSERT_TRUE(Call([&] { return DWORD(GetCommTimeouts(file_, &back)); }));
    EXPECT_EQ(std::memcmp(&t, &back, sizeof t), 0);
}

TEST_F(FgsStream, ReadCopiesAtMostTheSharedSizeAndAccessIsChecked) {
    static BYTE big[0x20000];
    // Signals a frame so that the read returns at once. The buffer of 0x20000 bytes is larger than
    // the shared size, which makes 0x18000 the limit that counts.
    SetEvent(Device().memoryEvent);
    DWORD n = 0;
    ASSERT_TRUE(Call([&] { return DWORD(ReadFile(file_, big, sizeof big, &n, nullptr)); }));
    EXPECT_EQ(n, 0x18000u);
    Close();
    // OpenFile rather than Open, which asks for both kinds of access. The Close before it is
    // needed because a second open would be refused.
    file_ = OpenFile(GENERIC_READ);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    BYTE b[3] = {0x80, 0x01, 0};
    Io w = Write(b, 3);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, static_cast<DWORD>(ERROR_INVALID_ACCESS));
    Close();
    file_ = OpenFile(GENERIC_WRITE);
    DWORD error = 0;
    EXPECT_FALSE(Call([&] { return DWORD(ReadFile(file_, big, 13, &n, nullptr)); }, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_ACCESS));
}

TEST_F(FgsStream, PowerSetAndQuery) {
    DWORD state = D2;
    Io r = Control(IOCTL_POWER_SET, nullptr, 0, &state, 4);
    ASSERT_TRUE(r.ok);
    // The driver writes back the state it really took: D2 is not supported and becomes D4, with
    // the chip unpowered. This agrees with DeviceDx 0x11 below, whose bits 0 and 4 stand for D0
    // and D4.
    EXPECT_EQ(state, 4u);
    EXPECT_FALSE(model_->Powered());
    // One past D4, the lowest device power state.
    state = 5;
    r = Control(IOCTL_POWER_SET, nullptr, 0, &state, 4);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, 87u);
    state = D0;
    ASSERT_TRUE(Control(IOCTL_POWER_SET, nullptr, 0, &state, 4).ok);
    EXPECT_EQ(state, 0u);
    EXPECT_TRUE(model_->Powered());
    POWER_CAPABILITIES caps;
    std::memset(&caps, 0xFF, sizeof caps);
    ASSERT_TRUE(Control(IOCTL_POWER_CAPABILITIES, nullptr, 0, &caps, sizeof caps).ok);
    EXPECT_EQ(caps.DeviceDx, 0x11);
    EXPECT_EQ(caps.Power[0], 0u);
}

TEST_F(FgsStream, StatusReplyAndTheFrameFlag) {
    // Held for the reader from the start; a command takes it back.
    EXPECT_TRUE(Control(IOCTL_FGS_GET_FRAME, nullptr, 0, nullptr, 0).ok);
    SensorStatusReply reply;
    BYTE packet[144] = {144, 0, 2};  // status only: nothing changes
    ASSERT_TRUE(Control(IOCTL_FGS_COMMAND, packet, 144, &reply, sizeof reply).ok);
    EXPECT_EQ(reply.size, 152);
    EXPECT_EQ(reply.chipId, 8);
    EXPECT_EQ(reply.viewState, -1);
    // Still granted: neither the earlier query nor the status-only command took the frame from the
    // reader. Byte 2 set to 1 makes the next packet a real command, which does.
    EXPECT_TRUE(Control(IOCTL_FGS_GET_FRAME, nullptr, 0, nullptr, 0).ok);
    packet[2] = 1;
    packet[3] = 0;
    ASSERT_TRUE(Control(IOCTL_FGS_COMMAND, packet, 144, nullptr, 0).ok);
    Io r = Control(IOCTL_FGS_GET_FRAME, nullptr, 0, nullptr, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, 87u);
}

TEST_F(FgsStream, ADeadWorkerFailsCallsAtOnce) {
    // FALSE in the last member asks for the writing end of the queue, through which the test posts
    // its own message to the worker.
    MSGQUEUEOPTIONS o{sizeof o, MSGQUEUE_NOPRECOMMIT | MSGQUEUE_ALLOW_BROKEN, 1, 1024, FALSE};
    HANDLE q = CreateMsgQueue(u"FPS_MSGQ_1", &o);
    ASSERT_NE(q, nullptr);
    DWORD stop[2] = {5, 0};
    ASSERT_TRUE(WriteMsgQueue(q, stop, sizeof stop, 0, 0));
    CloseMsgQueue(q);
    // Lets the worker take the message and end before the clock is read and the calls are made.
    ASSERT_TRUE(platform::clock::Settle());
    const uint64_t start = platform::clock::NowMicroseconds();
    DWORD returned;
    SetLastError(0);
    // Called on the test thread with nothing moving the clock, so a call that waited for the
    // worker could not be helped along by Drive. Braced initialisers are evaluated left to right,
    // so GetLastError runs after DeviceIoControl.
    Io r{DeviceIoControl(file_, IOCTL_FGS_ACQUIRE, nullptr, 0, nullptr, 0, &returned, nullptr), GetLastError(), 0};
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_TIMEOUT));
    BYTE packet[144] = {144, 0, 1, 5};
    SetLastError(0);
    r = Io{DeviceIoControl(file_, IOCTL_FGS_COMMAND, packet, 144, nullptr, 0, &returned, nullptr), GetLastError(), 0};
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_TIMEOUT));
    // Both calls report ERROR_TIMEOUT although no virtual time has passed.
    EXPECT_EQ(platform::clock::NowMicroseconds(), start);
    // Deinit still ends (TearDown).
}

}  // namespace
