// The device "CAN1:" as applications use it: open, transmit and receive with
// and without time-outs, notification, reply slots, flush, acceptance, the
// status block, register access and the buffer checks.
#include <cstring>

#include "can_context.h"
#include "can_fixture.h"
#include "canlink.h"
#include "platform/messages.h"

using platform::hw::CanWireFrame;

namespace {

constexpr uint8_t kBtr0 = 0xC3, kBtr1 = 0x49;  // 125 kbit/s, the default

// Gives each test an open device whose ring is empty and whose filter passes everything. The
// status frame must be read here, or it would be the first record a test receives. Both time-outs
// are 0, so a test that needs waiting sets its own.
class CanStreamTest : public CanTest {
protected:
    void SetUp() override {
        CanTest::SetUp();
        ASSERT_TRUE(Open());
        TakeStatusFrame();
        SetTimeouts(0, 0);
        AcceptAll();
    }
};

}  // namespace

TEST_F(CanTest, FirstFrameAfterOpenIsAStatusFrame) {
    ASSERT_TRUE(Open());
    CanFrame f{};
    ASSERT_TRUE(ReceiveWithin(&f));
    EXPECT_EQ(f.format, CAN_FORMAT_STATUS);
    EXPECT_EQ(f.identifier, CAN_STATUS_IDENTIFIER);
    EXPECT_EQ(f.status, 0u);
    EXPECT_EQ(f.length, 5);
    EXPECT_FALSE(Receive(&f)) << "nothing else queued";
}

// The refused open must not disturb the first handle: the status frame is still read through it
// afterwards, and a new open works only after it is closed.
TEST_F(CanTest, SecondOpenIsRefusedAndTheFirstStaysOpen) {
    ASSERT_TRUE(Open());
    HANDLE second = CreateFileW(u"CAN1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), CAN_ERROR_ALREADY_OPEN);
    TakeStatusFrame();
    CloseDevice();
    EXPECT_TRUE(Open()) << "open again once closed";
}

TEST_F(CanTest, ClosedDeviceSleepsWithoutTheKeyboard) {
    ASSERT_TRUE(Open());
    CloseDevice();
    EXPECT_TRUE(Controller().Sleeping());
}

TEST_F(CanStreamTest, TransmitAndReceiveWithoutTimeOuts) {
    CanPeer peer(kBtr0, kBtr1);
    // 0x7FF is the largest 11-bit identifier and eight bytes the longest data field, so both
    // limits of a standard frame are covered.
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x7FF, {1, 2, 3, 4, 5, 6, 7, 8})), 0u);
    EXPECT_EQ(GetLastError(), 0u);
    auto got = peer.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 0x7FFu);
    EXPECT_EQ(got[0].data[7], 8);

    // Format 77 and the other odd values are a pattern that no received frame would produce, so
    // the byte comparison below catches even a partial write to the record.
    CanFrame untouched = Frame(77, 0x77, {7});
    CanFrame f = untouched;
    EXPECT_FALSE(Receive(&f)) << "an empty ring gives 0 bytes at once";
    EXPECT_EQ(std::memcmp(&f, &untouched, sizeof f), 0) << "the record is left as it was";

    // The largest 29-bit identifier, the extended counterpart of 0x7FF above.
    peer.Send(Ext(0x1FFFFFFF, {0x42}));
    ASSERT_TRUE(ReceiveWithin(&f));
    EXPECT_EQ(f.format, CAN_FORMAT_EXTENDED);
    EXPECT_EQ(f.identifier, 0x1FFFFFFFu);
    EXPECT_EQ(f.data[0], 0x42);
}

TEST_F(CanStreamTest, ReceiveTimeOutAnswersWithTheTimeOutRecord) {
    AutoClock clock;
    SetTimeouts(250, 0);
    CanFrame f = Frame(0, 0x10, {});
    // Starts at 99 so that the 0 checked below must have been written by the call. The call
    // succeeds with a count of 0, so a caller tells a time-out from a frame by the record's format
    // and identifier.
    DWORD returned = 99;
    DWORD start = GetTickCount();
    ASSERT_TRUE(Io(IOCTL_CAN_RECEIVE, nullptr, 0, &f, sizeof f, &returned));
    EXPECT_GE(GetTickCount() - start, 250u);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(f.format, CAN_FORMAT_STATUS);
    EXPECT_EQ(f.identifier, CAN_TIMEOUT_IDENTIFIER);
}

TEST_F(CanStreamTest, WaitingReceiveTakesAFrameThatArrives) {
    SetTimeouts(INFINITE, 0);
    CanPeer peer(kBtr0, kBtr1);
    std::thread sender([&] {
        // The delay gives the main thread time to enter the receive first. If the frame comes
        // earlier the test still passes, but then without having waited.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        peer.Send(Std(0x321, {5}));
    });
    CanFrame f{};
    // EXPECT rather than ASSERT: an early return here would destroy a thread that is still
    // joinable, which ends the whole process.
    EXPECT_TRUE(Receive(&f));
    sender.join();
    EXPECT_EQ(f.identifier, 0x321u);
}

TEST_F(CanStreamTest, TimedTransmitWithAFreeBufferGoesAtOnceWithTheTransmitInterrupt) {
    SetTimeouts(0, 1000);
    CanPeer peer(kBtr0, kBtr1);
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x100, {1})), 0u);
    // Bit 0x02 of the interrupt enable register is the transmit interrupt, which a non-zero
    // transmit time-out turns on.
    EXPECT_EQ(Controller().Reg(4) & 0x02, 0x02);
    EXPECT_EQ(peer.Drain().size(), 1u);
}

TEST_F(CanStreamTest, SetTimeoutsWithoutTransmitTimeOutDisablesTheTransmitInterrupt) {
    SetTimeouts(0, 0);
    // 0xED and 0xEF differ only in bit 0x02, so changing the transmit time-out must leave the
    // other interrupt enables alone.
    EXPECT_EQ(Controller().Reg(4), 0xED);
    SetTimeouts(0, 5);
    EXPECT_EQ(Controller().Reg(4), 0xEF);
}

TEST_F(CanStreamTest, UnknownFormatIsRefused) {
    CanPeer peer(kBtr0, kBtr1);
    // The code comes back both as the transmit result and as the last error, and the peer's empty
    // FIFO shows that nothing went out on the bus.
    EXPECT_EQ(Transmit(Frame(7, 0x100, {1})), CAN_ERROR_BAD_FORMAT);
    EXPECT_EQ(GetLastError(), CAN_ERROR_BAD_FORMAT);
    EXPECT_TRUE(peer.Drain().empty());
}

TEST_F(CanStreamTest, NotificationPerReceivedFrame) {
    HWND window = platform::messages::CreateQueue();
    // The request carries the window as a single DWORD, so the handle has to fit in 32 bits.
    DWORD handle = DWORD(reinterpret_cast<ULONG_PTR>(window));
    ASSERT_TRUE(Io(IOCTL_CAN_SET_NOTIFY_WINDOW, &handle, sizeof handle, nullptr, 0));
    CanPeer peer(kBtr0, kBtr1);
    for (uint8_t i = 0; i < 3; i++) peer.Send(Std(0x200 + i, {i}));
    // Notifications arrive independently of Send returning, so all three are awaited before they
    // are taken.
    ASSERT_TRUE(platform::messages::WaitPending(window, 3));
    for (auto& m : platform::messages::Take(window)) {
        EXPECT_EQ(m.message, CAN_NOTIFY_MESSAGE);
        EXPECT_EQ(m.wParam, 0u);
        EXPECT_EQ(m.lParam, 0);
    }
    ASSERT_TRUE(Io(IOCTL_CAN_CLEAR_NOTIFY_WINDOW, nullptr, 0, nullptr, 0));
    peer.Send(Std(0x300, {}));
    CanFrame f{};
    // Three frames from before the window was cleared and one from after. Reading the fourth
    // proves that the driver has handled it, so the count of 0 below is not merely a notification
    // still to come.
    for (int i = 0; i < 4; i++) ASSERT_TRUE(ReceiveWithin(&f));
    EXPECT_EQ(platform::messages::Pending(window), 0u);
    platform::messages::DestroyQueue(window);
}

TEST_F(CanStreamTest, ReplySlotAnswersARemoteRequestOfItsFormat) {
    CanFrame slot = Frame(CAN_FORMAT_STANDARD, 0x123, {0xDE, 0xAD});
    slot.slot = 3;
    ASSERT_TRUE(Io(IOCTL_CAN_SET_REPLY_SLOT, &slot, sizeof slot, nullptr, 0));
    CanFrame ignored = Frame(CAN_FORMAT_STANDARD, 0x124, {1});
    // Slots run from 0 to 15. The call with 16 still reports success, so only the later request
    // for 0x124, which is queued instead of answered, shows that nothing was stored.
    ignored.slot = 16;
    ASSERT_TRUE(Io(IOCTL_CAN_SET_REPLY_SLOT, &ignored, sizeof ignored, nullptr, 0));
    CanPeer peer(kBtr0, kBtr1);

    // The last argument makes this a remote request, which carries no data; the two bytes in the
    // answer can only come from the slot.
    peer.Send(Std(0x123, {}, true));
    ASSERT_TRUE(Eventually([&] { return peer.model.FifoFrames() > 0; }));
    auto got = peer.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].remote);
    EXPECT_EQ(got[0].id, 0x123u);
    EXPECT_EQ(got[0].length, 2);
    EXPECT_EQ(got[0].data[1], 0xAD);

    // An extended request with the same number is not this slot's, nor is
    // a slot above 15 stored.
    peer.Send(Ext(0x123, {}, true));
    peer.Send(Std(0x124, {}, true));
    CanFrame f{};
    ASSERT_TRUE(ReceiveWithin(&f));
    EXPECT_EQ(f.format, CAN_FORMAT_EXTENDED);
    EXPECT_TRUE(f.remote);
    ASSERT_TRUE(ReceiveWithin(&f));
    EXPECT_EQ(f.identifier, 0x124u);
    EXPECT_TRUE(peer.Drain().empty());
    // Three requests were sent but only two reached the ring, because the one for standard 0x123
    // was used up by the slot.
    EXPECT_FALSE(Receive(&f)) << "the answered request was not queued";
}

TEST_F(CanStreamTest, FlushEmptiesTheRing) {
    CanPeer peer(kBtr0, kBtr1);
    peer.Send(Std(0x10, {1}));
    peer.Send(Std(0x11, {2}));
    // Both frames must have left the controller before the flush, or one could enter the ring
    // afterwards and be found by the final read.
    ASSERT_TRUE(Eventually([&] { return Controller().FifoFrames() == 0; }));
    // The flush writes its answer to out but reports 0 bytes, so the count does not tell a caller
    // that out was filled.
    DWORD value = 1, out = 0, returned = 7;
    ASSERT_TRUE(Io(IOCTL_CAN_FLUSH, &value, sizeof value, &out, sizeof out, &returned));
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(returned, 0u);
    CanFrame f{};
    EXPECT_FALSE(Receive(&f));
}

TEST_F(CanStreamTest, AcceptanceFilterProgramsTheControllerAndFilters) {
    // A standard identifier sits in the top 11 bits: 0x123 shifted left by 21 is 0x24600000. A set
    // mask bit means "don't care", so 0x001FFFFF leaves those 11 bits compared and ignores the 21
    // below them.
    DWORD in[3] = {0, 0x24600000u, 0x001FFFFFu};  // standard 0x123, any data
    ASSERT_TRUE(Io(IOCTL_CAN_SET_ACCEPTANCE, in, sizeof in, nullptr, 0));
    DWORD code = 0, returned = 0;
    ASSERT_TRUE(Io(IOCTL_CAN_GET_ACCEPTANCE, nullptr, 0, &code, sizeof code, &returned));
    EXPECT_EQ(code, 0x24600000u);
    EXPECT_EQ(returned, 4u);
    CanPeer peer(kBtr0, kBtr1);
    // Differs from 0x123 in the lowest identifier bit only, so it is refused only if the mask
    // still compares that bit.
    peer.Send(Std(0x122, {1}));
    peer.Send(Std(0x123, {2}));
    CanFrame f{};
    ASSERT_TRUE(ReceiveWithin(&f));
    EXPECT_EQ(f.identifier, 0x123u);
    EXPECT_FALSE(Receive(&f));
}

TEST_F(CanTest, DefaultFilterHearsOnlyTheAllOnesIdentifier) {
    ASSERT_TRUE(Open());
    TakeStatusFrame();
    // Mask 0 is written with the two unused low bits as "don't care".
    DWORD index = 23, value = 0, returned = 0;
    ASSERT_TRUE(Io(IOCTL_CAN_READ_REGISTER, &index, sizeof index, &value, sizeof value, &returned));
    EXPECT_EQ(value & 0xFF, 0x03u);
    CanPeer peer(kBtr0, kBtr1);
    peer.Send(Std(0x100, {1}));
    // One bit away from the identifier that passes, which shows that the lowest of the 29 bits is
    // compared too.
    peer.Send(Ext(0x1FFFFFFE, {1}));
    peer.Send(Ext(0x1FFFFFFF, {2}));
    CanFrame f{};
    ASSERT_TRUE(ReceiveWithin(&f));
    EXPECT_EQ(f.identifier, 0x1FFFFFFFu);
    EXPECT_FALSE(Receive(&f));
}

TEST_F(CanStreamTest, StatusBlock) {
    // Nine DWORDs make the 36 bytes the request insists on; 35 and 40 are refused in the size
    // table below.
    DWORD block[9] = {};
    DWORD returned = 0;
    ASSERT_TRUE(Io(IOCTL_CAN_GET_STATUS_BLOCK, nullptr, 0, block, sizeof block, &returned));
    EXPECT_EQ(returned, 36u);
    EXPECT_EQ(block[0], CAN_STATUS_OK);
    // 0x0C is 0x08 for transmission complete plus 0x04 for buffer free, with no error or overrun
    // bit set.
    EXPECT_EQ(block[1], 0x0Cu) << "transmit buffer free, last transmission complete";
    EXPECT_EQ(block[2], 0u);
    EXPECT_EQ(block[4], 0u);
    EXPECT_EQ(block[5], 1u);
}

TEST_F(CanStreamTest, ResetAnswersStatusCodeAndRegister) {
    // The 9s cannot be mistaken for the expected 0 and 0x0C, so both words must have been written.
    DWORD out[2] = {9, 9}, returned = 0;
    ASSERT_TRUE(Io(IOCTL_CAN_RESET, nullptr, 0, out, sizeof out, &returned));
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0x0Cu);
}

TEST_F(CanStreamTest, RegisterAccessTakesTheControllersRegistersOnly) {
    // Register index first, then the value. The controller accepts a new error warning limit only
    // in reset mode, so the driver has to enter that mode and leave it again, which is checked
    // below.
    DWORD write[2] = {13, 0x60};  // error warning limit
    ASSERT_TRUE(Io(IOCTL_CAN_WRITE_REGISTER, write, sizeof write, nullptr, 0));
    EXPECT_EQ(Controller().Reg(13), 0x60);
    DWORD index = 13, value = 0;
    ASSERT_TRUE(Io(IOCTL_CAN_READ_REGISTER, &index, sizeof index, &value, sizeof value));
    EXPECT_EQ(value, 0x60u);
    EXPECT_FALSE(Controller().InResetMode()) << "back in operating mode";

    // 32 is the first index past the end. 0x80000000 is negative as a signed number, so a signed
    // comparison against the upper limit would let it through.
    for (DWORD bad : {32u, 0x80000000u}) {
        DWORD w[2] = {bad, 0x55};
        EXPECT_FALSE(Io(IOCTL_CAN_WRITE_REGISTER, w, sizeof w, nullptr, 0));
        EXPECT_EQ(GetLastError(), CAN_ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(Io(IOCTL_CAN_READ_REGISTER, &bad, sizeof bad, &value, sizeof value));
        EXPECT_EQ(GetLastError(), CAN_ERROR_INVALID_PARAMETER);
    }
    // 31 is the last index accepted, the other side of the limit tested with 32.
    index = 31;
    EXPECT_TRUE(Io(IOCTL_CAN_READ_REGISTER, &index, sizeof index, &value, sizeof value));
    EXPECT_EQ(value, 0xC0u) << "clock divider";
}

TEST_F(CanStreamTest, ReadWriteAndSeekMoveNoData) {
    char buffer[4] = {};
    // Starts at 9, so the zeros below must be written by the calls. Read and write succeed with no
    // bytes moved, and the seek stays at 0 although 10 was asked for.
    DWORD n = 9;
    EXPECT_TRUE(ReadFile(file_, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(WriteFile(file_, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SetFilePointer(file_, 10, nullptr, FILE_BEGIN), 0u);
}

// ---- Buffer checks --------------------------------------------------------

namespace {

// One request with a wrong buffer and the error it must give. The name becomes part of the test's
// name, so it has to be unique and made of letters, digits or underscores.
struct SizeCase {
    const char* name;
    DWORD code;
    DWORD inSize;   // 0xFFFF: no buffer
    DWORD outSize;
    DWORD error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// SizeCase; without it a failure would print the raw bytes of the row.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// Far above any real size in the table, so it can stand for a null pointer with length 0.
constexpr DWORD kNone = 0xFFFF;

// Sizes must match exactly: 31 and 33 both fail where a frame takes 32. Transmit, receive, reset
// and the status block answer CAN_ERROR_BUFFER_SIZE, while the other requests here answer
// CAN_ERROR_INVALID_PARAMETER. A new row must use the error of its own request.
const SizeCase kSizeCases[] = {
    {"TransmitShortFrame", IOCTL_CAN_TRANSMIT, 31, 4, CAN_ERROR_BUFFER_SIZE},
    {"TransmitLongFrame", IOCTL_CAN_TRANSMIT, 33, 4, CAN_ERROR_BUFFER_SIZE},
    {"TransmitShortAnswer", IOCTL_CAN_TRANSMIT, 32, 3, CAN_ERROR_BUFFER_SIZE},
    {"TransmitNoFrame", IOCTL_CAN_TRANSMIT, kNone, 4, CAN_ERROR_BUFFER_SIZE},
    {"StatusBlockShort", IOCTL_CAN_GET_STATUS_BLOCK, kNone, 35, CAN_ERROR_BUFFER_SIZE},
    {"StatusBlockLong", IOCTL_CAN_GET_STATUS_BLOCK, kNone, 40, CAN_ERROR_BUFFER_SIZE},
    {"ResetShort", IOCTL_CAN_RESET, kNone, 7, CAN_ERROR_BUFFER_SIZE},
    {"ResetNoBuffer", IOCTL_CAN_RESET, kNone, kNone, CAN_ERROR_BUFFER_SIZE},
    {"BitRateShortIn", IOCTL_CAN_SET_BITRATE, 3, 8, CAN_ERROR_INVALID_PARAMETER},
    {"BitRateShortOut", IOCTL_CAN_SET_BITRATE, 4, 7, CAN_ERROR_INVALID_PARAMETER},
    {"BitRateNoIn", IOCTL_CAN_SET_BITRATE, kNone, 8, CAN_ERROR_INVALID_PARAMETER},
    {"WriteRegisterShort", IOCTL_CAN_WRITE_REGISTER, 7, kNone, CAN_ERROR_INVALID_PARAMETER},
    {"WriteRegisterNoIn", IOCTL_CAN_WRITE_REGISTER, kNone, kNone, CAN_ERROR_INVALID_PARAMETER},
    {"ReadRegisterLongIn", IOCTL_CAN_READ_REGISTER, 8, 4, CAN_ERROR_INVALID_PARAMETER},
    {"ReadRegisterShortOut", IOCTL_CAN_READ_REGISTER, 4, 3, CAN_ERROR_INVALID_PARAMETER},
    {"ReadRegisterNoOut", IOCTL_CAN_READ_REGISTER, 4, kNone, CAN_ERROR_INVALID_PARAMETER},
    {"AcceptanceShort", IOCTL_CAN_SET_ACCEPTANCE, 8, kNone, CAN_ERROR_INVALID_PARAMETER},
    {"GetAcceptanceLong", IOCTL_CAN_GET_ACCEPTANCE, kNone, 8, CAN_ERROR_INVALID_PARAMETER},
    {"ReplySlotShort", IOCTL_CAN_SET_REPLY_SLOT, 31, kNone, CAN_ERROR_INVALID_PARAMETER},
    {"GetBitRateShort", IOCTL_CAN_GET_BITRATE, kNone, 2, CAN_ERROR_INVALID_PARAMETER},
    {"ReceiveShort", IOCTL_CAN_RECEIVE, kNone, 31, CAN_ERROR_BUFFER_SIZE},
    {"ReceiveNoBuffer", IOCTL_CAN_RECEIVE, kNone, kNone, CAN_ERROR_BUFFER_SIZE},
    {"NotifyWindowLong", IOCTL_CAN_SET_NOTIFY_WINDOW, 8, kNone, CAN_ERROR_INVALID_PARAMETER},
    {"TimeoutsShort", IOCTL_CAN_SET_TIMEOUTS, 4, kNone, CAN_ERROR_INVALID_PARAMETER},
    {"FlushShortOut", IOCTL_CAN_FLUSH, 4, 2, CAN_ERROR_INVALID_PARAMETER},
    {"FlushNoIn", IOCTL_CAN_FLUSH, kNone, 4, CAN_ERROR_INVALID_PARAMETER},
};

// The base is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class CanSizeTest : public CanStreamTest, public ::testing::WithParamInterface<SizeCase> {};

}  // namespace

TEST_P(CanSizeTest, WrongBufferFailsWithItsError) {
    const SizeCase c = GetParam();
    // 64 bytes exceed the largest size in the table, 40, so a request that wrongly accepts its
    // buffer still stays inside these arrays.
    BYTE in[64] = {}, out[64] = {};
    DWORD returned = 99;
    BOOL ok = DeviceIoControl(file_, c.code, c.inSize == kNone ? nullptr : in, c.inSize == kNone ? 0 : c.inSize,
                              c.outSize == kNone ? nullptr : out, c.outSize == kNone ? 0 : c.outSize, &returned,
                              nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), c.error);
    // A refused request must also clear the count, here from 99 to 0.
    EXPECT_EQ(returned, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codes, CanSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST_F(CanStreamTest, UnknownCodeAndMissingCountAndContext) {
    DWORD returned = 5;
    EXPECT_FALSE(Io(0x9C402FFC, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
    // With neither a count nor an overlapped structure the call fails before the request matters.
    EXPECT_FALSE(DeviceIoControl(file_, IOCTL_CAN_RELEASE_WAITERS, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Calls the driver's entry point directly, because a context of 0 cannot be passed through an
    // open file handle.
    EXPECT_FALSE(CAN_IOControl(0, IOCTL_CAN_RELEASE_WAITERS, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(CanTest, FramesFromTheStatusRangeAreNotifiedButNotQueued) {
    // The controller's 29-bit identifiers never reach this range; the rule
    // holds for whatever reads as such a frame.
    CanDeviceContext* ctx = InitDirect();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(CAN_Open(reinterpret_cast<DWORD_PTR>(ctx), 0, 0), 0u);
    HWND window = platform::messages::CreateQueue();
    ctx->notifyWindow = window;
    // The open may already have queued a frame, so the check below is relative to this count.
    DWORD held = ctx->rxCount;
    CanFrame f = Frame(CAN_FORMAT_EXTENDED, 0xFFFFFFF8u, {1});
    CanDeliverFrame(ctx, &f);
    // One below the identifier just refused, so the two deliveries sit on either side of the
    // limit. Both post a notification, which gives two pending messages for one queued frame.
    f.identifier = 0xFFFFFFF7u;
    CanDeliverFrame(ctx, &f);
    EXPECT_EQ(ctx->rxCount, held + 1) << "only the identifier below the status range is queued";
    EXPECT_EQ(platform::messages::Pending(window), 2u);
    CAN_Close(reinterpret_cast<DWORD_PTR>(ctx));
    CAN_Deinit(reinterpret_cast<DWORD_PTR>(ctx));
    // Destroyed last, since the context refers to this window until it is gone.
    platform::messages::DestroyQueue(window);
}
