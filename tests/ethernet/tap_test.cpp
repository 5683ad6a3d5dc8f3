// The host's own network stack as the far end: the TAP of a namespace of the
// test's own on the cable of the adapter's model, the protocol above NDIS
// playing 10.77.0.2.
#include "tap_stack.h"
#include "uxe_fixture.h"

namespace uxe_test {
namespace {

constexpr char16_t kName[] = u"uxethce1";

platform::net::Mac StationMac() {
    platform::net::Mac m;
    std::copy(kStation.begin(), kStation.end(), m.begin());
    return m;
}

class UxeTap : public Uxe {
protected:
    void SetUp() override {
        const std::string refused = stack_.Open();
        if (!refused.empty()) GTEST_SKIP() << refused;
        if (HasFatalFailure()) return;
        Uxe::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wire.AttachTap(stack_.fd()));
        Plug();
        ASSERT_TRUE(platform::ndis::Registered(kName));
        // As a stack binds: its filter, and a (still empty) group list, which puts broadcast into the hash.
        stack_.Bind(kName, StationMac());
        up_ = true;
    }
    void TearDown() override {
        if (up_) {
            wire.DetachFar();
            Uxe::TearDown();
        }
        stack_.Close();
    }

    ethernet_test::TapStack stack_{"uxe0"};

private:
    bool up_ = false;
};

TEST_F(UxeTap, ArpAndPingWorkBothWays) { stack_.CheckPingBothWays(); }

TEST_F(UxeTap, AFragmentedPingIsAnsweredWhole) { stack_.CheckFragmentedPing(); }

TEST_F(UxeTap, ACorruptFrameGetsNoAnswer) { stack_.CheckCorruptFramesGetNoAnswer(); }

TEST_F(UxeTap, UdpEchoOfEveryFrameSizeComesBackWhole) { stack_.CheckUdpEchoOfEveryFrameSize(); }

TEST_F(UxeTap, AListedGroupIsReceivedAnotherDroppedUntilPromiscuous) { stack_.CheckListedGroupOnly(); }

}  // namespace
}  // namespace uxe_test
