// The USB host driver: client settings and offers, descriptor records,
// transfers with their completions and faults, removal, the usbmon capture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/kobjects.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/usb.h"

namespace {

using namespace platform::usb;

// A small device: vendor 0x1234, one interface with bulk 0x81/0x01 and
// interrupt 0x82, a class-specific descriptor; control requests recorded,
// OUT data kept.
class EchoModel : public DeviceModel {
public:
    // Two descriptors back to back, each opening with its own length: five bytes, then four. Tests
    // replace them to feed the parser malformed lengths.
    std::vector<uint8_t> extra = {5, 0x24, 0x00, 0x10, 0x01, 4, 0x24, 0x02, 0x06};
    std::vector<uint8_t> out;
    // The most bytes a single Out call takes; all ones means no practical limit.
    uint32_t outLimit = 0xFFFFFFFF;
    std::vector<uint8_t> DeviceDescriptor() override {
        // Multi-byte fields are little-endian: 0x34, 0x12 is vendor 0x1234, and 0x78, 0x56 is
        // product 0x5678.
        return {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
    }
    std::vector<std::vector<uint8_t>> Configurations() override {
        std::vector<uint8_t> b = {9, 2, 0, 0, 1, 1, 0, 0xA0, 50, 9, 4, 0, 0, 3, 0xFF, 0, 0, 0};
        b.insert(b.end(), extra.begin(), extra.end());
        b.insert(b.end(), {7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x01, 2, 0, 2, 0, 7, 5, 0x82, 3, 16, 0, 5});
        // The total length depends on extra, so it is patched last: 9 for the configuration, 9 for
        // the interface, 9 for the default extra and 21 for three endpoints make 48. Only the low
        // byte is written, so the whole must stay below 256.
        b[2] = static_cast<uint8_t>(b.size());
        return {b};
    }
    bool Control(const USB_DEVICE_REQUEST& r, std::vector<uint8_t>& data) override {
        // Answers with three bytes whatever length was asked for, which lets a test see a short
        // control transfer. Request 0x77 is the one refused, and the client sees that as a stall.
        if (r.bmRequestType == 0xC0) data = {1, 2, 3};
        return r.bRequest != 0x77;
    }
    uint32_t Out(uint8_t, const uint8_t* data, uint32_t length) override {
        // Keeps and reports just the accepted part, so a limit below the length produces a short
        // completion.
        const uint32_t n = std::min(length, outLimit);
        out.insert(out.end(), data, data + n);
        return n;
    }
};

// A client driver in the module table.
struct Client {
    // Shared between the host driver's threads and the test. The counters and switches are atomic.
    // The thread ids, handle and funcs are plain, so a test reads them only after WaitOffered or
    // Unplug has returned.
    std::atomic<int> attaches{0}, notifications{0};
    std::atomic<bool> accept{true};
    std::atomic<DWORD> notifyCode{0};
    std::thread::id attachThread, notifyThread;
    USB_HANDLE handle = nullptr;
    LPCUSB_FUNCS funcs = nullptr;
    std::function<void()> work;  // run at the end of an accepted attach
} g_client;

// The context must be the pointer given at registration. Expectations made here run on the host
// driver's thread, before Unplug returns to the test.
BOOL ClientNotify(LPVOID context, DWORD code, LPDWORD, LPDWORD) {
    EXPECT_EQ(context, &g_client);
    g_client.notifyCode = code;
    g_client.notifyThread = std::this_thread::get_id();
    // Still usable inside the notification: the handle goes only after it.
    EXPECT_NE(g_client.funcs->lpGetDeviceInfo(g_client.handle), nullptr);
    g_client.notifications++;
    return TRUE;
}

BOOL ClientAttach(USB_HANDLE h, LPCUSB_FUNCS funcs, LPCUSB_INTERFACE, LPCWSTR, LPBOOL accept,
                  LPCUSB_DRIVER_SETTINGS, DWORD) {
    g_client.attaches++;
    g_client.attachThread = std::this_thread::get_id();
    // The handle and table are stored before work runs, because work may call OpenEndpoint, which
    // reads both.
    g_client.handle = h;
    g_client.funcs = funcs;
    *accept = g_client.accept ? TRUE : FALSE;
    // A refusing client registers nothing, so removing its device brings no notification.
    if (g_client.accept) funcs->lpRegisterNotificationRoutine(h, ClientNotify, &g_client);
    if (g_client.accept && g_client.work) g_client.work();
    // The answer is given twice, through the accept flag and as the return value, and the two
    // agree.
    return g_client.accept ? TRUE : FALSE;
}

USB_DRIVER_SETTINGS Settings(DWORD vendor) {
    USB_DRIVER_SETTINGS s;
    // All ones in a field means that it doesn't restrict the match, so the vendor alone selects
    // the device. The size and vendor must be set after this fill or they would be overwritten.
    std::memset(&s, 0xFF, sizeof s);
    s.dwCount = sizeof s;
    s.dwVendorId = vendor;
    return s;
}

BOOL ClientInstall(LPCWSTR dll) {
    const USB_DRIVER_SETTINGS s = Settings(0x1234);
    // The id goes first, because settings for an unregistered id are refused. If it fails, the
    // settings are not tried.
    return RegisterClientDriverID(u"Echo") && RegisterClientSettings(dll, u"Echo", nullptr, &s);
}

class UsbHost : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        g_client.attaches = 0;
        g_client.notifications = 0;
        g_client.accept = true;
        // g_client outlives each test. A work function left from an earlier test would refer to
        // that test's dead locals, so it has to be cleared before another attach.
        g_client.work = nullptr;
        // Puts the two entry points in the module table under the names the host driver looks up,
        // so the client loads without a real DLL.
        platform::modules::Register(u"EchoClient.dll", {{"USBDeviceAttach", platform::modules::Proc(ClientAttach)},
                                                        {"USBInstallDriver", platform::modules::Proc(ClientInstall)}});
    }
    void TearDown() override { platform::Reset(); }

    // Plugs the model with the client installed; the client's handle and table.
    Device* PlugAccepted(std::shared_ptr<EchoModel> model) {
        EXPECT_TRUE(InstallDriver(u"EchoClient.dll"));
        Device* d = Plug(model);
        // The attach runs on another thread. Waiting for it here is what makes g_client's handle
        // and funcs usable by the caller.
        EXPECT_TRUE(WaitOffered(d));
        return d;
    }
    // Searches the driver's own parsed record, not the model's bytes. The address includes the
    // direction bit, so 0x81 and 0x01 are different endpoints. An address that isn't listed gives
    // null.
    USB_PIPE OpenEndpoint(uint8_t address) {
        LPCUSB_DEVICE info = g_client.funcs->lpGetDeviceInfo(g_client.handle);
        const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
        for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i)
            if (itf.lpEndpoints[i].Descriptor.bEndpointAddress == address)
                return g_client.funcs->lpOpenPipe(g_client.handle, &itf.lpEndpoints[i].Descriptor);
        return nullptr;
    }
};

TEST_F(UsbHost, OffersADeviceOnItsThreadToTheMatchingClientOnly) {
    EXPECT_FALSE(RegisterClientSettings(u"EchoClient.dll", u"Unknown", nullptr, nullptr));
    const USB_DRIVER_SETTINGS other = Settings(0x9999);
    ASSERT_TRUE(RegisterClientDriverID(u"Other"));
    // This client names a module that was not registered. Its vendor differs from the device's, so
    // the offer must pass it over and go to Echo alone.
    ASSERT_TRUE(RegisterClientSettings(u"Missing.dll", u"Other", nullptr, &other));
    ASSERT_TRUE(InstallDriver(u"EchoClient.dll"));
    // Ids are matched without regard to case.
    EXPECT_TRUE(ClientIdRegistered(u"ECHO"));
    ASSERT_EQ(Clients().size(), 2u);

    auto model = std::make_shared<EchoModel>();
    Device* d = Plug(model);
    ASSERT_TRUE(WaitOffered(d));
    EXPECT_EQ(g_client.attaches, 1);
    EXPECT_NE(g_client.attachThread, std::this_thread::get_id());
    EXPECT_EQ(platform::modules::LoadCount(u"EchoClient.dll"), 1);  // held while the device is taken

    Unplug(d);
    // No waiting is needed: Unplug returns after the client was notified and its module released.
    EXPECT_EQ(g_client.notifications, 1);
    EXPECT_EQ(g_client.notifyCode, DWORD{USB_CLOSE_DEVICE});
    EXPECT_EQ(platform::modules::LoadCount(u"EchoClient.dll"), 0);
    SetLastError(0);
    EXPECT_EQ(g_client.funcs->lpGetDeviceInfo(g_client.handle), nullptr);  // revoked
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});

    const USB_DRIVER_SETTINGS echo = Settings(0x1234);
    EXPECT_TRUE(UnRegisterClientSettings(u"Echo", nullptr, &echo));
    // The first call removed the entry, so the same settings no longer match anything.
    EXPECT_FALSE(UnRegisterClientSettings(u"Echo", nullptr, &echo));
    EXPECT_TRUE(UnRegisterClientDriverID(u"Echo"));
}

TEST_F(UsbHost, ARefusedOfferLeavesNothingLoaded) {
    g_client.accept = false;
    ASSERT_TRUE(InstallDriver(u"EchoClient.dll"));
    Device* d = Plug(std::make_shared<EchoModel>());
    EXPECT_FALSE(WaitOffered(d));
    // The two queries differ: Offered says the round of offers is over, while WaitOffered also
    // says whether a client took the device.
    EXPECT_TRUE(Offered(d));
    EXPECT_EQ(g_client.attaches, 1);
    // The module was loaded to make the offer and must be released again once the client declines.
    EXPECT_EQ(platform::modules::LoadCount(u"EchoClient.dll"), 0);
    Unplug(d);
    EXPECT_EQ(g_client.notifications, 0);
}

// A descriptor of length 0 or 1 can't be stepped over, and one of 200 runs past the end. In these
// cases parsing stops and all remaining bytes count as class data: 4 extra plus 3 endpoints of 7
// make 25. The well-formed row gives 5 + 4 = 9 and goes on to find the endpoints.
TEST_F(UsbHost, DescriptorRecordsCarryTheClassBytesAndStopAtAMalformedOne) {
    struct Case {
        const char* name;
        std::vector<uint8_t> extra;
        DWORD extraSize;  // of the interface
        BYTE endpoints;   // found after it
    };
    const Case cases[] = {
        {"well formed", {5, 0x24, 0, 0x10, 1, 4, 0x24, 2, 6}, 9, 3},
        {"zero length", {0, 0x24, 2, 6}, 4 + 21, 0},
        {"one octet", {1, 0x24, 2, 6}, 4 + 21, 0},
        {"past the end", {200, 0x24, 2, 6}, 4 + 21, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = std::make_shared<EchoModel>();
        model->extra = c.extra;
        Device* d = PlugAccepted(model);
        LPCUSB_DEVICE info = g_client.funcs->lpGetDeviceInfo(g_client.handle);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->Descriptor.idVendor, 0x1234);
        EXPECT_EQ(info->Descriptor.idProduct, 0x5678);
        ASSERT_NE(info->lpActiveConfig, nullptr);
        ASSERT_EQ(info->lpActiveConfig->dwNumInterfaces, 1u);
        const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
        EXPECT_EQ(itf.dwExtendedSize, c.extraSize);
        ASSERT_NE(itf.lpbExtended, nullptr);
        // Compares only the leading bytes given as extra; in the malformed rows the record goes on
        // with the unparsed endpoints.
        EXPECT_EQ(std::vector<uint8_t>(itf.lpbExtended, itf.lpbExtended + c.extra.size()), c.extra);
        // The raw descriptor announces three endpoints in every row, but the record holds the
        // number really found.
        EXPECT_EQ(itf.Descriptor.bNumEndpoints, c.endpoints);
        Unplug(d);
    }
}

// Counts instead of setting a flag, so a routine run twice would show as 2.
DWORD SetFlag(LPVOID param) {
    static_cast<std::atomic<int>*>(param)->fetch_add(1);
    return 0;
}

TEST_F(UsbHost, TransfersCompleteOnTheHostThreadOrSynchronously) {
    auto model = std::make_shared<EchoModel>();
    Device* d = PlugAccepted(model);
    LPCUSB_FUNCS f = g_client.funcs;
    USB_PIPE out = OpenEndpoint(0x01), in = OpenEndpoint(0x81);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);

    // Synchronous OUT, short completion.
    model->outLimit = 3;
    uint8_t data[5] = {1, 2, 3, 4, 5};
    // Without a completion routine the call returns when the transfer is over. The model takes 3
    // of the 5 bytes, and such a short transfer is a success, not an error.
    USB_TRANSFER t = f->lpIssueBulkTransfer(out, nullptr, nullptr, USB_OUT_TRANSFER, 5, data, 0);
    ASSERT_NE(t, nullptr);
    // Starting from 99 shows that the status call really writes the error.
    DWORD bytes = 0, error = 99;
    EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(error, USB_NO_ERROR);
    EXPECT_TRUE(f->lpCloseTransfer(t));
    EXPECT_EQ(model->out, std::vector<uint8_t>({1, 2, 3}));

    // Asynchronous IN: pending until data come; the routine runs once.
    std::atomic<int> done{0};
    uint8_t buffer[8] = {};
    // With a routine the call returns at once and the transfer stays pending, since nothing is
    // queued yet. The buffer and counter must live until it completes.
    t = f->lpIssueBulkTransfer(in, SetFlag, &done, USB_IN_TRANSFER, sizeof buffer, buffer, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(f->lpGetTransferStatus(t, &bytes, &error));
    EXPECT_EQ(error, USB_NOT_COMPLETE_ERROR);
    QueueIn(d, 0x81, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0});  // longer than the buffer: the rest stays
    while (done == 0) std::this_thread::yield();
    EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
    EXPECT_EQ(bytes, 8u);
    // Ten bytes were queued and eight fitted, so two wait for the next transfer.
    EXPECT_EQ(QueuedIn(d, 0x81), 2u);
    f->lpCloseTransfer(t);

    // An abort completes; a transfer closed first never runs its routine.
    done = 0;
    std::atomic<int> closedFirst{0};
    uint8_t one;
    // Two bytes are still queued from the step above and would complete the next transfers at
    // once. The fault makes the next two hang, one to be closed and one to be aborted.
    SetEndpointFault(d, 0x81, EndpointFault::Hang, 2);
    t = f->lpIssueBulkTransfer(in, SetFlag, &closedFirst, USB_IN_TRANSFER, 1, &one, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(f->lpCloseTransfer(t));
    t = f->lpIssueBulkTransfer(in, SetFlag, &done, USB_IN_TRANSFER, 1, &one, 0);
    EXPECT_FALSE(f->lpIsTransferComplete(t));
    EXPECT_TRUE(f->lpAbortTransfer(t, 0));
    while (done == 0) std::this_thread::yield();
    f->lpGetTransferStatus(t, &bytes, &error);
    EXPECT_EQ(error, USB_CANCELED_ERROR);
    f->lpCloseTransfer(t);
    // Checked after a later transfer's routine has run, which gave the closed one time to fire
    // wrongly.
    EXPECT_EQ(closedFirst, 0);
    EXPECT_EQ(done, 1);
    Unplug(d);
}

TEST_F(UsbHost, EndpointFaultsTable) {
    struct Case {
        const char* name;
        EndpointFault fault;
        DWORD error;
        bool issued;
        bool haltedAfterClear;
    };
    // A plain stall goes away once the halt is cleared, while a sticky one survives it. A failed
    // issue yields no transfer at all, so its error column is unused and the reason comes from
    // GetLastError.
    const Case cases[] = {
        {"stall", EndpointFault::Stall, USB_STALL_ERROR, true, false},
        {"sticky stall", EndpointFault::StickyStall, USB_STALL_ERROR, true, true},
        {"error bits", EndpointFault::ErrorBits, USB_CRC_ERROR, true, false},
        {"zero length", EndpointFault::ZeroLength, USB_NO_ERROR, true, false},
        {"failed issue", EndpointFault::FailIssue, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device* d = PlugAccepted(std::make_shared<EchoModel>());
        LPCUSB_FUNCS f = g_client.funcs;
        USB_PIPE in = OpenEndpoint(0x81);
        // The count of 1 limits the fault to the next transfer. The last argument is the error to
        // report: the last-error code for a failed issue, the transfer's error for the error-bits
        // row.
        SetEndpointFault(d, 0x81, c.fault, 1, c.fault == EndpointFault::FailIssue ? ERROR_ACCESS_DENIED : USB_CRC_ERROR);
        // With data ready, the outcome depends on the fault and not on an empty queue.
        QueueIn(d, 0x81, {1});
        uint8_t b[4];
        SetLastError(0);
        USB_TRANSFER t = f->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER, 4, b, 0);
        ASSERT_EQ(t != nullptr, c.issued);
        if (!c.issued) {
            EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
        } else {
            DWORD bytes = 9, error = 0;
            EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
            // Even with a byte queued, a faulted transfer delivers none. That byte stays for the
            // transfer after the halt is cleared.
            EXPECT_EQ(bytes, 0u);
            EXPECT_EQ(error, c.error);
            f->lpCloseTransfer(t);
        }
        // Clearing the halt: the pipe's reset and clear-feature ENDPOINT_HALT.
        EXPECT_TRUE(f->lpResetPipe(in));
        USB_TRANSFER clear = f->lpClearFeature(g_client.handle, nullptr, nullptr, USB_SEND_TO_ENDPOINT,
                                               USB_FEATURE_ENDPOINT_STALL, 0x81);
        ASSERT_NE(clear, nullptr);
        DWORD bytes = 0, error = 0;
        f->lpGetTransferStatus(clear, &bytes, &error);
        f->lpCloseTransfer(clear);
        // For the sticky stall the clear request itself stalls, and the endpoint remains halted.
        EXPECT_EQ(error == USB_STALL_ERROR, c.haltedAfterClear);
        EXPECT_EQ(EndpointHalted(d, 0x81), c.haltedAfterClear);
        // The next transfer takes the data unless the stall sticks.
        t = f->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER, 4, b, 0);
        f->lpGetTransferStatus(t, &bytes, &error);
        f->lpCloseTransfer(t);
        // The sticky stall hits this transfer as well, although the fault was set for one.
        EXPECT_EQ(error, c.haltedAfterClear ? USB_STALL_ERROR : USB_NO_ERROR);
        Unplug(d);
    }
}

TEST_F(UsbHost, RemovalFailsPendingTransfersThenNotifiesThenRevokes) {
    Device* d = PlugAccepted(std::make_shared<EchoModel>());
    LPCUSB_FUNCS f = g_client.funcs;
    USB_PIPE in = OpenEndpoint(0x81);
    std::atomic<int> done{0};
    uint8_t b[4];
    // Nothing is queued, so this read is still pending when the device goes.
    USB_TRANSFER t = f->lpIssueBulkTransfer(in, SetFlag, &done, USB_IN_TRANSFER, 4, b, 0);
    ASSERT_NE(t, nullptr);
    Unplug(d);
    // Unplug has already run the completion routine when it returns, so the count is read without
    // waiting.
    EXPECT_EQ(done, 1);
    EXPECT_EQ(g_client.notifications, 1);
    // The notification comes from a host driver thread even though the test's thread called
    // Unplug.
    EXPECT_NE(g_client.notifyThread, std::this_thread::get_id());
    DWORD bytes, error;
    EXPECT_FALSE(f->lpGetTransferStatus(t, &bytes, &error));  // gone with the device
    // The client never closed this transfer or the pipe. Both handles ended with the device, so
    // closing them now must fail.
    EXPECT_FALSE(f->lpCloseTransfer(t));
    EXPECT_FALSE(f->lpClosePipe(in));
    EXPECT_EQ(f->lpOpenPipe(g_client.handle, nullptr), nullptr);
    EXPECT_EQ(PluggedDevices(), 0u);
}

// A model whose OUT calls wait until the test lets them go; it says which
// thread destroyed it.
class HeldModel : public EchoModel {
public:
    // The model writes through this pointer in its destructor, so the target must outlive the
    // model.
    explicit HeldModel(std::thread::id* destroyedOn) : destroyedOn_(destroyedOn) {}
    ~HeldModel() override { *destroyedOn_ = std::this_thread::get_id(); }
    uint32_t Out(uint8_t, const uint8_t*, uint32_t length) override {
        std::unique_lock<std::mutex> lock(mu);
        inOut = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets Unplugged and the test take it while this call is
        // still in progress.
        changed.wait(lock, [&] { return release; });
        return length;
    }
    // Called while an Out call may still be blocked, so it only sets a flag and wakes the test; it
    // doesn't wait for Out.
    void Unplugged() override {
        std::lock_guard<std::mutex> lock(mu);
        unplugged = true;
        changed.notify_all();
    }
    // Guards the three flags below; each change is followed by a notification on changed.
    std::mutex mu;
    std::condition_variable changed;
    bool inOut = false, release = false, unplugged = false;

private:
    std::thread::id* destroyedOn_;
};

// What a scene hands its model (a cable on its stack) may go once Unplug has
// returned and the scene drops the model: so Unplug waits for a call into the
// model under way, and the host driver keeps no reference to it after.
TEST_F(UsbHost, UnplugWaitsForTheModelsCallsAndKeepsNoReferenceToIt) {
    ASSERT_TRUE(InstallDriver(u"EchoClient.dll"));
    for (int round = 0; round < 3; round++) {
        std::thread::id destroyedOn;
        auto model = std::make_shared<HeldModel>(&destroyedOn);
        Device* d = Plug(model);
        ASSERT_TRUE(WaitOffered(d));
        USB_PIPE out = OpenEndpoint(0x01);
        ASSERT_NE(out, nullptr);
        uint8_t data[4] = {1, 2, 3, 4};
        // The write needs a thread of its own, because it blocks in the model until the test sets
        // release.
        std::thread writer(
            [&] { g_client.funcs->lpIssueBulkTransfer(out, nullptr, nullptr, USB_OUT_TRANSFER, 4, data, 0); });
        {
            std::unique_lock<std::mutex> lock(model->mu);
            // Makes sure the OUT call is inside the model before the removal starts; otherwise
            // Unplug might find nothing to wait for.
            model->changed.wait(lock, [&] { return model->inOut; });
        }
        // Setting this doesn't notify changed. The timed wait below therefore sees it at the
        // latest when its 200 ms run out, and a passing round takes that long.
        std::atomic<bool> returned{false};
        std::thread unplugger([&] {
            Unplug(d);
            returned = true;
        });
        {
            std::unique_lock<std::mutex> lock(model->mu);
            model->changed.wait(lock, [&] { return model->unplugged; });
            // The removal is under way; it cannot end while the OUT call runs.
            // (A wrong Unplug shows here within the wait; a right one never does.)
            EXPECT_FALSE(model->changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return returned.load(); }));
            // Frees the OUT call, which in turn lets Unplug finish. Both joins below would block
            // without it.
            model->release = true;
            model->changed.notify_all();
        }
        writer.join();
        unplugger.join();
        EXPECT_TRUE(returned);
        // The weak pointer tests ownership without adding to it. If the test's reset empties it,
        // no other reference was left, and the destructor must have run on this very thread.
        std::weak_ptr<HeldModel> weak = model;
        model.reset();
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(destroyedOn, std::this_thread::get_id());
    }
}

TEST_F(UsbHost, ControlRequestsReachTheModelAndTheRecord) {
    Device* d = PlugAccepted(std::make_shared<EchoModel>());
    LPCUSB_FUNCS f = g_client.funcs;
    uint8_t b[8] = {};
    // Asks for 8 bytes with request type 0xC0. The model supplies 3, so the transfer ends short
    // with 3 bytes and b[2] holds the last of them.
    const USB_DEVICE_REQUEST vendor{0xC0, 0x05, 0x1111, 0x2222, 8};
    USB_TRANSFER t = f->lpIssueVendorTransfer(g_client.handle, nullptr, nullptr, USB_IN_TRANSFER, &vendor, b, 0);
    DWORD bytes = 0, error = 0;
    f->lpGetTransferStatus(t, &bytes, &error);
    f->lpCloseTransfer(t);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(b[2], 3);
    // Request 0x77 makes the model return false, which reaches the client as a stall. It has no
    // data stage, hence the null buffer.
    const USB_DEVICE_REQUEST refused{0x40, 0x77, 0, 0, 0};
    t = f->lpIssueVendorTransfer(g_client.handle, nullptr, nullptr, 0, &refused, nullptr, 0);
    f->lpGetTransferStatus(t, &bytes, &error);
    f->lpCloseTransfer(t);
    EXPECT_EQ(error, USB_STALL_ERROR);
    EXPECT_TRUE(f->lpSuspendDevice(g_client.handle, 0));
    // The fault fails one resume and is then spent. The record counts only the resume that worked,
    // so it shows 1 after two calls.
    SetDeviceFault(d, DeviceFault::Resume);
    EXPECT_FALSE(f->lpResumeDevice(g_client.handle, 0));
    EXPECT_TRUE(f->lpResumeDevice(g_client.handle, 0));
    const DeviceRecord r = Record(d);
    EXPECT_EQ(r.suspends, 1u);
    EXPECT_EQ(r.resumes, 1u);
    // Both control requests are recorded, the stalled one too.
    ASSERT_EQ(r.controls.size(), 2u);
    EXPECT_EQ(r.controls[0].wValue, 0x1111);
    EXPECT_EQ(r.pendingTransfers, 0u);
    Unplug(d);
}

// A poll between two sleeps, as a client's code runs it on a host thread:
// between them it is busy outside every wait (here for 30 ms of real time).
struct Poll {
    // Set last, after the plain fields, so a test that has seen it true can read them.
    std::atomic<bool> done{false};
    uint64_t firstWoke = 0, secondSlept = 0, end = 0;
    size_t threadsInside = 0;
    void Run() {
        // Sleeps on the platform's clock, while the sleep_for below takes real time. Under virtual
        // time, only the test's Advance calls can end this one.
        Sleep(10);
        firstWoke = platform::clock::NowMicroseconds();
        threadsInside = platform::kobjects::RunningThreads();
        // The virtual clock should stand still here. If the test moved it during these 30 ms,
        // secondSlept would differ from firstWoke.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        secondSlept = platform::clock::NowMicroseconds();
        Sleep(10);
        end = platform::clock::NowMicroseconds();
        done = true;
    }
};

DWORD RunPoll(LPVOID param) {
    static_cast<Poll*>(param)->Run();
    return 0;
}

// The return value tells how the wait ended: WAIT_OBJECT_0 if the event was set, WAIT_TIMEOUT if
// the clock ran past the second.
DWORD WaitOneSecond(LPVOID param) { return WaitForSingleObject(static_cast<HANDLE>(param), 1000); }

// A test that settles before each step to the next deadline sees the host
// threads' code as that of the platform's own threads: from the moment its
// work is queued until it sits in a platform wait, so the clock never passes
// a poll by (a platform thread waits for a whole second meanwhile). The
// leftovers count of threads never includes them.
TEST_F(UsbHost, SettleWaitsForTheHostThreadsWhileTheyRunTheClientsCode) {
    ASSERT_TRUE(InstallDriver(u"EchoClient.dll"));
    for (const bool onCompletion : {false, true}) {
        SCOPED_TRACE(onCompletion ? "completion routine" : "attach");
        auto model = std::make_shared<EchoModel>();
        Poll poll;
        Device* d = nullptr;
        USB_TRANSFER t = nullptr;
        uint8_t buffer[4] = {};
        // In the second round this still refers to the first round's poll, which no longer exists,
        // and the plug below would run it.
        g_client.work = nullptr;
        if (onCompletion) {
            d = Plug(model);
            ASSERT_TRUE(WaitOffered(d));
            USB_PIPE in = OpenEndpoint(0x81);
            ASSERT_NE(in, nullptr);
            t = g_client.funcs->lpIssueBulkTransfer(in, RunPoll, &poll, USB_IN_TRANSFER, sizeof buffer, buffer, 0);
            ASSERT_NE(t, nullptr);
        }
        // In the completion round the device is attached before this switch, so only the poll
        // itself uses virtual time.
        platform::clock::UseVirtualTime();
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Taken before the waiter starts, so the later "threads + 1" stands for the waiter alone
        // and shows that host threads aren't counted.
        const size_t threads = platform::kobjects::RunningThreads();
        HANDLE waiter = CreateThread(nullptr, 0, WaitOneSecond, stop, 0, nullptr);
        // The waiter must already be waiting, with its deadline at 1,000,000, before the poll
        // starts; it is the wrong deadline that a premature step would jump to.
        ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
        if (onCompletion) {
            QueueIn(d, 0x81, {1, 2, 3, 4});
        } else {
            g_client.work = [&] { poll.Run(); };
            d = Plug(model);
        }
        const auto realEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Each turn settles, then moves to the nearest deadline: 0 to 10,000, then to 20,000. If
        // Settle returned during the poll's 30 ms of work, the nearest deadline would be the
        // waiter's and the clock would leap to 1,000,000. The real-time limit turns a stuck poll
        // into a failure.
        while (!poll.done && std::chrono::steady_clock::now() < realEnd) {
            ASSERT_TRUE(platform::clock::Settle());
            const uint64_t now = platform::clock::NowMicroseconds(), next = platform::clock::NextDeadline();
            // The poll may finish while Settle waits. Advancing then would reach the waiter's
            // deadline, so done is checked again.
            if (!poll.done && next != UINT64_MAX && next > now) platform::clock::Advance(next - now);
        }
        ASSERT_TRUE(poll.done);
        EXPECT_EQ(poll.firstWoke, 10'000u);
        EXPECT_EQ(poll.secondSlept, 10'000u);
        EXPECT_EQ(poll.end, 20'000u);
        EXPECT_EQ(poll.threadsInside, threads + 1);
        // A zero timeout just asks whether the waiter has ended; it must still be waiting, as its
        // second hasn't passed.
        EXPECT_EQ(WaitForSingleObject(waiter, 0), DWORD{WAIT_TIMEOUT});
        if (!onCompletion) {
            EXPECT_TRUE(WaitOffered(d));
        }
        EXPECT_TRUE(platform::clock::Settle());
        EXPECT_EQ(platform::kobjects::RunningThreads(), threads + 1);
        SetEvent(stop);
        EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), DWORD{WAIT_OBJECT_0});
        CloseHandle(waiter);
        CloseHandle(stop);
        // Closed before Unplug, because the transfer handle ends with the device.
        if (t != nullptr) g_client.funcs->lpCloseTransfer(t);
        Unplug(d);
        platform::clock::UseRealTime();
    }
}

// A synchronous transfer that waits for the device waits on the host driver,
// not on the platform: the host thread that issued it keeps Settle waiting
// only once the transfer has completed.
TEST_F(UsbHost, ASynchronousTransferAwaitingTheDeviceLeavesItsHostThreadSettled) {
    ASSERT_TRUE(InstallDriver(u"EchoClient.dll"));
    DWORD bytes = 0, error = 99;
    // Runs inside the attach, on the host thread. No data are queued, so the issue call blocks and
    // keeps the attach from returning until the test supplies some.
    g_client.work = [&] {
        USB_PIPE in = OpenEndpoint(0x81);
        uint8_t b[4] = {};
        USB_TRANSFER t = g_client.funcs->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER, sizeof b, b, 0);
        g_client.funcs->lpGetTransferStatus(t, &bytes, &error);
        g_client.funcs->lpCloseTransfer(t);
    };
    platform::clock::UseVirtualTime();
    Device* d = Plug(std::make_shared<EchoModel>());
    const auto realEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The transfer appears on another thread at no fixed moment, so it is polled for in real time,
    // up to a limit.
    while (PendingTransfers(d, 0x81) == 0 && std::chrono::steady_clock::now() < realEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(PendingTransfers(d, 0x81), 1u);
    EXPECT_TRUE(platform::clock::Settle(10000));
    // Settled, yet not offered: the attach routine is still blocked in its transfer.
    EXPECT_FALSE(Offered(d));
    QueueIn(d, 0x81, {5, 6});
    // The attach ends only after work has stored its results, so bytes and error may be read once
    // this returns.
    EXPECT_TRUE(WaitOffered(d));
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(error, USB_NO_ERROR);
    EXPECT_TRUE(platform::clock::Settle(10000));
    Unplug(d);
    platform::clock::UseRealTime();
}

}  // namespace
