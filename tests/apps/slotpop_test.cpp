// Slotpop in virtual time against the socket driver's eject event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/pccard.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "slotpop.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"

namespace {

namespace sys = platform::system;
namespace clk = platform::clock;
namespace pc = platform::pccard;

class SlotpopTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        clk::UseVirtualTime();
    }
    void TearDown() override {
        if (program_.joinable()) {
            // Still polling: acknowledged here so that it ends.
            HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"FORCE_EJECT_SOCK_0");
            SetEventData(event, GetEventData(event) | pc::kEjectAcknowledged);
            RunFor(1000);
            CloseHandle(event);
        }
        platform::Reset();
    }
    // The driver's acknowledgement (real time).
    static bool WaitForAcknowledgement() {
        for (int i = 0; i < 5000; i++) {
            if (pc::EjectAcknowledgements() == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The request taken by the driver (real time).
    static bool WaitForRequest() {
        for (int i = 0; i < 5000; i++) {
            if (!pc::EjectRequests().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void Start(std::u16string line) {
        done_ = false;
        program_ = std::thread([this, line] {
            result_ = sys::RunProgram([&] { return SlotpopMain(line.c_str()); });
            done_ = true;
        });
    }
    // Blocks (real time) until the program ended or every thread of the run
    // sits in its timed wait, `waiters` of them, all ahead on the clock.
    void Quiet(int waiters) {
        for (int i = 0; i < 5000 && !done_; i++) {
            if (clk::TimedWaiters() >= waiters && clk::NextDeadline() > clk::NowMicroseconds() &&
                clk::NextDeadline() != UINT64_MAX)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Moves the clock 100 ms at a time while the program waits; true when it ended.
    bool RunFor(uint64_t ms, int waiters = 1) {
        Quiet(waiters);
        for (uint64_t t = 0; t < ms && !done_; t += 100) {
            clk::Advance(100000);
            Quiet(waiters);
        }
        if (done_) program_.join();
        return !program_.joinable();
    }

    std::thread program_;
    std::atomic<bool> done_{false};
    int result_ = -100;
};

struct RequestCase {
    const char16_t* line;
    uint32_t request;
};

class SlotpopRequest : public SlotpopTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(SlotpopRequest, SetsTheNumberAndEndsWhenAcknowledged) {
    pc::InstallEjectEvent(0);
    Start(GetParam().line);
    ASSERT_TRUE(WaitForAcknowledgement());
    ASSERT_TRUE(RunFor(100));
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(pc::EjectRequests(), (std::vector<uint32_t>{GetParam().request}));
    EXPECT_TRUE(sys::MessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, SlotpopRequest,
                         ::testing::Values(RequestCase{u"2", 2}, RequestCase{u"", 1}, RequestCase{u"  ", 1},
                                           RequestCase{u"0", 0}, RequestCase{u" 32767 ", 32767}));

TEST_F(SlotpopTest, AnAcknowledgementLaterEndsItThen) {
    pc::InstallEjectEvent(700);
    Start(u"3");
    ASSERT_TRUE(WaitForRequest());
    ASSERT_FALSE(RunFor(600, 2));  // the driver's delay and the program's poll
    EXPECT_EQ(pc::EjectAcknowledgements(), 0u);
    clk::Advance(100000);
    ASSERT_TRUE(WaitForAcknowledgement());
    ASSERT_TRUE(RunFor(100));
    EXPECT_EQ(result_, 0);
}

TEST_F(SlotpopTest, WithoutAcknowledgementItKeepsPolling) {
    pc::InstallEjectEvent(std::nullopt);
    Start(u"");
    ASSERT_TRUE(WaitForRequest());
    EXPECT_FALSE(RunFor(10000));
    EXPECT_EQ(pc::EjectRequests(), (std::vector<uint32_t>{1}));
}

TEST_F(SlotpopTest, NoEventShowsItsMessage) {
    Start(u"2");
    ASSERT_TRUE(RunFor(0));
    EXPECT_EQ(result_, 1);
    ASSERT_EQ(sys::MessageBoxes().size(), 1u);
    EXPECT_EQ(sys::MessageBoxes()[0].text, u"Platform does not support SLOTPOP Events");
    EXPECT_EQ(sys::MessageBoxes()[0].caption, u"Error");
}

class SlotpopRefused : public SlotpopTest, public ::testing::WithParamInterface<const char16_t*> {};

TEST_P(SlotpopRefused, LeavesTheEventUntouched) {
    pc::InstallEjectEvent(0);
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"FORCE_EJECT_SOCK_0");
    ASSERT_NE(event, nullptr);
    SetEventData(event, 0x1234);
    Start(GetParam());
    ASSERT_TRUE(RunFor(0));
    EXPECT_EQ(result_, 1);
    ASSERT_EQ(sys::MessageBoxes().size(), 1u);
    EXPECT_EQ(sys::MessageBoxes()[0].text, u"Invalid request number");
    EXPECT_EQ(GetEventData(event), 0x1234u);
    EXPECT_TRUE(pc::EjectRequests().empty());
    CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Lines, SlotpopRefused,
                         ::testing::Values(u"32768", u"x", u"-1", u"2x", u"99999999999", u"1 2"));

// The program's one resource is the socket's event, opened by name (no use
// the platform can refuse) and closed on every path. Every other use of
// every kind refused in turn: the ends stay as they are and nothing is left.
// A refused CloseHandle is left out: the platform then keeps the handle open.
struct EndCase {
    const char* name;
    bool event;  // the socket driver's event is there
    const char16_t* line;
    const char16_t* message;
};

class SlotpopEnds : public SlotpopTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SlotpopEnds, EveryRefusedUseLeavesNothingBehind) {
    const EndCase& c = GetParam();
    if (c.event) pc::InstallEjectEvent(0);
    std::vector<platform::faults::Point> points;
    for (int i = 0; i < int(platform::faults::Point::Count); i++)
        if (platform::faults::Point(i) != platform::faults::Point::CloseHandle)
            points.push_back(platform::faults::Point(i));
    support::FaultLoop loop;
    loop.prep = [] { sys::ClearMessageBoxes(); };
    loop.body = [&] { return sys::RunProgram([&] { return SlotpopMain(c.line); }) == 1; };
    loop.check = [&](const support::FaultRun&) {
        ASSERT_EQ(sys::MessageBoxes().size(), 1u);
        EXPECT_EQ(sys::MessageBoxes()[0].text, c.message);
        EXPECT_TRUE(pc::EjectRequests().empty());
    };
    for (const support::FaultLoopResult& result : support::RunFaultLoops(loop, points)) {
        EXPECT_TRUE(result.Clean()) << result;
        EXPECT_EQ(result.refused, 0u) << result;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SlotpopEnds,
                         ::testing::Values(EndCase{"NoEvent", false, u"2", u"Platform does not support SLOTPOP Events"},
                                           EndCase{"RefusedLine", true, u"x", u"Invalid request number"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An acknowledged request closes the event it opened.
TEST_F(SlotpopTest, AnAcknowledgedRequestLeavesNothingBehind) {
    pc::InstallEjectEvent(0);
    const support::Leftovers before = support::Leftovers::Now();
    Start(u"2");
    ASSERT_TRUE(WaitForAcknowledgement());
    ASSERT_TRUE(RunFor(100));
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(support::Leftovers::Now(), before);
}

}  // namespace
