// Surprise removal, attach again, re-enumeration and idle suspend.
#include <atomic>
#include <cstring>
#include <thread>

#include "qc_fixture.h"

namespace qc_test {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A zero timeout samples the event without waiting. A missing event counts as set, so the answer
// is false only while the event exists and is reset.
bool DetachEventSet() {
    HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"BrannickQcUsbDetachEvent");
    if (e == nullptr) return true;  // no device has made it yet
    const bool set = WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
    CloseHandle(e);
    return set;
}

// Returns void because ASSERT_EQ needs it; a failed assertion leaves this helper but not the
// calling test. The key is created when it does not exist yet. The test that uses it calls it
// before PlugModem.
void SetSuspendDelay(DWORD ms) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\ClientDrivers\\Brannick\\QCModules", 0, nullptr, 0,
                              0, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"SuspendDelay", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), sizeof ms);
    RegCloseKey(key);
}

// Four threads block in a read without limit, a write, a control-port read and an event wait,
// while a QCN read is left outstanding. One unplug has to end all five.
TEST_F(QcUsb, SurpriseRemovalFailsEveryBlockedCall) {
    ASSERT_TRUE(PlugModem());
    HANDLE vdu1 = OpenPort(u"VDU1:"), vdu2 = OpenPort(u"VDU2:"), qcc = OpenPort(u"QCC1:"), qcn = OpenPort(u"QCN1:");
    for (HANDLE h : {vdu1, vdu2, qcc, qcn}) ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetTimeouts(vdu1, 0, 0, 0));        // a read without any limit
    ASSERT_TRUE(SetTimeouts(vdu2, 0, 0, 0, 0, 0));  // a write without any limit
    ASSERT_TRUE(SetTimeouts(qcc, 0, 0, 0));
    model->LimitOut(0);  // the far end takes nothing: the write stays blocked

    // Atomic because the four threads count their failures at the same time.
    std::atomic<int> failed{0};
    std::vector<std::thread> calls;
    calls.emplace_back([&] {
        char b[8];
        DWORD n = 0;
        if (!ReadFile(vdu1, b, sizeof b, &n, nullptr)) failed++;
    });
    // The write counts as failed when it returns FALSE and also when it returns TRUE with fewer
    // than the 20000 octets taken.
    calls.emplace_back([&] {
        std::string big(20000, 'x');
        DWORD n = 0;
        if (!WriteFile(vdu2, big.data(), static_cast<DWORD>(big.size()), &n, nullptr) || n < big.size()) failed++;
    });
    calls.emplace_back([&] {
        char b[8];
        DWORD n = 0;
        if (!ReadFile(qcc, b, sizeof b, &n, nullptr)) failed++;
    });
    // The mask is set here, before the thread starts, so that its WaitCommEvent already has an
    // event to wait for.
    ASSERT_TRUE(SetCommMask(vdu2, EV_DSR));
    calls.emplace_back([&] {
        DWORD events = 0;
        if (!WaitCommEvent(vdu2, &events, nullptr)) failed++;
    });
    BYTE in[8];
    // The request points at the buffer and the event, so both have to stay alive until the event
    // is signalled.
    QcnRequest pending{in, sizeof in, 0, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    DWORD n = 0;
    // This read returns at once and completes through the event. The loop below waits until
    // endpoint 0x83 has a transfer pending, so that the unplug meets one in flight.
    ASSERT_TRUE(ReadFile(qcn, &pending, 4, &n, nullptr));
    while (platform::usb::PendingTransfers(device, 0x83) == 0) std::this_thread::yield();

    // The application closes its ports once its calls have failed.
    platform::usb::UnplugAsync(device);
    // A call that the removal did not release would hang the test here. The unplug is asynchronous
    // because this thread still has ports to close before the teardown can finish.
    for (auto& t : calls) t.join();
    EXPECT_EQ(failed, 4);
    EXPECT_EQ(WaitForSingleObject(pending.event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(pending.result, -1);
    // Cleared first, so that the code checked below must come from this write and not from an
    // earlier call.
    SetLastError(0);
    EXPECT_FALSE(WriteFile(vdu1, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    // The ports are closed before waiting for the teardown, which otherwise holds on for 5000 ms,
    // as the next test shows.
    for (HANDLE h : {vdu1, vdu2, qcc, qcn}) ClosePort(h);
    ASSERT_TRUE(platform::usb::WaitEventsDone());
    EXPECT_EQ(platform::devices::ActiveDevices(), 0u);
    EXPECT_TRUE(DetachEventSet());
    CloseHandle(pending.event);
    UnplugModem(device);  // already gone: nothing more

    // Attach again works.
    ASSERT_TRUE(PlugModem());
    HANDLE again = OpenPort(u"VDU1:");
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(again, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
}

TEST_F(QcUsb, APortKeptOpenIsDeactivatedAfter5000Ms) {
    ASSERT_TRUE(PlugModem());
    HANDLE h = OpenPort(u"VDU1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Virtual time starts before the unplug, so that the teardown's wait for the open port runs on
    // the clock this test moves.
    platform::clock::UseVirtualTime();
    platform::usb::UnplugAsync(device);
    // Returns once the teardown sits in its timed wait. Advancing earlier could move the clock
    // before the wait had begun.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    EXPECT_FALSE(DetachEventSet());  // reset while the teardown runs
    // The module's four ports are all still active, although only VDU1: is open.
    EXPECT_EQ(platform::devices::ActiveDevices(), 4u);
    // Advance takes microseconds: 5000 * 1000 is 5000 ms.
    platform::clock::Advance(5000 * 1000);
    ASSERT_TRUE(platform::usb::WaitEventsDone());
    EXPECT_TRUE(DetachEventSet());
    EXPECT_EQ(platform::devices::ActiveDevices(), 0u);
    DWORD n = 0;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    platform::clock::UseRealTime();
}

// A module that comes back while its ports are loaded gets them rebound;
// when the older one goes, the ports rebound to the newer stay.
TEST_F(QcUsb, ReEnumerationRebindsLoadedPortsAndTheOlderModuleGoes) {
    ASSERT_TRUE(PlugModem());
    // PlugModem replaces the fixture's model and device, so the older pair is saved before the
    // second plug.
    auto older = model;
    platform::usb::Device* olderDevice = device;
    ASSERT_TRUE(PlugModem());
    auto newer = model;
    // Two modules show five ports, not eight: VDU1:, VDU2: and QCN1: are shared by name, and only
    // QCC2: is new.
    EXPECT_EQ(PortNames(), (std::vector<std::u16string>{u"VDU1:", u"VDU2:", u"QCN1:", u"QCC1:", u"QCC2:"}));

    UnplugModem(olderDevice);
    // Only QCC1: leaves with the older module.
    EXPECT_EQ(PortNames(), (std::vector<std::u16string>{u"VDU1:", u"VDU2:", u"QCN1:", u"QCC2:"}));
    HANDLE h = OpenPort(u"VDU1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    std::string got;
    // The octets reach the model on other threads and perhaps in pieces, so they are collected for
    // up to 5000 rounds of 1 ms.
    for (int i = 0; i < 5000 && got.size() < 3; ++i) {
        const auto w = newer->TakeWritten(0);
        got.append(w.begin(), w.end());
        if (got.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, "AT\r");
    EXPECT_TRUE(older->TakeWritten(0).empty());
}

TEST_F(QcUsb, IdleSuspendAfterTheDelayAndResumeBeforeTraffic) {
    SetSuspendDelay(1000);
    platform::clock::UseVirtualTime();
    ASSERT_TRUE(PlugModem());
    HANDLE h = OpenPort(u"VDU1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Waits in real time until the model has the octet. TakeWritten also drains it, so the next
    // write starts from an empty buffer.
    auto write = [&] {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
        for (int i = 0; i < 5000 && model->TakeWritten(0).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The first Settle lets the threads reach their waits before time jumps; the second lets
    // whatever the jump set off finish before the test goes on.
    auto idle = [&](uint64_t ms) {
        ASSERT_TRUE(platform::clock::Settle());
        platform::clock::Advance(ms * 1000);
        ASSERT_TRUE(platform::clock::Settle());
    };
    idle(1000);
    // The suspend itself does not count; the counter moves when the next write wakes the device.
    EXPECT_EQ(platform::usb::Record(device).resumes, 0u);
    write();  // resumes first
    EXPECT_EQ(platform::usb::Record(device).resumes, 1u);
    // Twice 600 ms is more than the 1000 ms delay, but the write in between restarts it, so the
    // count stays at 1.
    idle(600);
    write();  // moves the deadline
    idle(600);
    write();
    EXPECT_EQ(platform::usb::Record(device).resumes, 1u);
    idle(1000);
    write();
    EXPECT_EQ(platform::usb::Record(device).resumes, 2u);

    // An IN transfer on a suspended device waits up to 1 s for it to wake, then resumes it.
    HANDLE qcn = OpenPort(u"QCN1:");
    idle(1000);
    model->Send(1, Bytes("ping"));
    BYTE in[8];
    QcnRequest request{in, sizeof in, 0, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(qcn, &request, 4, &n, nullptr));
    // The transfer is now in its timed wait, so the count of 2 below shows that it has not resumed
    // the device yet.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    EXPECT_EQ(platform::usb::Record(device).resumes, 2u);
    platform::clock::Advance(1000 * 1000);
    EXPECT_EQ(WaitForSingleObject(request.event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(request.result, 4);
    EXPECT_EQ(platform::usb::Record(device).resumes, 3u);
    CloseHandle(request.event);
    // Both ports are closed before the unplug: an open one would hold the teardown for 5000 ms of
    // virtual time that nothing here advances.
    ClosePort(qcn);
    ClosePort(h);
    UnplugModem(device);
    platform::clock::UseRealTime();
}

TEST_F(QcUsb, NoSuspendDelayNeverSuspends) {
    platform::clock::UseVirtualTime();
    ASSERT_TRUE(PlugModem());
    HANDLE h = OpenPort(u"VDU1:");
    ASSERT_TRUE(platform::clock::Settle());
    // 100 s in microseconds. Had the device been suspended meanwhile, the write below would have
    // raised the resume count.
    platform::clock::Advance(100'000'000);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
    for (int i = 0; i < 5000 && model->TakeWritten(0).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(platform::usb::Record(device).resumes, 0u);
    ClosePort(h);
    UnplugModem(device);
    platform::clock::UseRealTime();
}

}  // namespace
}  // namespace qc_test
