// The registry readers of the flash volumes: defaults kept for what is
// missing, only the bytes the registry returned count, names terminated.
#include <gtest/gtest.h>

#include <string>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "volume_registry.h"
#include "windows.h"

namespace {

class VolumeRegistry : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::faults::DisarmAll(); }
    void Load(const std::string& text) {
        std::string error;
        ASSERT_TRUE(platform::registry::LoadText(text, &error)) << error;
    }
    // ReadVolumeName allocates the name and the caller frees it with LocalFree, so the text is
    // copied first. A null pointer comes back as "(none)", which keeps a missing name apart from
    // an empty one.
    std::u16string Name(DWORD volume, LONG expect = ERROR_SUCCESS) {
        WCHAR* name = nullptr;
        EXPECT_EQ(ReadVolumeName(volume, &name), expect);
        if (name == nullptr) return u"(none)";
        std::u16string copy(name);
        LocalFree(name);
        return copy;
    }
};

// Ends after the key's header line, so a test can append values of this key or the header of a
// subkey.
const char kRomvol[] = "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol]\n";

TEST_F(VolumeRegistry, TheCountTakesOnlyTheBytesReturned) {
    Load(std::string(kRomvol) + "\"VolumeNumber\"=hex:03\n");
    // Filled with a pattern so that bytes the registry didn't return would show: the one byte 03
    // must give 3 and not 0xAAAAAA03.
    DWORD count = 0xAAAAAAAA;
    ASSERT_EQ(ReadVolumeCount(&count), ERROR_SUCCESS);
    EXPECT_EQ(count, 3u);
    Load(std::string(kRomvol) + "\"VolumeNumber\"=hex:02,01,00,00,ff,ff\n");
    ASSERT_EQ(ReadVolumeCount(&count), ERROR_SUCCESS);
    // 02,01,00,00 in little-endian order is 0x00000102, or 258; the two ff bytes are dropped
    // without an error.
    EXPECT_EQ(count, 0x102u) << "the first four bytes";
    Load(std::string(kRomvol) + "\"VolumeNumber\"=dword:0000000b\n");
    ASSERT_EQ(ReadVolumeCount(&count), ERROR_SUCCESS);
    // The reader passes 11 on as it is. The limit of ten is applied later, by the mount.
    EXPECT_EQ(count, 11u);
}

TEST_F(VolumeRegistry, AMissingKeyOrCountIsTheRegistrysError) {
    // A recognisable start value: neither failure may touch the caller's variable.
    DWORD count = 7;
    EXPECT_EQ(ReadVolumeCount(&count), ERROR_FILE_NOT_FOUND);
    // Now the key exists but holds no value, and the error is the same as for the missing key.
    Load(kRomvol);
    EXPECT_EQ(ReadVolumeCount(&count), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(Name(1, ERROR_FILE_NOT_FOUND), u"(none)");
}

TEST_F(VolumeRegistry, NamesAreTerminatedWhateverWasStored) {
    // QOR2 holds six bytes, three characters with no terminator. QOR3 holds three bytes, one
    // character and a half. Both are given as hex because a quoted string would not show these
    // cases.
    Load(std::string(kRomvol) +
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR1]\n\"VolumeName\"=\"Flash Disk\"\n"
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR2]\n\"VolumeName\"=hex:61,00,62,00,63,00\n"
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR3]\n\"VolumeName\"=hex:61,00,62\n"
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR10]\n\"VolumeName\"=\"Tenth\"\n");
    EXPECT_EQ(Name(1), u"Flash Disk");
    EXPECT_EQ(Name(2), u"abc") << "no terminator stored";
    EXPECT_EQ(Name(3), u"a") << "half a character is dropped";
    // The key's number is decimal with as many digits as needed: 10 must find QOR10 and not QOR1.
    EXPECT_EQ(Name(10), u"Tenth");
    EXPECT_EQ(Name(4, ERROR_FILE_NOT_FOUND), u"(none)");
}

TEST_F(VolumeRegistry, ANameFillingTheWholeBufferIsStillTerminated) {
    std::string hex;
    // 128 characters of two bytes each, 256 bytes in all, with no terminator among them. The
    // terminator must therefore have room beyond what the registry filled in.
    for (int i = 0; i < 128; i++) hex += std::string(i ? "," : "") + "41,00";
    Load(std::string(kRomvol) + "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR1]\n\"VolumeName\"=hex:" +
         hex + "\n");
    EXPECT_EQ(Name(1), std::u16string(128, u'A'));
}

TEST_F(VolumeRegistry, ANameTooLongForTheBufferIsRefused) {
    std::string hex;
    // One character more, 258 bytes, no longer fits. The name isn't cut short: the call fails and
    // hands out no pointer, so there is nothing to free.
    for (int i = 0; i < 129; i++) hex += std::string(i ? "," : "") + "41,00";
    Load(std::string(kRomvol) + "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR1]\n\"VolumeName\"=hex:" +
         hex + "\n");
    EXPECT_EQ(Name(1, ERROR_MORE_DATA), u"(none)");
}

TEST_F(VolumeRegistry, SettingsTakeTheirLowBitsAndKeepDefaultsForWhatIsMissing) {
    Load(std::string(kRomvol) +
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR1]\n"
         "\"MaxOpenFiles\"=dword:00012345\n"
         "\"TimeStampEnabled\"=hex:00\n"
         "\"UserReclaimThreshold\"=\"2\"\n"
         "\"AutoFormatEnabled\"=dword:00000000\n"
         "\"RenameOpenFile\"=dword:00000001\n"
         "\"FragmentGranularity\"=hex:00,08\n");
    // The start values are the defaults, and a reader overwrites just what it finds. They differ
    // from the stored values, so each value read is visible as a change.
    VolumeSettings s{256, 256, 1, 10};
    DWORD autoFormat = 1, rename = 0;
    ASSERT_EQ(ReadVolumeSettings(1, &s, &autoFormat, &rename), ERROR_SUCCESS);
    // 0x12345 doesn't fit the 16-bit field; the upper part is cut off and 0x2345 remains.
    EXPECT_EQ(s.MaxOpenFiles, 0x2345u);
    EXPECT_EQ(s.MaxPathLength, 256u) << "missing: the default";
    EXPECT_EQ(s.TimeStampEnabled, 0u) << "one byte returned";
    // The value is a string, and its first byte is the character code of '2', 50, not the number
    // 2.
    EXPECT_EQ(s.UserReclaimThreshold, BYTE('2')) << "the type is not checked";
    EXPECT_EQ(autoFormat, 0u);
    EXPECT_EQ(rename, 1u);
    FormatSettings f{1024, 10};
    ASSERT_EQ(ReadFormatSettings(1, &f), ERROR_SUCCESS);
    // The bytes 00,08 are 0x0800 in little-endian order, or 2048.
    EXPECT_EQ(f.FragmentGranularity, 0x800u) << "two bytes returned, the rest zero";
    EXPECT_EQ(f.FragmentOverheadPerBlock, 10u);
}

TEST_F(VolumeRegistry, ARenameValueLongerThanFourBytesKeepsTheDefault) {
    // Five bytes, one more than a DWORD. The count would take the first four, which here would
    // give 1; this value is ignored as a whole, so rename stays 0.
    Load(std::string(kRomvol) + "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR1]\n"
                                "\"RenameOpenFile\"=hex:01,00,00,00,00\n");
    VolumeSettings s{256, 256, 1, 10};
    DWORD autoFormat = 1, rename = 0;
    ASSERT_EQ(ReadVolumeSettings(1, &s, &autoFormat, &rename), ERROR_SUCCESS);
    EXPECT_EQ(rename, 0u);
}

TEST_F(VolumeRegistry, OnlyAKeyThatCannotBeOpenedFailsTheSettings) {
    VolumeSettings s{256, 256, 1, 10};
    DWORD autoFormat = 1, rename = 0;
    // No key has been loaded yet. This is the one failure that the function reports.
    EXPECT_EQ(ReadVolumeSettings(1, &s, &autoFormat, &rename), ERROR_FILE_NOT_FOUND);
    Load(std::string(kRomvol) + "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR1]\n"
                                "\"MaxOpenFiles\"=dword:00000005\n");
    // Makes value queries fail until DisarmAll, while the key itself can still be opened. The call
    // then succeeds and leaves the defaults.
    platform::faults::Arm(platform::faults::Point::RegQuery, 0, -1);
    EXPECT_EQ(ReadVolumeSettings(1, &s, &autoFormat, &rename), ERROR_SUCCESS);
    EXPECT_EQ(s.MaxOpenFiles, 256u) << "unreadable: the default";
    platform::faults::DisarmAll();
    // The same registry read without the fault: the 5 was there all along, so the 256 above did
    // come from the failed query.
    ASSERT_EQ(ReadVolumeSettings(1, &s, &autoFormat, &rename), ERROR_SUCCESS);
    EXPECT_EQ(s.MaxOpenFiles, 5u);
}

}  // namespace
