// The 64-frame receive ring: the 65th frame is dropped and the 64 oldest
// come back in order.
#include "can_context.h"
#include "can_fixture.h"
#include "canlink.h"

TEST_F(CanTest, SixtyFifthFrameIsDroppedAndTheOldestComeBackInOrder) {
    // Opening queues a status frame that would take one of the 64 places, so it is read before any
    // peer frame is sent. With a receive time-out of 0, a read of an empty ring returns at once.
    ASSERT_TRUE(Open());
    TakeStatusFrame();
    SetTimeouts(0, 0);
    AcceptAll();
    CanPeer peer(0xC3, 0x49);
    for (int i = 0; i < 65; i++) {
        // The data byte is the send index, so bytes 0 to 63 must come back and the frame carrying
        // 64 is the one lost.
        peer.Send(Std(0x100, {uint8_t(i)}));
        // One at a time through the controller's FIFO, as a paced sender would.
        ASSERT_TRUE(Eventually([&] { return Controller().FifoFrames() == 0; })) << i;
    }
    for (int i = 0; i < 64; i++) {
        CanFrame f{};
        ASSERT_TRUE(Receive(&f)) << i;
        EXPECT_EQ(f.data[0], i);
    }
    CanFrame f{};
    EXPECT_FALSE(Receive(&f)) << "the 65th frame was dropped";
    // 0xEE differs from all 65 earlier data bytes, so a late 65th frame could not pass for this
    // one.
    peer.Send(Std(0x100, {0xEE}));
    ASSERT_TRUE(ReceiveWithin(&f));
    EXPECT_EQ(f.data[0], 0xEE) << "the ring takes frames again once read";
}

TEST_F(CanTest, FramesAreQueuedOnlyWhileOpen) {
    WriteSettings({{u"DefaultMask", 0xFFFFFFFFu}});
    ASSERT_TRUE(Activate());
    CanPeer peer(0xC3, 0x49);
    ASSERT_TRUE(Open());
    TakeStatusFrame();
    CloseDevice();
    // Closed and asleep: nobody acknowledges.
    peer.Send(Std(0x100, {1}));
    // The peer counts a frame as sent only once it is acknowledged, so an empty list shows that
    // the sleeping controller took no part.
    EXPECT_TRUE(peer.model.Sent().empty());
}

TEST_F(CanTest, TimedOutReceiverNoLongerCountsAsWaiting) {
    CanDeviceContext* ctx = InitDirect();
    ASSERT_NE(ctx, nullptr);
    auto open = CAN_Open(reinterpret_cast<DWORD_PTR>(ctx), 0, 0);
    CanFrame f{};
    DWORD returned = 0;
    // Takes the status frame queued by the open, so that the timed read below finds the ring empty
    // and has to wait.
    ASSERT_TRUE(CAN_IOControl(open, IOCTL_CAN_RECEIVE, nullptr, 0, reinterpret_cast<PBYTE>(&f), 32, &returned));
    {
        AutoClock clock;
        // Receive time-out first, then transmit time-out, both in milliseconds.
        DWORD timeouts[2] = {100, 0};
        ASSERT_TRUE(CAN_IOControl(open, IOCTL_CAN_SET_TIMEOUTS, reinterpret_cast<PBYTE>(timeouts), 8, nullptr, 0,
                                  &returned));
        ASSERT_TRUE(CAN_IOControl(open, IOCTL_CAN_RECEIVE, nullptr, 0, reinterpret_cast<PBYTE>(&f), 32, &returned));
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(f.identifier, CAN_TIMEOUT_IDENTIFIER);
    }
    EXPECT_EQ(ctx->rxWaiting, 0u);
    CAN_Close(open);
    CAN_Deinit(reinterpret_cast<DWORD_PTR>(ctx));
}
