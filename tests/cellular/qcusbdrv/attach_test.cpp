// Install, attach, the interface walk, port activation and binding.
#include <cstring>

#include <streamdrv.h>

#include "qc_driver.h"
#include "qc_fixture.h"

namespace qc_test {
namespace {

// A missing key or value reads as an empty string. The size offered leaves out the last of the 128
// characters, which stays zero and ends the string even if the stored data has no terminator.
std::u16string ReadString(const char16_t* path, const char16_t* value) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key) != ERROR_SUCCESS) return u"";
    WCHAR buffer[128] = {};
    DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
    RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return buffer;
}

constexpr char16_t kClientKey[] = u"Drivers\\USB\\ClientDrivers\\Brannick\\QCModules";

// The driver is registered by vendor alone: the other eight criteria hold 0xFFFFFFFF, which
// matches anything. The count of 40 is the size of the structure's ten DWORDs.
TEST_F(QcUsb, InstallRegistersTheVendorAndUninstallTakesItBack) {
    const auto clients = platform::usb::Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].dll, u"QcUsbDrv.dll");
    EXPECT_EQ(clients[0].id, u"QCModules");
    const USB_DRIVER_SETTINGS& s = clients[0].settings;
    EXPECT_EQ(s.dwCount, 40u);
    EXPECT_EQ(s.dwVendorId, 0x0681u);
    for (DWORD any : {s.dwProductId, s.dwReleaseNumber, s.dwDeviceClass, s.dwDeviceSubClass, s.dwDeviceProtocol,
                      s.dwInterfaceClass, s.dwInterfaceSubClass, s.dwInterfaceProtocol})
        EXPECT_EQ(any, 0xFFFFFFFFu);
    EXPECT_EQ(ReadString(kClientKey, u"Dll"), u"QcUsbDrv.dll");

    EXPECT_TRUE(platform::usb::UnInstallDriver(u"QcUsbDrv.dll"));
    EXPECT_TRUE(platform::usb::Clients().empty());
    EXPECT_FALSE(platform::usb::ClientIdRegistered(u"QCModules"));
    EXPECT_FALSE(platform::usb::UnInstallDriver(u"QcUsbDrv.dll"));
    // Installed again, so that the test leaves the registration as it found it.
    ASSERT_TRUE(platform::usb::InstallDriver(u"QcUsbDrv.dll"));
}

// Since the registration names just the vendor, the driver is offered 0x0041 too and has to turn
// it down itself. A refused device must leave no port, and in both cases the DLL is unloaded again
// once the device is gone.
TEST_F(QcUsb, TakesItsThreeProductsOnly) {
    const struct {
        USHORT product;
        bool taken;
    } cases[] = {{0x003E, true}, {0x0040, true}, {0x004A, true}, {0x0041, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        ModemLayout layout = ModemLayout::Standard();
        layout.product = c.product;
        EXPECT_EQ(PlugModem(layout), c.taken);
        EXPECT_EQ(PortNames().size(), c.taken ? 4u : 0u);
        UnplugModem(device);
        EXPECT_EQ(platform::devices::ActiveDevices(), 0u);
        EXPECT_EQ(platform::modules::LoadCount(u"QcUsbDrv.dll"), 0);
    }
}

// The port numbers do not follow the interface numbers: VDU2 belongs to interface 2, because
// interface 1 carries QCN. The index of the line request that opening a port sends shows which
// interface it is really bound to.
TEST_F(QcUsb, WalksTheInterfacesIntoVduQcnAndQcc) {
    ASSERT_TRUE(PlugModem());
    EXPECT_EQ(PortNames(), (std::vector<std::u16string>{u"VDU1:", u"VDU2:", u"QCN1:", u"QCC1:"}));
    // Each data port talks to its own interface.
    for (const auto& [name, index] : {std::pair{u"VDU1:", 0}, std::pair{u"VDU2:", 2}}) {
        HANDLE h = OpenPort(name);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Requests from the earlier port stay in the list, so the one just sent is the last. Value
        // 3 is DTR in bit 0 and RTS in bit 1.
        const auto lines = model->LineRequests();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().request, 0x22);
        EXPECT_EQ(lines.back().index, index);
        EXPECT_EQ(lines.back().value, 0x3);  // RTS and DTR from the default DCB
        ClosePort(h);
    }
    EXPECT_NE(OpenPort(u"QCN1:"), INVALID_HANDLE_VALUE);
    EXPECT_NE(OpenPort(u"QCC1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileW(u"VCU1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

// QCC depends on an endpoint of QCN's interface. Without it the port is still listed but refuses
// to open, while QCN opens as usual.
TEST_F(QcUsb, QccWithoutTheQcnInterruptEndpointLoadsUnboundAndCannotOpen) {
    ModemLayout layout = ModemLayout::Standard();
    layout.interfaces[1].endpoints.pop_back();  // no interrupt IN on the interface at index 1
    ASSERT_TRUE(PlugModem(layout));
    EXPECT_EQ(PortNames(), (std::vector<std::u16string>{u"VDU1:", u"VDU2:", u"QCN1:", u"QCC1:"}));
    // Cleared first, so that an error left over from an earlier call cannot pass for the one
    // expected.
    SetLastError(0);
    EXPECT_EQ(OpenPort(u"QCC1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_ADDRESS});
    EXPECT_NE(OpenPort(u"QCN1:"), INVALID_HANDLE_VALUE);
}

// Checked from both sides: the model's own state, and the recorded SET_FEATURE request for remote
// wakeup (type 0x00, request 0x03, value 1). The record would also show a request sent to a device
// that does not offer the feature.
TEST_F(QcUsb, RemoteWakeupIsSetOnlyWhenTheConfigurationOffersIt) {
    for (bool wake : {true, false}) {
        SCOPED_TRACE(wake);
        ModemLayout layout = ModemLayout::Standard();
        layout.remoteWakeup = wake;
        ASSERT_TRUE(PlugModem(layout));
        EXPECT_EQ(model->RemoteWakeupSet(), wake);
        bool sent = false;
        for (const auto& r : platform::usb::Record(device).controls)
            sent = sent || (r.bmRequestType == 0x00 && r.bRequest == 0x03 && r.wValue == 1);
        EXPECT_EQ(sent, wake);
        UnplugModem(device);
    }
}

// The capabilities byte comes only from a whole abstract control
// descriptor; the walk stops at one shorter than 2 octets or running past
// the extra bytes.
TEST(QcDescriptors, CapabilitiesWalkIsBounded) {
    // A descriptor is its length, 0x24, a subtype and its data, and subtype 0x02 holds the
    // capabilities in its fourth octet. In "after the header" the first length, 5, leads to the
    // next descriptor and so to 0x06. In "past the end" a length of 9 is claimed with 4 octets
    // left, so the walk gives up with 0.
    const struct {
        const char* name;
        std::vector<BYTE> extra;
        BYTE caps;
    } cases[] = {
        {"none", {}, 0},
        {"after the header", {5, 0x24, 0x00, 0x10, 0x01, 4, 0x24, 0x02, 0x06}, 0x06},
        {"first of two", {4, 0x24, 0x02, 0x02, 4, 0x24, 0x02, 0x06}, 0x02},
        {"longer than 4", {6, 0x24, 0x02, 0x07, 0, 0}, 0x07},
        {"three octets", {3, 0x24, 0x02}, 0},
        {"zero length first", {0, 0x24, 0x02, 0x06}, 0},
        {"one octet first", {1, 0x24, 4, 0x24, 0x02, 0x06}, 0},
        {"past the end", {5, 0x24, 0x00, 0x10, 0x01, 9, 0x24, 0x02, 0x06}, 0},
        {"other type", {4, 0x25, 0x02, 0x06}, 0},
        {"a lone octet", {4}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes sit at the end of their own block, so a read past them is caught.
        std::vector<BYTE> bytes(c.extra);
        USB_INTERFACE itf{};
        // An interface without extra bytes is given a null pointer and a size of 0, which must
        // read as no capabilities.
        itf.lpbExtended = bytes.empty() ? nullptr : bytes.data();
        itf.dwExtendedSize = static_cast<DWORD>(bytes.size());
        EXPECT_EQ(AcmCapabilities(itf), c.caps);
    }
}

// A malformed descriptor on the last interface ends the walk there: that
// interface keeps no endpoints and gets no port, the others work.
TEST_F(QcUsb, MalformedClassDescriptorsEndTheWalkCleanly) {
    using Bad = ModemLayout::BadDescriptor;
    const std::vector<std::u16string> all = {u"VDU1:", u"VDU2:", u"QCN1:", u"QCC1:"};
    const std::vector<std::u16string> without2 = {u"VDU1:", u"QCN1:", u"QCC1:"};
    // A three-octet descriptor can still be stepped over, so VDU2 gets its port but has no known
    // capabilities. The other three faults leave no way to find the next descriptor, and the walk
    // ends before VDU2's endpoints are read.
    const struct {
        const char* name;
        Bad bad;
        std::vector<std::u16string> names;
        bool vdu2Break;  // VDU2's capabilities byte 0x06 was found
    } cases[] = {{"well formed", Bad::None, all, true},
                 {"three octets", Bad::ShortAcm, all, false},
                 {"zero length", Bad::ZeroLength, without2, false},
                 {"one octet", Bad::OneLength, without2, false},
                 {"past the end", Bad::PastEnd, without2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModemLayout layout = ModemLayout::Standard();
        layout.bad = c.bad;
        ASSERT_TRUE(PlugModem(layout));
        EXPECT_EQ(PortNames(), c.names);
        HANDLE h = OpenPort(u"VDU1:");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD ret = 0;
        // VDU1 accepts this request in each case, which shows that the damage stays with the last
        // interface. On VDU2 the outcome depends on whether the capabilities byte was found.
        EXPECT_TRUE(DeviceIoControl(h, 0x1B0004, nullptr, 0, nullptr, 0, &ret, nullptr));
        ClosePort(h);
        // With three names there is no VDU2 to open.
        if (c.names.size() == 4) {
            h = OpenPort(u"VDU2:");
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            SetLastError(0);
            EXPECT_EQ(DeviceIoControl(h, 0x1B0004, nullptr, 0, nullptr, 0, &ret, nullptr) != FALSE, c.vdu2Break);
            if (!c.vdu2Break) {
                EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_SUPPORTED});
            }
            ClosePort(h);
        }
        UnplugModem(device);
    }
}

// "ClientInfo" holds the device manager's token: a forged value, a token of
// another driver's client information, or one revoked with its device find
// nothing.
int g_other;
// A result other than zero counts as a successful Init, so the device manager keeps this driver
// active and its client information alive.
DWORD_PTR OtherInit(LPCWSTR, LPCVOID) { return 0x77; }
BOOL OtherDeinit(DWORD_PTR) { return TRUE; }

// Init is called directly with a registry path, as the device manager would do it, and returns 0
// when it refuses the token found there. The cases go from no token through invented ones to real
// tokens that belong to another driver or to a device that has gone.
TEST_F(QcUsb, InitTakesOnlyATokenOfItsOwnLiveDevice) {
    HMODULE module = LoadLibraryW(u"QcUsbDrv.dll");
    ASSERT_NE(module, nullptr);
    auto init = reinterpret_cast<PFN_DEVICE_INIT>(GetProcAddressW(module, u"VDU_Init"));
    ASSERT_NE(init, nullptr);
    // Creating a key that exists just opens it, so a repeated path has its ClientInfo overwritten.
    // A null clientInfo leaves the value unset.
    auto tryKey = [&](const char16_t* path, const DWORD* clientInfo) {
        HKEY key;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &key, nullptr);
        if (clientInfo != nullptr)
            RegSetValueExW(key, u"ClientInfo", 0, REG_DWORD, reinterpret_cast<const BYTE*>(clientInfo), 4);
        RegCloseKey(key);
        return init(path, nullptr);
    };
    // A module is attached: its record is live while the others are tried.
    ASSERT_TRUE(PlugModem());
    // No value, and values no device manager wrote.
    EXPECT_EQ(tryKey(u"Drivers\\Active\\90", nullptr), 0u);
    for (DWORD forged : {0u, 0x51434452u, 0x7FFFFFFFu, 0xFFFFFFFFu}) EXPECT_EQ(tryKey(u"Drivers\\Active\\91", &forged), 0u);

    // Another driver's client information.
    platform::modules::Register(u"Other.dll", {{"OTH_Init", platform::modules::Proc(OtherInit)},
                                               {"OTH_Deinit", platform::modules::Proc(OtherDeinit)}});
    HKEY key;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Other", 0, nullptr, 0, 0, nullptr, &key, nullptr);
    RegSetValueExW(key, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"Other.dll"), sizeof u"Other.dll");
    RegSetValueExW(key, u"Prefix", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"OTH"), sizeof u"OTH");
    RegCloseKey(key);
    HANDLE other = ActivateDeviceEx(u"Drivers\\Other", nullptr, 0, &g_other);
    ASSERT_NE(other, nullptr);
    std::u16string otherKey;
    for (const auto& a : platform::devices::ListActiveDevices())
        if (a.name == u"OTH1:") otherKey = a.activeKey;
    // This token is live and was issued by the device manager, so it has to be refused for what it
    // refers to and not for being unknown.
    EXPECT_EQ(init(otherKey.c_str(), nullptr), 0u);

    // A module's own token, once the module has gone.
    std::u16string vduKey;
    for (const auto& a : platform::devices::ListActiveDevices())
        if (a.name == u"VDU1:") vduKey = a.activeKey;
    DWORD token = 0, size = 4, type = 0;
    // The token is copied while the module is attached and presented after the unplug under a new
    // key. The refusal then cannot come from a missing key or value, only from the token having
    // lost its device.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, vduKey.c_str(), 0, 0, &key), ERROR_SUCCESS);
    RegQueryValueExW(key, u"ClientInfo", nullptr, &type, reinterpret_cast<BYTE*>(&token), &size);
    RegCloseKey(key);
    UnplugModem(device);
    EXPECT_EQ(tryKey(u"Drivers\\Active\\92", &token), 0u);
    EXPECT_TRUE(DeactivateDevice(other));
    // init points into this module, so the library is held until the last call through it has been
    // made.
    FreeLibrary(module);
    for (const char16_t* k : {u"Drivers\\Active\\90", u"Drivers\\Active\\91", u"Drivers\\Active\\92"})
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, k);
}

// A port driver whose Init never binds: the attach gives up after 2000 ms.
DWORD_PTR StuckInit(LPCWSTR, LPCVOID) { return 0x51; }
BOOL StuckDeinit(DWORD_PTR) { return TRUE; }

// The client's Dll value is redirected to a driver whose Init succeeds without ever binding. The
// attach then has nothing to wait for but its timeout, and afterwards it has to take down the port
// and both libraries.
TEST_F(QcUsb, ABindThatNeverEndsFailsTheAttachIn2000Ms) {
    platform::modules::Register(u"Stuck.dll", {{"VDU_Init", platform::modules::Proc(StuckInit)},
                                               {"VDU_Deinit", platform::modules::Proc(StuckDeinit)}});
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, 0, &key), ERROR_SUCCESS);
    // As an array and not a pointer, so that sizeof gives the length in octets with the terminator
    // included.
    const char16_t dll[] = u"Stuck.dll";
    RegSetValueExW(key, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll), sizeof dll);
    RegCloseKey(key);

    // Virtual time has to be on before the device is plugged in, so that the attach measures its
    // wait on the clock the test controls.
    platform::clock::UseVirtualTime();
    model = std::make_shared<ModemModel>();
    device = platform::usb::Plug(model);
    // The clock may move only once the attach is waiting. Moved earlier, the 1999 ms would pass
    // before the wait began, and its end would lie later than the test expects.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    platform::clock::Advance(1999 * 1000);
    EXPECT_FALSE(platform::usb::Offered(device));
    // The last millisecond brings the total to 2000, and the attach ends in a refusal. At 1999 ms
    // the device was still undecided, so the two steps pin the limit to the millisecond.
    platform::clock::Advance(1000);
    EXPECT_FALSE(platform::usb::WaitOffered(device));
    EXPECT_EQ(platform::devices::ActiveDevices(), 0u);
    EXPECT_EQ(platform::modules::LoadCount(u"Stuck.dll"), 0);
    EXPECT_EQ(platform::modules::LoadCount(u"QcUsbDrv.dll"), 0);
    UnplugModem(device);
    platform::clock::UseRealTime();
}

}  // namespace
}  // namespace qc_test
