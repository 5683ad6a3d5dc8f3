// QORFSD in the module table: its entries under both prefixes on one
// address, and its DLL entry.
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/platform.h"
#include "qorfsd.h"
#include "windows.h"

namespace faults = platform::faults;

namespace {

class Module : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    // Faults are disarmed before the reset, so that one a test left armed can't fire during the
    // reset or in the next test.
    void TearDown() override {
        faults::DisarmAll();
        platform::Reset();
    }
};

TEST_F(Module, EachEntryIsExportedUnderBothPrefixesOnOneAddress) {
    HMODULE m = LoadLibraryW(u"\\Windows\\QORFSD.dll");
    ASSERT_NE(m, nullptr);
    // Comparing the two addresses alone would also pass with both null, so the upper-case one is
    // checked for null as well.
    for (const char16_t* name : {u"MountDisk", u"UnmountDisk", u"GetVolumeInfo", u"GetDiskFreeSpaceW"}) {
        FARPROC upper = GetProcAddressW(m, (std::u16string(u"QORFSD_") + name).c_str());
        FARPROC lower = GetProcAddressW(m, (std::u16string(u"qorfsd_") + name).c_str());
        EXPECT_NE(upper, nullptr);
        EXPECT_EQ(upper, lower);
    }
    // These two names have a third prefix. The loop has shown the right-hand addresses to be
    // non-null, so equality here also proves that the FSD_ names resolve.
    EXPECT_EQ(GetProcAddressW(m, u"FSD_MountDisk"), GetProcAddressW(m, u"QORFSD_MountDisk"));
    EXPECT_EQ(GetProcAddressW(m, u"FSD_UnmountDisk"), GetProcAddressW(m, u"QORFSD_UnmountDisk"));
    EXPECT_NE(GetQorfsdDriver()->mountMutex, nullptr) << "attached";
    EXPECT_NE(GetQorfsdDriver()->notificationMutex, nullptr);
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetQorfsdDriver()->mountMutex, nullptr) << "detached";
    EXPECT_EQ(GetQorfsdDriver()->notificationMutex, nullptr);
}

TEST_F(Module, AnAttachThatCannotStartFailsTheLoad) {
    faults::Arm(faults::Point::ThreadLibraryCalls);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"QORFSD.dll"), nullptr);
    EXPECT_EQ(GetLastError(), 1114u);
    // The second mutex cannot be made: the first is given back.
    faults::Arm(faults::Point::MutexCreate, 1);
    EXPECT_EQ(LoadLibraryW(u"QORFSD.dll"), nullptr);
    EXPECT_EQ(GetLastError(), 1114u);
    EXPECT_EQ(GetQorfsdDriver()->mountMutex, nullptr);
    // Nothing is disarmed here: the fault was spent by the failed load, and that load left nothing
    // behind that stops a later one.
    HMODULE m = LoadLibraryW(u"QORFSD.dll");
    EXPECT_NE(m, nullptr);
    FreeLibrary(m);
}

}  // namespace
