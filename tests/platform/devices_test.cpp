// The device manager: activation from the registry, the active key, the
// file calls reaching a stream driver's entries, names, deactivation and the
// power broadcasts, against a small recording driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <streamdrv.h>

#include "platform/debug_output.h"
#include "platform/devices.h"
#include "platform/faults.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/tokens.h"

namespace {

// A recording stream driver with the prefix FAK.
struct FakeDriver {
    // The driver's entries are plain functions with no test object to reach, so what they see goes
    // into this one global. Log lines are made by Tag, apart from the fixed one of FailingInit.
    std::vector<std::string> log;
    std::u16string activeKey, key, name;
    // Switches a test sets to make FakInit or FakOpen fail with an error of the driver's own.
    bool failInit = false, refuseOpen = false;
    DWORD lastAccess = 0, lastShare = 0;
    int contexts = 0;
} g_fake;

// A missing key and a missing value both come back as an empty string: the first returns early,
// the second leaves the zeroed buffer as it was.
std::u16string ReadString(const std::u16string& path, const char16_t* value) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &key) != ERROR_SUCCESS) return u"";
    WCHAR buffer[260] = {};
    // One character is held back from the size offered, 518 of 520 bytes, so the text stays
    // terminated even if the stored value is not.
    DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
    RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return buffer;
}

// The number is written in decimal, so Tag("init", 0x101) is "init:257". Expected logs are built
// with Tag too and never spell this out.
std::string Tag(const char* what, DWORD_PTR who) { return std::string(what) + ":" + std::to_string(who); }

DWORD_PTR FakInit(LPCWSTR activeKey, LPCVOID) {
    g_fake.activeKey = activeKey;
    // Reading the key from inside Init shows that Key and Name are already in place when the
    // driver is called, not filled in afterwards.
    g_fake.key = ReadString(activeKey, u"Key");
    g_fake.name = ReadString(activeKey, u"Name");
    // The active key's path was recorded above even for a failing Init, so a test can check
    // afterwards that the key is gone. Returning 0 is what marks the failure.
    if (g_fake.failInit) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return 0;
    }
    // Contexts count up from 0x101 in the order of successful Inits, so the numbers in the log
    // also tell which driver was loaded first.
    DWORD_PTR context = 0x100 + DWORD_PTR(++g_fake.contexts);
    g_fake.log.push_back(Tag("init", context));
    return context;
}
BOOL FakDeinit(DWORD_PTR context) {
    g_fake.log.push_back(Tag("deinit", context));
    return TRUE;
}
DWORD_PTR FakOpen(DWORD_PTR context, DWORD access, DWORD share) {
    g_fake.lastAccess = access;
    g_fake.lastShare = share;
    if (g_fake.refuseOpen) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return 0;
    }
    g_fake.log.push_back(Tag("open", context));
    // An open is its device's context plus 0x1000: 0x101 opens as 0x1101. The log thus shows
    // whether an entry was handed the device or the open file.
    return context + 0x1000;
}
BOOL FakClose(DWORD_PTR open) {
    g_fake.log.push_back(Tag("close", open));
    return TRUE;
}
DWORD FakRead(DWORD_PTR, LPVOID buffer, DWORD bytes) {
    // A read of 13 bytes is the agreed way to make the driver fail; 0xFFFFFFFF is the driver's -1,
    // which ReadFile has to turn into FALSE.
    if (bytes == 13) {
        SetLastError(ERROR_READ_FAULT);
        return 0xFFFFFFFFu;
    }
    std::memset(buffer, 'r', bytes);
    // Reporting half of the bytes asked for shows that the caller's count comes from the driver
    // and not from the request.
    return bytes / 2;
}
// The first byte of the data is returned as the count, so a caller can tell that both the buffer
// and the driver's result came through unchanged.
DWORD FakWrite(DWORD_PTR, LPCVOID buffer, DWORD bytes) { return bytes > 0 ? static_cast<const BYTE*>(buffer)[0] : 0; }
// Both arguments can be read back from the result: 4 with FILE_END, which is 2, gives 42.
DWORD FakSeek(DWORD_PTR, LONG amount, DWORD method) { return DWORD(amount) * 10 + method; }
BOOL FakIoControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    // Calls refused here leave no log line; only a successful control is logged. The size check
    // also keeps the copy below inside the output buffer.
    if (returned == nullptr || outSize < inSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (inSize > 0) std::memcpy(out, in, inSize);
    g_fake.log.push_back(Tag("ioctl", open));
    *returned = inSize + DWORD(code & 0xF) + DWORD(open & 0);
    return TRUE;
}
void FakPowerUp(DWORD_PTR context) { g_fake.log.push_back(Tag("up", context)); }
void FakPowerDown(DWORD_PTR context) { g_fake.log.push_back(Tag("down", context)); }

class DevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        // This also sets the context counter back to zero, and the expected logs depend on the
        // first device of each test being 0x101.
        g_fake = FakeDriver{};
        using platform::modules::Proc;
        // The exports carry the prefix that Key writes as the Prefix value; the device manager
        // finds an entry by joining the two, as in FAK_Init.
        platform::modules::Register(u"Fake.dll", {{"FAK_Init", Proc(FakInit)}, {"FAK_Deinit", Proc(FakDeinit)},
                                                  {"FAK_Open", Proc(FakOpen)}, {"FAK_Close", Proc(FakClose)},
                                                  {"FAK_Read", Proc(FakRead)}, {"FAK_Write", Proc(FakWrite)},
                                                  {"FAK_Seek", Proc(FakSeek)}, {"FAK_IOControl", Proc(FakIoControl)},
                                                  {"FAK_PowerUp", Proc(FakPowerUp)},
                                                  {"FAK_PowerDown", Proc(FakPowerDown)}});
    }
    void TearDown() override { platform::Reset(); }

    // Writes one driver entry under the built-in key. A negative index or order, or a null class,
    // leaves that value out altogether, which is a different case from storing a zero. Nothing is
    // loaded until Activate or LoadBuiltInDrivers is called.
    void Key(const std::u16string& name, int index, int order = -1, const char16_t* dll = u"Fake.dll",
             const char16_t* iclass = nullptr) {
        HKEY key;
        std::u16string path = u"Drivers\\BuiltIn\\" + name;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        auto set = [&](const char16_t* value, const char16_t* s) {
            // The size is in bytes and includes the terminator: u"FAK" is stored as (3 + 1) * 2 =
            // 8 bytes.
            RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(s), DWORD((wcslen(s) + 1) * 2));
        };
        set(u"Dll", dll);
        set(u"Prefix", u"FAK");
        if (iclass != nullptr) set(u"IClass", iclass);
        if (index >= 0) {
            DWORD v = DWORD(index);
            RegSetValueExW(key, u"Index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        }
        if (order >= 0) {
            DWORD v = DWORD(order);
            RegSetValueExW(key, u"Order", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        }
        RegCloseKey(key);
    }
    HANDLE Activate(const std::u16string& name, LPVOID clientInfo = nullptr) {
        std::u16string path = u"Drivers\\BuiltIn\\" + name;
        return ActivateDeviceEx(path.c_str(), nullptr, 0, clientInfo);
    }
    HANDLE OpenFile(const char16_t* name) {
        return CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
};

}  // namespace

TEST_F(DevicesTest, ActivationMakesTheActiveKeyAndCallsInitWithIt) {
    Key(u"Fake", 1);
    // Only the address of this variable matters; it is the client pointer that has to come back
    // out of the lookup below.
    int token = 7;
    HANDLE device = Activate(u"Fake", &token);
    ASSERT_NE(device, nullptr);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(g_fake.activeKey.rfind(u"Drivers\\Active\\", 0), 0u);
    EXPECT_EQ(g_fake.key, u"Drivers\\BuiltIn\\Fake");
    EXPECT_EQ(g_fake.name, u"FAK1:");
    HKEY active;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_fake.activeKey.c_str(), 0, 0, &active), ERROR_SUCCESS);
    // ClientInfo is stored as a DWORD, which need not hold a pointer. It is a token, and Lookup
    // turns it back into the address given to Activate.
    DWORD info = 0, size = sizeof info, type = 0;
    ASSERT_EQ(RegQueryValueExW(active, u"ClientInfo", nullptr, &type, reinterpret_cast<BYTE*>(&info), &size),
              ERROR_SUCCESS);
    RegCloseKey(active);
    EXPECT_EQ(platform::tokens::Lookup(info, platform::devices::kClientInfoToken), &token);
    EXPECT_TRUE(DeactivateDevice(device));
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_fake.activeKey.c_str(), 0, 0, &active), ERROR_FILE_NOT_FOUND)
        << "the active key goes with the device";
    // The token ends with the device, so a number kept from earlier no longer leads to the
    // client's pointer.
    EXPECT_EQ(platform::tokens::Lookup(info, platform::devices::kClientInfoToken), nullptr);
    // Deactivation also gives back the load of the DLL that activation took.
    EXPECT_EQ(platform::modules::LoadCount(u"Fake.dll"), 0);
    EXPECT_FALSE(DeactivateDevice(device));
}

TEST_F(DevicesTest, FileCallsReachTheEntries) {
    Key(u"Fake", 3);
    ASSERT_NE(Activate(u"Fake"), nullptr);
    // The name is in small letters while the device is FAK3:, so matching ignores case.
    HANDLE file = OpenFile(u"fak3:");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_fake.lastAccess, GENERIC_READ);
    EXPECT_EQ(g_fake.lastShare, FILE_SHARE_READ);
    char buffer[16] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(file, buffer, 8, &n, nullptr));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(buffer[0], 'r');
    // The length of 13 is what makes FakRead fail, and its last error has to reach the caller.
    EXPECT_FALSE(ReadFile(file, buffer, 13, &n, nullptr)) << "-1 from the driver";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_READ_FAULT));
    // FakWrite returns this byte as its count, hence 9 although a single byte is written.
    buffer[0] = 9;
    EXPECT_TRUE(WriteFile(file, buffer, 1, &n, nullptr));
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(SetFilePointer(file, 4, nullptr, FILE_END), 42u);
    DWORD in = 0xABCD, out = 0, returned = 0;
    // The driver echoes the input and reports its size plus the low four bits of the code: 4 + 3 =
    // 7.
    EXPECT_TRUE(DeviceIoControl(file, 0x12345673, &in, sizeof in, &out, sizeof out, &returned, nullptr));
    EXPECT_EQ(out, 0xABCDu);
    EXPECT_EQ(returned, 4u + 3u);
    EXPECT_FALSE(DeviceIoControl(file, 1, &in, sizeof in, &out, sizeof out, nullptr, nullptr))
        << "a missing count reaches the driver as it is";
    EXPECT_EQ(platform::devices::OpenFiles(), 1u);
    EXPECT_TRUE(CloseHandle(file));
    // Close gets the value Open returned, 0x101 + 0x1000, not the device's context. The 3 in the
    // name plays no part in it.
    EXPECT_EQ(g_fake.log.back(), Tag("close", 0x1101));
    EXPECT_EQ(platform::devices::OpenFiles(), 0u);
}

TEST_F(DevicesTest, NamesThatAreNotActiveDevicesAreNotFound) {
    Key(u"Fake", 1);
    ASSERT_NE(Activate(u"Fake"), nullptr);
    // The last error is cleared first, so the value checked afterwards was set by the call under
    // test.
    SetLastError(0);
    // This has the shape of a device name but no such device is active, so it ends with the device
    // manager. The names in the loop lack that shape, with a prefix of four letters or no colon,
    // and get a different error.
    EXPECT_EQ(OpenFile(u"FAK2:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // Other names go to the storage manager, which has no volume and no root folder here.
    for (const char16_t* name : {u"FAKE1:", u"\\Flash Disk\\a.txt", u"FAK1", u""}) {
        SetLastError(0);
        EXPECT_EQ(OpenFile(name), INVALID_HANDLE_VALUE) << platform::ToUtf8(name);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND)) << platform::ToUtf8(name);
    }
    g_fake.refuseOpen = true;
    EXPECT_EQ(OpenFile(u"FAK1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << "the driver's own reason";
    char buffer[4];
    DWORD n;
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(DevicesTest, IndexIsTheLowestFreeOneUnlessGivenAndNamesAreUnique) {
    // With -1 no Index is written and the device manager picks one: A gets 1 and B, finding that
    // taken, gets 2. C asks for 2 outright and is refused instead of being moved to 3.
    Key(u"A", -1);
    Key(u"B", -1);
    Key(u"C", 2);
    ASSERT_NE(Activate(u"A"), nullptr);
    EXPECT_EQ(g_fake.name, u"FAK1:");
    ASSERT_NE(Activate(u"B"), nullptr);
    EXPECT_EQ(g_fake.name, u"FAK2:");
    EXPECT_EQ(Activate(u"C"), nullptr) << "FAK2: is taken";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // The refused C is not counted.
    EXPECT_EQ(platform::devices::ActiveDevices(), 2u);
}

TEST_F(DevicesTest, FailedActivationsLeaveNothing) {
    Key(u"Fake", 1);
    Key(u"Missing", 2, -1, u"Nothere.dll");
    g_fake.failInit = true;
    EXPECT_EQ(Activate(u"Fake"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DEV_NOT_EXIST));
    HKEY active;
    // The active key was made before Init ran, so the failure has to remove it again.
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_fake.activeKey.c_str(), 0, 0, &active), ERROR_SUCCESS);
    EXPECT_EQ(platform::modules::LoadCount(u"Fake.dll"), 0);
    EXPECT_EQ(Activate(u"Missing"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    // The DLL can still be loaded but its Init cannot be found, which gives an error different
    // from that of a missing DLL.
    platform::modules::SetExportAbsent(u"Fake.dll", "FAK_Init", true);
    // Init would succeed now, so the error that follows can come only from the missing entry.
    g_fake.failInit = false;
    EXPECT_EQ(Activate(u"Fake"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(Activate(u"NoSuchKey"), nullptr);
    EXPECT_EQ(platform::devices::ActiveDevices(), 0u);
}

TEST_F(DevicesTest, DeactivationClosesOpenFilesThenDeinits) {
    Key(u"Fake", 1);
    HANDLE device = Activate(u"Fake");
    HANDLE file = OpenFile(u"FAK1:");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The file is still open here, and the driver must see its Close before its Deinit.
    ASSERT_TRUE(DeactivateDevice(device));
    EXPECT_EQ(g_fake.log, (std::vector<std::string>{Tag("init", 0x101), Tag("open", 0x101), Tag("close", 0x1101),
                                                    Tag("deinit", 0x101)}));
    char buffer[4];
    DWORD n;
    // The handle outlives the device: reads are refused, but the caller still owns it and closes
    // it successfully. That late close must not reach the driver, so the log stays at four lines.
    EXPECT_FALSE(ReadFile(file, buffer, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(g_fake.log.size(), 4u) << "closed once";
}

TEST_F(DevicesTest, BootLoadsInOrderAndSuspendResumeReachEveryDriver) {
    // The entries are written in the reverse of their Order values, so the result does not simply
    // repeat the order of creation.
    Key(u"Second", 2, 20);
    Key(u"First", 1, 10);
    auto results = platform::devices::LoadBuiltInDrivers();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].key, u"First");
    EXPECT_EQ(results[0].name, u"FAK1:");
    EXPECT_TRUE(results[1].activated);
    // Drops the two init lines, leaving only the power calls to compare.
    g_fake.log.clear();
    platform::devices::Suspend();
    platform::devices::Resume();
    // First was loaded first and is 0x101, Second is 0x102. Suspend goes through the drivers in
    // reverse of loading and Resume in the order of loading, so a driver is up whenever a later
    // one is.
    EXPECT_EQ(g_fake.log, (std::vector<std::string>{Tag("down", 0x102), Tag("down", 0x101), Tag("up", 0x101),
                                                    Tag("up", 0x102)}));
}

DWORD_PTR FailingInit(LPCWSTR, LPCVOID) {
    // Unlike FakInit with failInit set, this leaves a log line, so a test can show that Init was
    // called and no Deinit followed.
    g_fake.log.push_back("init:failing");
    SetLastError(ERROR_DEV_NOT_EXIST);
    return 0;
}

TEST_F(DevicesTest, BootDrivesEveryEntryInOrderFromTheKeys) {
    // Disk is written first but has the higher Order, so Plain comes up before it and gets context
    // 0x101.
    Key(u"Disk", 2, 20, u"Fake.dll", platform::devices::kBlockDeviceClass);
    Key(u"Plain", 1, 10);
    auto results = platform::devices::LoadBuiltInDrivers();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].key, u"Plain");
    EXPECT_EQ(results[1].iclass, platform::devices::kBlockDeviceClass);
    auto active = platform::devices::ListActiveDevices();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[1].name, u"FAK2:");
    EXPECT_EQ(active[1].key, u"Drivers\\BuiltIn\\Disk");
    EXPECT_EQ(active[1].iclass, platform::devices::kBlockDeviceClass) << "kept on the active driver";
    EXPECT_TRUE(active[0].iclass.empty());

    // This open, control and close are the second such group for 0x102 in the log below. The
    // refused load request has no line there, since FakIoControl logs only what it accepts.
    HANDLE file = OpenFile(u"FAK2:");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD in = 1, out = 0, returned = 0;
    EXPECT_TRUE(DeviceIoControl(file, 4, &in, sizeof in, &out, sizeof out, &returned, nullptr));
    EXPECT_TRUE(CloseHandle(file));
    // The devices go down in the order listed, so the deinit of 0x101 comes before that of 0x102.
    for (auto& a : active) EXPECT_TRUE(DeactivateDevice(a.device));
    // The block device is handed to the storage manager first: it opens the
    // disk, asks its information and name, and its load request is refused.
    EXPECT_EQ(g_fake.log, (std::vector<std::string>{Tag("init", 0x101), Tag("init", 0x102), Tag("open", 0x102),
                                                    Tag("ioctl", 0x1102), Tag("ioctl", 0x1102), Tag("close", 0x1102),
                                                    Tag("open", 0x102), Tag("ioctl", 0x1102), Tag("close", 0x1102),
                                                    Tag("deinit", 0x101), Tag("deinit", 0x102)}));
    EXPECT_TRUE(platform::devices::ListActiveDevices().empty());
}

TEST_F(DevicesTest, BootLogsEachDriverThatDoesNotComeUpAndGoesOn) {
    using platform::modules::Proc;
    // This DLL loads but has no Init, so its failure comes one step later than that of a DLL that
    // is not there.
    platform::modules::Register(u"Noentry.dll", {{"FAK_Deinit", Proc(FakDeinit)}});
    platform::modules::Register(u"Failing.dll", {{"FAK_Init", Proc(FailingInit)}, {"FAK_Deinit", Proc(FakDeinit)}});
    // All four entries ask for index 1. The last can become FAK1: only if each failure before it
    // has given the name back.
    Key(u"A_Missing", 1, 1, u"Nothere.dll");
    Key(u"B_NoEntry", 1, 2, u"Noentry.dll");
    Key(u"C_Failing", 1, 3, u"Failing.dll");
    Key(u"D_Good", 1, 4);
    auto results = platform::devices::LoadBuiltInDrivers();
    ASSERT_EQ(results.size(), 4u);
    // The rows stand in the order of the first three results, so one index serves for both.
    const struct {
        DWORD error;
        const char* reason;
    } expected[] = {{ERROR_MOD_NOT_FOUND, "DLL Nothere.dll not found"},
                    {ERROR_PROC_NOT_FOUND, "entry FAK_Init not found in Noentry.dll"},
                    {ERROR_DEV_NOT_EXIST, "Init failed"}};
    auto lines = platform::debug_output::Lines();
    ASSERT_EQ(lines.size(), 3u) << "one line per failed driver";
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(results[i].activated) << i;
        EXPECT_EQ(results[i].error, expected[i].error) << i;
        EXPECT_NE(results[i].log.find(platform::ToUtf8(results[i].key)), std::string::npos) << results[i].log;
        EXPECT_NE(results[i].log.find(expected[i].reason), std::string::npos) << results[i].log;
        // The driver's result and the debug output carry the same text; only the debug line ends
        // with a newline.
        EXPECT_EQ(platform::ToUtf8(lines[i]), results[i].log + "\n");
    }
    EXPECT_TRUE(results[3].activated) << "the boot went on";
    EXPECT_EQ(results[3].name, u"FAK1:");
    EXPECT_TRUE(results[3].log.empty());
    EXPECT_EQ(platform::devices::ActiveDevices(), 1u);
    // The good driver is 0x101 although an Init ran before it, because FailingInit does not
    // advance the context counter.
    EXPECT_EQ(g_fake.log, (std::vector<std::string>{"init:failing", Tag("init", 0x101)}))
        << "no Deinit for a failed Init";
}

// Each open of a device keeps a journal of its calls; the fault switches
// refuse an open, one control code and reads before the driver sees them.
TEST_F(DevicesTest, JournalRecordsEveryCallOfAnOpenAndFaultsRefuseThem) {
    using platform::devices::Call;
    namespace faults = platform::faults;
    Key(u"Fake", 2);
    ASSERT_NE(Activate(u"Fake"), nullptr);
    // The fault is spent on one open: the next one gets through with no Disarm between them.
    faults::Arm(faults::Point::DeviceOpen);
    EXPECT_EQ(OpenFile(u"FAK2:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
    // The single line is the init from activation.
    EXPECT_TRUE(g_fake.log.size() == 1) << "the driver's Open is not reached";
    HANDLE file = OpenFile(u"FAK2:");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[16] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(file, buffer, 8, &n, nullptr));
    faults::Arm(faults::Point::DeviceRead);
    EXPECT_FALSE(ReadFile(file, buffer, 8, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
    const BYTE in[3] = {1, 2, 3};
    BYTE out[4] = {};
    DWORD returned = 0;
    // This fault is tied to one control code. The other code passes while it is armed, and the
    // first works again after Disarm.
    faults::ArmAddress(faults::Point::DeviceControl, 0x2220A8);
    EXPECT_FALSE(DeviceIoControl(file, 0x2220A8, const_cast<BYTE*>(in), 3, out, 4, &returned, nullptr));
    EXPECT_TRUE(DeviceIoControl(file, 0x2220A4, const_cast<BYTE*>(in), 3, out, 4, &returned, nullptr));
    faults::Disarm(faults::Point::DeviceControl);
    EXPECT_TRUE(DeviceIoControl(file, 0x2220A8, const_cast<BYTE*>(in), 3, out, 4, &returned, nullptr));
    EXPECT_TRUE(CloseHandle(file));

    // Journals are looked up without regard to case, like the device names themselves.
    const auto journals = platform::devices::Journals(u"fak2:");
    // The refused open has a journal of its own, holding nothing but the failed Open.
    ASSERT_EQ(journals.size(), 2u);
    ASSERT_EQ(journals[0].calls.size(), 1u);
    EXPECT_EQ(journals[0].calls[0].call, Call::Open);
    EXPECT_FALSE(journals[0].calls[0].result);
    EXPECT_EQ(journals[0].calls[0].error, DWORD(ERROR_GEN_FAILURE));
    const auto& c = journals[1].calls;
    // In order: the open, a good read, the refused read, the refused control, two controls that
    // pass, and the close.
    ASSERT_EQ(c.size(), 7u);
    EXPECT_TRUE(journals[1].closed);
    EXPECT_EQ(c[0].call, Call::Open);
    EXPECT_TRUE(c[0].result);
    EXPECT_EQ(c[1].call, Call::Read);
    // For a read, inSize is the number of bytes asked for and returned is what the driver
    // reported, half of it.
    EXPECT_EQ(c[1].inSize, 8u);
    EXPECT_EQ(c[1].returned, 4u);
    EXPECT_FALSE(c[2].result);
    EXPECT_EQ(c[2].error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(c[3].code, 0x2220A8u);
    EXPECT_FALSE(c[3].result);
    // The input bytes are kept although the fault stopped the call before the driver saw them.
    EXPECT_EQ(c[3].in, std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(c[4].code, 0x2220A4u);
    EXPECT_TRUE(c[4].result);
    // Three bytes of input plus the low digit of the code, 4.
    EXPECT_EQ(c[4].returned, 3u + 4u);
    EXPECT_EQ(c[4].outSize, 4u);
    EXPECT_TRUE(c[5].result);
    EXPECT_EQ(c[6].call, Call::Close);
    platform::devices::ClearJournals();
    EXPECT_TRUE(platform::devices::Journals(u"FAK2:").empty());
}
