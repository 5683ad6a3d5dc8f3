// The comm-event waiter list of both variants: masks, pending events, only
// the events of a waiter's mask handed over, growth under blocked waiters, aborts and a
// destruction that waits for the waiters it woke.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <serial.h>

#include "comm_event_list.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"

namespace {

// A waiter on its own platform thread.
struct Waiter {
    CommEventList* list;
    DWORD events = 0xDEADBEEF;
    BOOL result = -1;
    HANDLE thread = nullptr;

    static DWORD Run(LPVOID p) {
        auto* w = static_cast<Waiter*>(p);
        w->result = w->list->Wait(&w->events);
        return 0;
    }
    void Start() { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    bool Done() const { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }
    void Join() {
        ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
        thread = nullptr;
    }
};

class CommEventListTest : public ::testing::TestWithParam<CommEventVariant> {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
    bool Usb() const { return GetParam() == CommEventVariant::UsbPort; }
};

TEST_P(CommEventListTest, MaskIsAddedToAndClearedOnlyByZero) {
    CommEventList list(GetParam());
    ASSERT_TRUE(list.Ready());
    struct Step {
        DWORD set;
        DWORD mask;
    };
    const Step steps[] = {{EV_RXCHAR, EV_RXCHAR}, {EV_CTS, EV_RXCHAR | EV_CTS}, {EV_CTS, EV_RXCHAR | EV_CTS},
                          {0, 0},                 {EV_DSR | EV_RING, EV_DSR | EV_RING}};
    for (const Step& s : steps) {
        EXPECT_TRUE(list.SetMask(s.set));
        DWORD mask = 0xFFFF;
        EXPECT_TRUE(list.GetMask(&mask));
        EXPECT_EQ(mask, s.mask) << s.set;
    }
}

TEST_P(CommEventListTest, WaitWithoutMask) {
    const support::Leftovers before = support::Leftovers::Now();
    {
        CommEventList list(GetParam());
        Waiter w{&list};
        w.Start();
        ASSERT_TRUE(platform::clock::Settle());
        if (Usb()) {
            // The USB port's wait blocks until the mask is cleared again.
            EXPECT_FALSE(w.Done());
            list.SetMask(0);
        }
        w.Join();
        EXPECT_TRUE(w.result);
        EXPECT_EQ(w.events, 0u);
    }
    EXPECT_EQ(support::Leftovers::Now(), before);
}

TEST_P(CommEventListTest, EventsBeforeTheWaitWakeItAtOnce) {
    CommEventList list(GetParam());
    list.SetMask(EV_RXCHAR | EV_DSR);
    list.Signal(EV_RXCHAR);
    DWORD events = 0;
    EXPECT_TRUE(list.Wait(&events));
    EXPECT_EQ(events, EV_RXCHAR);
    // The wake-up used the pending set: the next waiter blocks.
    Waiter w{&list};
    w.Start();
    ASSERT_TRUE(platform::clock::Settle());
    EXPECT_FALSE(w.Done());
    list.Signal(EV_DSR);
    w.Join();
    EXPECT_EQ(w.events, EV_DSR);
}

// A waiter gets the signalled events of its own mask, never the others that
// came with them.
TEST_P(CommEventListTest, SignalsWakeBySharedBitsAndHandOverTheMaskedEvents) {
    struct Case {
        DWORD mask, signal;
        bool wakes;
        DWORD result;
    };
    const Case cases[] = {
        {EV_CTS, EV_CTS | EV_DSR, true, EV_CTS},
        {EV_DSR, EV_DSR | EV_RING, true, EV_DSR},
        {EV_CTS | EV_DSR, EV_CTS | EV_DSR | EV_RXCHAR, true, EV_CTS | EV_DSR},
        {EV_RXCHAR, EV_CTS, false, 0},
        {EV_RXCHAR | EV_RING, EV_RING, true, EV_RING},
        {EV_RXCHAR, 0, true, 0},  // no events: every waiter
    };
    for (const Case& c : cases) {
        CommEventList list(GetParam());
        list.SetMask(c.mask);
        Waiter w{&list};
        w.Start();
        ASSERT_TRUE(platform::clock::Settle());
        list.Signal(c.signal);
        ASSERT_TRUE(platform::clock::Settle());
        EXPECT_EQ(w.Done(), c.wakes) << c.mask << " " << c.signal;
        if (!c.wakes) list.SetMask(0);
        w.Join();
        EXPECT_TRUE(w.result);
        EXPECT_EQ(w.events, c.result) << c.mask << " " << c.signal;
    }
}

// Events pending from before the wait: those outside the waiter's mask are
// not handed to it.
TEST_P(CommEventListTest, PendingEventsOutsideTheMaskStayOut) {
    CommEventList list(GetParam());
    list.SetMask(EV_DSR);
    list.Signal(EV_RING);  // wakes nobody: pending
    list.Signal(EV_DSR);   // nobody waits yet: pending too
    DWORD events = 0;
    EXPECT_TRUE(list.Wait(&events));
    EXPECT_EQ(events, EV_DSR);
}

// Five blocked waiters grow the table twice; each then finds its own record.
TEST_P(CommEventListTest, GrowthUnderBlockedWaiters) {
    const support::Leftovers before = support::Leftovers::Now();
    {
        CommEventList list(GetParam());
        EXPECT_EQ(list.Capacity(), 2u);
        const DWORD bits[] = {EV_RXCHAR, EV_TXEMPTY, EV_CTS, EV_DSR, EV_RLSD};
        std::vector<std::unique_ptr<Waiter>> waiters;
        for (DWORD bit : bits) {
            list.SetMask(bit);
            waiters.push_back(std::make_unique<Waiter>(Waiter{&list}));
            waiters.back()->Start();
            ASSERT_TRUE(platform::clock::Settle());
        }
        EXPECT_EQ(list.Capacity(), 6u);
        // Each waiter took the mask as it stood: waiter i shares bit i only with later ones.
        for (size_t i = 5; i-- > 0;) {
            list.Signal(bits[i]);
            ASSERT_TRUE(platform::clock::Settle());
        }
        for (size_t i = 0; i < 5; i++) {
            waiters[i]->Join();
            EXPECT_TRUE(waiters[i]->result);
            EXPECT_EQ(waiters[i]->events, bits[i]) << i;
        }
    }
    EXPECT_EQ(support::Leftovers::Now(), before);
}

TEST_P(CommEventListTest, AbortEndsUsbWaitsWithFailure) {
    CommEventList list(GetParam());
    list.SetMask(EV_RXCHAR);
    Waiter w{&list};
    w.Start();
    ASSERT_TRUE(platform::clock::Settle());
    if (Usb()) {
        EXPECT_TRUE(list.AbortWaits());
        w.Join();
        EXPECT_FALSE(w.result);
        EXPECT_EQ(w.events, 0xDEADBEEFu);  // left alone
    } else {
        list.SetMask(0);
        w.Join();
        EXPECT_TRUE(w.result);
        EXPECT_EQ(w.events, 0u);
    }
}

// The list goes while waiters block: each is woken with no events and has
// left before the table and the lock go.
TEST_P(CommEventListTest, DestructionWaitsForTheWaitersItWoke) {
    const support::Leftovers before = support::Leftovers::Now();
    std::vector<std::unique_ptr<Waiter>> waiters;
    {
        auto list = std::make_unique<CommEventList>(GetParam());
        list->SetMask(EV_CTS);
        for (int i = 0; i < 3; i++) {
            waiters.push_back(std::make_unique<Waiter>(Waiter{list.get()}));
            waiters.back()->Start();
        }
        ASSERT_TRUE(platform::clock::Settle());
        list.reset();
    }
    for (auto& w : waiters) {
        w->Join();
        EXPECT_TRUE(w->result);
        EXPECT_EQ(w->events, 0u);
    }
    EXPECT_EQ(support::Leftovers::Now(), before);
}

TEST_P(CommEventListTest, RefusedResourcesFailTheWaitCleanly) {
    for (auto point : {platform::faults::Point::Alloc, platform::faults::Point::EventCreate}) {
        std::unique_ptr<CommEventList> list;
        support::FaultLoop loop;
        loop.point = point;
        loop.body = [&] {
            list = std::make_unique<CommEventList>(GetParam());
            if (!list->Ready()) return false;
            // Two records taken by pending waits would need a third: fill
            // them with waits that end at once.
            list->SetMask(EV_RXCHAR);
            list->Signal(EV_RXCHAR);
            DWORD events = 0;
            return list->Wait(&events) == TRUE && events == EV_RXCHAR;
        };
        loop.check = [&](const support::FaultRun&) { list.reset(); };
        const support::FaultLoopResult result = support::RunFaultLoop(loop);
        EXPECT_TRUE(result.Clean()) << result;
        EXPECT_GT(result.refused, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, CommEventListTest,
                         ::testing::Values(CommEventVariant::VirtualPort, CommEventVariant::UsbPort),
                         [](const ::testing::TestParamInfo<CommEventVariant>& info) {
                             return info.param == CommEventVariant::UsbPort ? std::string("Usb")
                                                                            : std::string("VirtualPort");
                         });

}  // namespace
