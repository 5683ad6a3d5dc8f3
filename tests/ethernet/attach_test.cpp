// Install, attach and detach: the registry hand-off and the adapter's life.
#include <systoken.h>

#include "uxe_fixture.h"

namespace uxe_test {
namespace {

// Failures come back as marker strings, so a comparison that fails prints whether the key or the
// value was missing.
std::u16string ReadString(const char16_t* path, const char16_t* value) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key) != ERROR_SUCCESS) return u"(no key)";
    WCHAR buffer[256] = {};
    // The size offered is one character less than the zeroed buffer, so the result is terminated
    // even if the stored string is not.
    DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
    const LONG r = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS ? std::u16string(buffer) : u"(no value)";
}

DWORD ReadDword(const char16_t* path, const char16_t* value) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key) != ERROR_SUCCESS) return 0xDEADu;
    // The query's result is not checked: if it fails, v keeps 0xDEAD. A missing value thus never
    // passes for a stored 0.
    DWORD v = 0xDEADu, size = 4, type = 0;
    RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(key);
    return v;
}

// An empty vector stands for a failed query and cannot equal a six-byte address.
std::vector<uint8_t> StationOf(const std::u16string& name) {
    std::vector<uint8_t> mac(6);
    ULONG written = 0, needed = 0;
    if (platform::ndis::Query(name, OID_802_3_CURRENT_ADDRESS, mac.data(), 6, &written, &needed) !=
        NDIS_STATUS_SUCCESS)
        return {};
    return mac;
}

TEST_F(Uxe, InstallRegistersTheAdapterAndItsClientKey) {
    const auto clients = platform::usb::Clients();
    // The driver is already installed when the test body starts, so its single client is there
    // without any call made here.
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].id, u"Uxeth2Ethernet_Class");
    const USB_DRIVER_SETTINGS& s = clients[0].settings;
    // Listed in the same order as got below. The first entry is the structure's size: ten DWORD
    // fields of four bytes make 40.
    const DWORD expected[] = {40, 0x9710, 0x7830, 0xFFFFFFFF, 255, 0, 255, 255, 0, 255};
    const DWORD got[] = {s.dwCount,        s.dwVendorId,       s.dwProductId,         s.dwReleaseNumber,
                         s.dwDeviceClass,  s.dwDeviceSubClass, s.dwDeviceProtocol,    s.dwInterfaceClass,
                         s.dwInterfaceSubClass, s.dwInterfaceProtocol};
    for (int i = 0; i < 10; i++) EXPECT_EQ(got[i], expected[i]) << "field " << i;
    EXPECT_EQ(ReadString(UXE_CLIENT_KEY, u"Dll"), u"UXETH.DLL");
    EXPECT_EQ(ReadString(UXE_CLIENT_KEY, u"Prefix"), u"NDIS");

    // Uninstall tries both and says whether both went.
    EXPECT_TRUE(platform::usb::UnInstallDriver(u"UXETH.DLL"));
    EXPECT_FALSE(platform::usb::ClientIdRegistered(u"Uxeth2Ethernet_Class"));
    // The first call has removed both the client and its key, so a second one finds nothing and
    // must report failure.
    EXPECT_FALSE(platform::usb::UnInstallDriver(u"UXETH.DLL"));
    // Installed again, so the test leaves the driver as it found it.
    ASSERT_TRUE(platform::usb::InstallDriver(u"UXETH.DLL"));
}

TEST_F(Uxe, EachAttachWritesItsKeysAndRouteAndBringsItsInstanceUp) {
    platform::usb::Device* first = nullptr;
    Plug(&first);
    EXPECT_TRUE(platform::usb::Accepted(first));
    EXPECT_EQ(ReadString(u"Comm\\uxethce", u"ImagePath"), u"uxeth.dll");
    EXPECT_EQ(ReadString(u"Comm\\uxethce", u"Group"), u"NDIS");
    EXPECT_EQ(ReadString(u"Comm\\uxethce\\Linkage", u"Route"), u"uxethce1");
    EXPECT_EQ(ReadString(u"Comm\\uxethce1", u"ImagePath"), u"uxeth.dll");
    EXPECT_EQ(ReadDword(u"Comm\\uxethce1\\Parms", u"BusType"), 0u);
    EXPECT_EQ(ReadDword(u"Comm\\uxethce1\\Parms", u"BusNumber"), 0u);
    // The two handles travel as tokens that resolve to the live device and its table.
    const DWORD handleToken = ReadDword(u"Comm\\uxethce1\\Parms", u"UsbHandle");
    const DWORD funcsToken = ReadDword(u"Comm\\uxethce1\\Parms", u"UabFuncs");
    EXPECT_NE(CeResolveToken(handleToken, uxethce::kUsbHandleTokenKind), nullptr);
    EXPECT_NE(CeResolveToken(funcsToken, uxethce::kUsbFuncsTokenKind), nullptr);
    EXPECT_EQ(CeResolveToken(handleToken, uxethce::kUsbFuncsTokenKind), nullptr) << "a token of another kind";
    EXPECT_EQ(platform::ndis::Adapters(), (std::vector<std::u16string>{u"uxethce1"}));
    EXPECT_EQ(StationOf(u"uxethce1"), std::vector<uint8_t>(kStation.begin(), kStation.end()));
    // Still 1 after the second device below: the driver is entered once and serves both adapters.
    EXPECT_EQ(platform::ndis::DriverEntries(u"uxeth.dll"), 1u);

    platform::usb::Device* second = nullptr;
    const platform::usb::MacAddress other = {0x00, 0x0E, 0xC6, 0x45, 0x12, 0x02};
    Plug(&second, other);
    // The second instance is appended after a comma, and the first keeps its place.
    EXPECT_EQ(ReadString(u"Comm\\uxethce\\Linkage", u"Route"), u"uxethce1,uxethce2");
    EXPECT_EQ(StationOf(u"uxethce2"), std::vector<uint8_t>(other.begin(), other.end()));
    EXPECT_EQ(platform::ndis::DriverEntries(u"uxeth.dll"), 1u);
    EXPECT_EQ(platform::ndis::AttributesOf(u"uxethce2").flags, NDIS_ATTRIBUTE_DESERIALIZE);

    // Unplugged: halted and its tokens dead; the keys stay.
    Unplug(first);
    EXPECT_EQ(platform::ndis::Adapters(), (std::vector<std::u16string>{u"uxethce2"}));
    EXPECT_EQ(CeResolveToken(handleToken, uxethce::kUsbHandleTokenKind), nullptr);
    EXPECT_EQ(CeResolveToken(funcsToken, uxethce::kUsbFuncsTokenKind), nullptr);
    EXPECT_EQ(ReadString(u"Comm\\uxethce1", u"ImagePath"), u"uxeth.dll");
    // Registering the old instance again finds only stale tokens.
    EXPECT_EQ(platform::ndis::RegisterAdapter(u"uxethce", u"uxethce1"), NDIS_STATUS_FAILURE);
}

TEST_F(Uxe, AReplugAndAFailedRegistrationEachUseTheirOwnDevice) {
    // The first adapter's chip never answers its PHY: Initialize fails.
    platform::usb::Device* broken = nullptr;
    // The change to the model makes the chip's done bit stick, so the attach gets as far as
    // writing the registry but no adapter comes up.
    Plug(&broken, kStation, [](Uxe4512Model& m) { m.StickDoneBit(1000); });
    EXPECT_FALSE(platform::ndis::Registered(u"uxethce1"));
    EXPECT_EQ(platform::ndis::DeregisterAdapter(u"uxethce1"), NDIS_STATUS_ADAPTER_NOT_FOUND);

    const platform::usb::MacAddress second = {0x00, 0x0E, 0xC6, 0x45, 0x12, 0x02};
    platform::usb::Device* good = nullptr;
    Plug(&good, second);
    // The failed device has used up number 1, so the working one becomes instance 2.
    ASSERT_TRUE(platform::ndis::Registered(u"uxethce2"));
    EXPECT_EQ(StationOf(u"uxethce2"), std::vector<uint8_t>(second.begin(), second.end()));
    // An instance whose registration failed stays in the route.
    EXPECT_EQ(ReadString(u"Comm\\uxethce\\Linkage", u"Route"), u"uxethce1,uxethce2");

    // Out and in again: the next instance, its own device.
    Unplug(good);
    EXPECT_FALSE(platform::ndis::Registered(u"uxethce2"));
    const platform::usb::MacAddress third = {0x00, 0x0E, 0xC6, 0x45, 0x12, 0x03};
    platform::usb::Device* again = nullptr;
    Plug(&again, third);
    // Numbers are not reused: instance 2 is free after the unplugging, yet the device that comes
    // back is number 3 and must show the third address, not the second.
    ASSERT_TRUE(platform::ndis::Registered(u"uxethce3"));
    EXPECT_EQ(StationOf(u"uxethce3"), std::vector<uint8_t>(third.begin(), third.end()));
    EXPECT_EQ(ReadString(u"Comm\\uxethce\\Linkage", u"Route"), u"uxethce1,uxethce2,uxethce3");
    // This device never got an adapter, and its detach has to cope with that.
    Unplug(broken);
}

TEST_F(Uxe, ADetachNotificationOfAnotherCodeLeavesTheAdapter) {
    Plug();
    // A notification routine called with any other code answers FALSE.
    EXPECT_FALSE(uxethce::UsbDeviceClosed(nullptr, 2, nullptr, nullptr));
    EXPECT_TRUE(platform::ndis::Registered(u"uxethce1"));
}

TEST_F(Uxe, RegWriteValueTableReadsAndWritesItsRows) {
    WCHAR text[] = u"abc";
    DWORD number = 0x12345678;
    // The literal's own terminator supplies the second closing zero a multi-string needs: nine
    // characters, or 18 bytes.
    WCHAR multi[] = u"one\0two\0";
    // The sizes are 0 when writing, because the function works them out from the data. A row with
    // a null name ends the table.
    uxethce::REG_VALUE_ROW rows[] = {{u"S", REG_SZ, 0, text},
                                     {u"D", REG_DWORD, 0, &number},
                                     {u"M", REG_MULTI_SZ, 0, multi},
                                     {nullptr, 0, 0, nullptr}};
    // The path ends in a backslash here and is opened without one below, so both forms must lead
    // to the same key.
    EXPECT_EQ(uxethce::RegWriteValueTable(u"Comm\\table\\", rows, 1, 1), 1u);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\table", 0, 0, &key), ERROR_SUCCESS);
    for (const auto& [name, size] : {std::pair{u"S", 8u}, std::pair{u"D", 4u}, std::pair{u"M", 18u}}) {
        DWORD got = 0, type = 0;
        // A null data pointer asks only for the stored size. The string abc with its terminator is
        // four characters, hence 8 bytes.
        EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, nullptr, &got), ERROR_SUCCESS);
        EXPECT_EQ(got, size) << "value " << platform::ToUtf8(name);
    }
    RegCloseKey(key);

    // Read mode: type and length come back in the row.
    WCHAR back[8] = {};
    DWORD n = 0;
    // In read mode the size goes in as the room available, 16 bytes for the string, and comes back
    // as the length found, 8.
    uxethce::REG_VALUE_ROW read[] = {{u"S", 0, sizeof back, back}, {u"D", 0, 4, &n}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(uxethce::RegWriteValueTable(u"Comm\\table", read, 0, 1), 1u);
    EXPECT_EQ(std::u16string(back), u"abc");
    EXPECT_EQ(read[0].type, REG_SZ);
    EXPECT_EQ(read[0].size, 8u);
    EXPECT_EQ(n, 0x12345678u);

    // A result of 1 is success and 0 failure. The last row has a null data pointer, which fails
    // when it is written, so its 1 shows that an existing key is left alone before its rows are
    // looked at.
    const struct {
        const char* what;
        const char16_t* key;
        uxethce::REG_VALUE_ROW row;
        DWORD mode, overwrite, result;
    } cases[] = {
        {"missing key path", nullptr, {u"S", REG_SZ, 0, text}, 1, 1, 0},
        {"a bad (null) data pointer, writing", u"Comm\\table", {u"X", REG_SZ, 0, nullptr}, 1, 1, 0},
        {"a bad (null) data pointer, reading", u"Comm\\table", {u"S", REG_SZ, 8, nullptr}, 0, 1, 0},
        {"a type it does not write", u"Comm\\table", {u"B", REG_BINARY, 0, text}, 1, 1, 0},
        {"a key that is not there, reading", u"Comm\\absent", {u"S", REG_SZ, 8, back}, 0, 1, 0},
        {"a value that is not there", u"Comm\\table", {u"Q", REG_SZ, 8, back}, 0, 1, 0},
        {"an existing key without overwrite", u"Comm\\table", {u"S", REG_SZ, 0, nullptr}, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, since the function may write into the rows and needs the
        // closing row.
        uxethce::REG_VALUE_ROW table[] = {c.row, {nullptr, 0, 0, nullptr}};
        EXPECT_EQ(uxethce::RegWriteValueTable(c.key, table, c.mode, c.overwrite), c.result);
    }
    EXPECT_EQ(uxethce::RegWriteValueTable(u"Comm\\table", nullptr, 1, 1), 0u) << "no table";
}

}  // namespace
}  // namespace uxe_test
