// The data port's reader and status threads: a stall in the middle of a
// running reader, cleared without a lost octet; the pauses after failed
// transfers, on virtual time.
#include <thread>

#include "qc_fixture.h"

namespace qc_test {
namespace {

using platform::usb::EndpointFault;

constexpr uint8_t kVdu1In = 0x81;      // interface 0's bulk IN (the reader)
constexpr uint8_t kVdu1Status = 0x82;  // interface 0's interrupt IN (the status thread)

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

// How a transfer fails, and how long the thread waits before the next one
// (-1: it ends, as for a device that is gone).
struct FailedTransfer {
    const char* name;
    EndpointFault fault;
    uint32_t lastError;
    int pauseMs;
};

const FailedTransfer kFailedTransfers[] = {
    {"AccessDenied", EndpointFault::FailIssue, ERROR_ACCESS_DENIED, 1000},
    {"OtherError", EndpointFault::FailIssue, ERROR_GEN_FAILURE, 500},
    {"NothingMoved", EndpointFault::ZeroLength, 0, 0},
    {"DeviceGone", EndpointFault::FailIssue, ERROR_INVALID_HANDLE, -1},  // the pipe reports 1003
};

void PrintTo(const FailedTransfer& c, std::ostream* os) { *os << c.name; }

class QcPause : public QcUsb, public ::testing::WithParamInterface<std::tuple<uint8_t, FailedTransfer>> {
protected:
    void SetUp() override {
        QcUsb::SetUp();
        platform::clock::UseVirtualTime();
        ASSERT_TRUE(PlugModem());
    }
    void TearDown() override {
        QcUsb::TearDown();
        platform::clock::UseRealTime();
    }
    size_t Pending(uint8_t endpoint) {
        EXPECT_TRUE(platform::usb::Settle());
        return platform::usb::PendingTransfers(device, endpoint);
    }
    void Pass(uint64_t ms) {
        ASSERT_TRUE(platform::usb::Settle());
        platform::clock::Advance(ms * 1000);
    }
};

// The first transfer of the thread fails; the next goes out exactly when the
// pause ends, and works.
TEST_P(QcPause, NextTransferWhenThePauseEnds) {
    const auto [endpoint, c] = GetParam();
    platform::usb::SetEndpointFault(device, endpoint, c.fault, 1, c.lastError);
    HANDLE h = OpenPort(u"VDU1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetTimeouts(h, 0xFFFFFFFF, 0xFFFFFFFF, 2000));
    if (c.pauseMs < 0) {
        Pass(60'000);
        EXPECT_EQ(Pending(endpoint), 0u);
        return;
    }
    if (c.pauseMs > 0) {
        EXPECT_EQ(Pending(endpoint), 0u);
        Pass(static_cast<uint64_t>(c.pauseMs) - 1);
        EXPECT_EQ(Pending(endpoint), 0u);
        Pass(1);
    }
    ASSERT_EQ(Pending(endpoint), 1u);
    if (endpoint == kVdu1In) {
        model->Send(0, Bytes("after"));
        EXPECT_EQ(ReadSome(h, 5), "after");
    } else {
        model->SendSerialState(0, 0x03);
        ASSERT_TRUE(platform::usb::Settle());
        DWORD status = 0, ret = 0;
        EXPECT_TRUE(DeviceIoControl(h, kGetModemStatus, nullptr, 0, &status, sizeof status, &ret, nullptr));
        EXPECT_EQ(status, static_cast<DWORD>(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON));
    }
}

INSTANTIATE_TEST_SUITE_P(ReaderAndStatus, QcPause,
                         ::testing::Combine(::testing::Values(kVdu1In, kVdu1Status),
                                            ::testing::ValuesIn(kFailedTransfers)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == kVdu1In ? "Reader" : "Status") +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace qc_test
