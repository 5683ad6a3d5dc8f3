// The data port's reader thread: a stall in the middle of a running reader,
// cleared without a lost octet.
#include <thread>

#include "qc_fixture.h"

namespace qc_test {
namespace {

using platform::usb::EndpointFault;

constexpr uint8_t kVdu1In = 0x81;  // interface 0's bulk IN

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class QcReader : public QcUsb {
protected:
    void SetUp() override {
        QcUsb::SetUp();
        ASSERT_TRUE(PlugModem());
    }
    // Real time: the host driver's threads are not the platform's.
    bool WaitPending(size_t count) {
        for (int i = 0; i < 5000; i++) {
            if (platform::usb::PendingTransfers(device, kVdu1In) == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

// A stall while the reader runs: the halt is cleared, nothing is lost or
// repeated, the reader goes on at once.
TEST_F(QcReader, StallInsideARunningReader) {
    HANDLE h = OpenPort(u"VDU1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetTimeouts(h, 0xFFFFFFFF, 0xFFFFFFFF, 2000));
    ASSERT_TRUE(WaitPending(1));
    const size_t controlsBefore = platform::usb::Record(device).controls.size();
    platform::usb::SetEndpointFault(device, kVdu1In, EndpointFault::Stall, 1);
    model->Send(0, Bytes("first "));
    ASSERT_TRUE(WaitPending(1));  // the stalled one came and went, the next waits
    EXPECT_FALSE(platform::usb::EndpointHalted(device, kVdu1In));
    const auto controls = platform::usb::Record(device).controls;
    bool cleared = false;
    for (size_t i = controlsBefore; i < controls.size(); i++) {
        const USB_DEVICE_REQUEST& r = controls[i];
        cleared = cleared || (r.bRequest == 0x01 /* CLEAR_FEATURE */ && r.wValue == USB_FEATURE_ENDPOINT_STALL &&
                              (r.wIndex & 0xFF) == kVdu1In);
    }
    EXPECT_TRUE(cleared);
    model->Send(0, Bytes("second"));
    EXPECT_EQ(ReadSome(h, 12), "first second");
}

}  // namespace
}  // namespace qc_test
