// The Canlink test fixture, the peer controller and the self-moving clock.
#include "can_fixture.h"

#include <cstring>

#include "canlink.h"
#include "platform/board_models.h"
#include "platform/clock.h"
#include "platform/platform.h"

using platform::hw::CanWireFrame;

CanPeer::CanPeer(uint8_t btr0, uint8_t btr1) : CanPeer(platform::hw::BoardCanBus(), btr0, btr1) {}

// The bus is given the address of the peer's own model, so the destructor takes it off again
// before the model goes away.
CanPeer::CanPeer(platform::hw::CanBus& bus, uint8_t btr0, uint8_t btr1) : bus_(bus) {
    bus_.Join(&model);
    SetTiming(btr0, btr1);
}

CanPeer::~CanPeer() { bus_.Leave(&model); }

// Register 0 is set to 0x01 before the timing and filter bytes and to 0x08 after them. Registers
// 16 and up take the filter here, but carry the frame in Send and Receive.
void CanPeer::SetTiming(uint8_t btr0, uint8_t btr1) {
    W(0, 0x01);
    W(6, btr0);
    W(7, btr1);
    for (int i = 0; i < 4; i++) W(16 + i, 0);
    for (int i = 0; i < 4; i++) W(20 + i, 0xFF);  // hears everything
    W(0, 0x08);
}

void CanPeer::Send(const CanWireFrame& f) {
    // Bit 7 marks an extended frame, bit 6 a remote one, and the low four bits hold the length: an
    // extended data frame of 8 bytes gives 0x88.
    uint8_t info = uint8_t((f.extended ? 0x80 : 0) | (f.remote ? 0x40 : 0) | (f.length & 0x0F));
    W(16, info);
    int data;
    if (f.extended) {
        // The 29 bits are moved to the top of 32 and written high byte first: 0x12345678 becomes
        // 0x91A2B3C0, sent as 91 A2 B3 C0.
        uint32_t v = f.id << 3;
        for (int i = 0; i < 4; i++) W(17 + i, uint8_t(v >> (24 - 8 * i)));
        data = 21;
    } else {
        // The 11 bits fill one byte and the top three bits of the next: 0x123 gives 0x24 and 0x60.
        W(17, uint8_t(f.id >> 3));
        W(18, uint8_t(f.id << 5));
        data = 19;
    }
    // The length may say up to 15, but there are only 8 data bytes.
    for (int i = 0; i < 8 && i < f.length; i++) W(data + i, f.data[i]);
    // The command comes last, once the whole frame is in place.
    W(1, 0x01);
}

bool CanPeer::Receive(CanWireFrame* f) {
    // With no frame waiting, *f is left as it was.
    if ((R(2) & 0x01) == 0) return false;
    uint8_t info = R(16);
    *f = CanWireFrame{};
    f->extended = (info & 0x80) != 0;
    f->remote = (info & 0x40) != 0;
    f->length = info & 0x0F;
    int data;
    if (f->extended) {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = (v << 8) | R(17 + i);
        f->id = v >> 3;
        data = 21;
    } else {
        // Undoes the split made in Send: 0x24 << 3 is 0x120, 0x60 >> 5 is 3, together 0x123.
        f->id = uint32_t(R(17)) << 3 | R(18) >> 5;
        data = 19;
    }
    // A remote frame keeps its length but has no data, so its bytes stay zero.
    for (int i = 0; i < 8 && i < f->length && !f->remote; i++) f->data[i] = R(data + i);
    // Comes after the last read of the frame; Drain counts on the next call finding the following
    // one.
    W(1, 0x04);
    return true;
}

std::vector<CanWireFrame> CanPeer::Drain() {
    std::vector<CanWireFrame> out;
    CanWireFrame f;
    while (Receive(&f)) out.push_back(f);
    return out;
}

namespace {

// The length is the full data size while at most 8 bytes are copied, so 12 bytes give a frame of
// length 12 with the first 8 in it.
CanWireFrame Wire(bool extended, uint32_t id, const std::vector<uint8_t>& data, bool remote) {
    CanWireFrame f;
    f.extended = extended;
    f.remote = remote;
    f.id = id;
    f.length = uint8_t(data.size());
    for (size_t i = 0; i < data.size() && i < 8; i++) f.data[i] = data[i];
    return f;
}

}  // namespace

CanWireFrame Std(uint32_t id, std::vector<uint8_t> data, bool remote) { return Wire(false, id, data, remote); }
CanWireFrame Ext(uint32_t id, std::vector<uint8_t> data, bool remote) { return Wire(true, id, data, remote); }

CanFrame Frame(DWORD format, DWORD id, std::vector<uint8_t> data, bool remote) {
    CanFrame f{};
    f.format = format;
    f.identifier = id;
    f.remote = remote ? 1 : 0;
    f.length = WORD(data.size());
    for (size_t i = 0; i < data.size() && i < 8; i++) f.data[i] = data[i];
    return f;
}

// Measures real time, so it works while the platform clock is virtual. The condition is tested
// before the deadline, so it runs at least once even with a timeout of 0.
bool Eventually(const std::function<bool()>& condition, int realTimeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void CanTest::SetUp() {
    platform::Reset();
    WriteSettings({});
}

void CanTest::TearDown() {
    platform::clock::UseRealTime();  // a test that stopped early may leave a virtual wait
    // The file is closed before its device is deactivated; both calls do nothing if the test has
    // done it already.
    CloseDevice();
    Deactivate();
    platform::Reset();
}

// Creating a key that exists just opens it, so a test can call this again before Activate to add
// or replace values. The given settings come last and win over the basic ones.
void CanTest::WriteSettings(const std::vector<std::pair<const char16_t*, DWORD>>& settings) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Canlink", 0, nullptr, 0, 0, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    auto setString = [&](const char16_t* name, const char16_t* value) {
        // The size counts the terminator: "CAN" is 4 units, 8 bytes.
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                       DWORD((wcslen(value) + 1) * sizeof(WCHAR)));
    };
    setString(u"Dll", u"Canlink.dll");
    setString(u"Prefix", u"CAN");
    DWORD index = 1;
    RegSetValueExW(key, u"Index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&index), sizeof index);
    for (auto& [name, value] : settings)
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

bool CanTest::Activate() {
    device_ = ActivateDeviceEx(u"Drivers\\BuiltIn\\Canlink", nullptr, 0, nullptr);
    return device_ != nullptr;
}

bool CanTest::Open() {
    // Activates only if the test has not done so. Prefix "CAN" and index 1 make up the name opened
    // below.
    if (device_ == nullptr && !Activate()) return false;
    file_ = CreateFileW(u"CAN1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return file_ != INVALID_HANDLE_VALUE;
}

void CanTest::CloseDevice() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
}

void CanTest::Deactivate() {
    if (device_ != nullptr) DeactivateDevice(device_);
    device_ = nullptr;
}

BOOL CanTest::Io(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    DWORD dummy = 0;
    // Without an overlapped structure DeviceIoControl needs somewhere to put the byte count, hence
    // the dummy.
    return DeviceIoControl(file_, code, in, inSize, out, outSize, returned ? returned : &dummy, nullptr);
}

DWORD CanTest::Transmit(CanFrame f, CanFrame* answer) {
    // The marker value shows up in a test if the driver never writes its result.
    DWORD result = 0xDEADBEEF, returned = 0;
    EXPECT_TRUE(Io(IOCTL_CAN_TRANSMIT, &f, sizeof f, &result, sizeof result, &returned));
    EXPECT_EQ(returned, 4u);
    // `f` is this call's own copy and served as the input buffer, so the answer shows whatever the
    // driver wrote back into it.
    if (answer != nullptr) *answer = f;
    return result;
}

// An empty queue is a call that succeeds with 0 bytes and gives false; a call that fails is a test
// failure.
bool CanTest::Receive(CanFrame* f) {
    DWORD returned = 0;
    EXPECT_TRUE(Io(IOCTL_CAN_RECEIVE, nullptr, 0, f, sizeof *f, &returned));
    return returned == sizeof(CanFrame);
}

bool CanTest::ReceiveWithin(CanFrame* f, int realTimeoutMs) {
    return Eventually([&] { return Receive(f); }, realTimeoutMs);
}

void CanTest::SetTimeouts(DWORD rx, DWORD tx) {
    DWORD in[2] = {rx, tx};
    ASSERT_TRUE(Io(IOCTL_CAN_SET_TIMEOUTS, in, sizeof in, nullptr, 0));
}

void CanTest::SetBitRate(DWORD kbits) {
    DWORD out[2] = {};
    ASSERT_TRUE(Io(IOCTL_CAN_SET_BITRATE, &kbits, sizeof kbits, out, sizeof out));
}

void CanTest::AcceptAll() {
    DWORD in[3] = {0, 0, 0xFFFFFFFFu};
    ASSERT_TRUE(Io(IOCTL_CAN_SET_ACCEPTANCE, in, sizeof in, nullptr, 0));
}

// Takes the status frame off the queue, so that the next Receive starts with what follows it.
void CanTest::TakeStatusFrame() {
    CanFrame f{};
    ASSERT_TRUE(ReceiveWithin(&f));
    ASSERT_EQ(f.format, CAN_FORMAT_STATUS);
}

platform::hw::CanControllerModel& CanTest::Controller() { return platform::hw::Can(); }

// Calls CAN_Init without the device manager, so it writes the active key itself, with "Key" naming
// the driver's settings. The context is not kept in device_, so TearDown does not end it and the
// caller has to.
CanDeviceContext* CanTest::InitDirect() {
    HKEY active;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\T1", 0, nullptr, 0, 0, nullptr, &active, nullptr),
              ERROR_SUCCESS);
    const char16_t key[] = u"Drivers\\BuiltIn\\Canlink";
    RegSetValueExW(active, u"Key", 0, REG_SZ, reinterpret_cast<const BYTE*>(key), sizeof key);
    RegCloseKey(active);
    return reinterpret_cast<CanDeviceContext*>(CAN_Init(u"Drivers\\Active\\T1", nullptr));
}
