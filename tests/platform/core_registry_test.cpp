// The registry and its .reg text.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "windows.h"

namespace {

// Loads registry text and reads, changes and deletes the result through the Win32 registry calls.
// Several tests start from kBoardText and reach its keys through Open, which returns a handle the
// test closes itself. Others build keys with RegCreateKeyExW, or feed in malformed text and check
// the error message. The fixture resets the platform around each test, so each one loads or
// creates the keys it needs.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
};

// The raw string keeps its backslashes, so the loader sees the escapes in Quote and the line
// continuation in Blob as they would stand in a file. The two sections spell the root key in its
// long and short forms, and both must reach the same tree.
const char* kBoardText = R"(REGEDIT4
; a comment
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol]
"Dll"="Romvol.dll"
"Index"=dword:00000001
"Blob"=hex:01,02,\
  ff
"Order"=multi_sz:"one","two"
@="default"
"Quote"="say \"hi\" \\ back"

[HKLM\Drivers\BuiltIn\Romvol\Flash Disk]
"Type"=hex(4):10,00,00,00
)";

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed open is
// therefore only recorded, and the caller gets whatever is in key, which starts out null.
HKEY Open(const char16_t* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key), ERROR_SUCCESS);
    return key;
}

TEST_F(Registry, TextFillsKeysAndTypedValues) {
    std::string error;
    ASSERT_TRUE(platform::registry::LoadText(kBoardText, &error)) << error;
    HKEY key = Open(u"drivers\\BUILTIN\\romvol");  // names fold case
    ASSERT_NE(key, nullptr);

    // size goes in as the buffer's capacity in bytes and comes back as the bytes stored, so it is
    // set again before each query.
    DWORD type = 0, value = 0, size = sizeof(value);
    ASSERT_EQ(RegQueryValueExW(key, u"INDEX", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 1u);

    WCHAR text[64];
    size = sizeof(text);
    ASSERT_EQ(RegQueryValueExW(key, u"Dll", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 22u);  // ten characters and the terminator
    EXPECT_EQ(std::u16string(text), u"Romvol.dll");

    BYTE blob[8];
    size = sizeof(blob);
    ASSERT_EQ(RegQueryValueExW(key, u"Blob", nullptr, &type, blob, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_EQ(size, 3u);
    // This byte comes from the continued line of the hex list.
    EXPECT_EQ(blob[2], 0xFF);

    size = sizeof(text);
    ASSERT_EQ(RegQueryValueExW(key, u"Order", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    // Each string takes four characters with its terminator, and one more null ends the list: 4 +
    // 4 + 1 = 9 characters of two bytes.
    EXPECT_EQ(size, 2u * 9);
    // The explicit length of 8 is needed because a plain conversion would stop at the null after
    // "one".
    EXPECT_EQ(std::u16string(text, 8), std::u16string(u"one\0two\0", 8));

    size = sizeof(text);
    // A null value name reads the key's default value, written as @ in the text.
    ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"default");
    size = sizeof(text);
    ASSERT_EQ(RegQueryValueExW(key, u"Quote", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"say \"hi\" \\ back");
    RegCloseKey(key);

    key = Open(u"Drivers\\BuiltIn\\Romvol\\Flash Disk");
    size = sizeof(value);
    ASSERT_EQ(RegQueryValueExW(key, u"Type", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    // The bytes 10,00,00,00 are hex with the lowest first, giving 0x10, which is 16. The 4 in
    // hex(4) is the number of REG_DWORD.
    EXPECT_EQ(value, 16u);
    RegCloseKey(key);
}

TEST_F(Registry, ShortBufferGivesMoreDataAndTheSize) {
    ASSERT_TRUE(platform::registry::LoadText(kBoardText, nullptr));
    HKEY key = Open(u"Drivers\\BuiltIn\\Romvol");
    WCHAR text[4];
    // Four characters are 8 bytes, too few for the 22 needed. The call fails but still reports the
    // full size.
    DWORD size = sizeof(text);
    EXPECT_EQ(RegQueryValueExW(key, u"Dll", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 22u);
    size = 0;
    // With no data buffer the call is a size query, which succeeds even though size went in as 0.
    EXPECT_EQ(RegQueryValueExW(key, u"Dll", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 22u);
    RegCloseKey(key);
}

TEST_F(Registry, MissingKeyOrValueIsFileNotFound) {
    ASSERT_TRUE(platform::registry::LoadText(kBoardText, nullptr));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Nothing", 0, 0, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    key = Open(u"Drivers\\BuiltIn\\Romvol");
    DWORD size = 4, value;
    EXPECT_EQ(RegQueryValueExW(key, u"Absent", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, u"absent"), ERROR_FILE_NOT_FOUND);
    // Deleting folds case as well: INDEX removes the value that was loaded as Index.
    EXPECT_EQ(RegDeleteValueW(key, u"INDEX"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, u"Index", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(Registry, CreateSetEnumerateAndDelete) {
    HKEY key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Test\\A", 0, nullptr, 0, 0, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    DWORD v = 5;
    EXPECT_EQ(RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Test\\B", 0, nullptr, 0, 0, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The lower-case name opens the existing A, so Test still has two subkeys.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Test\\a", 0, nullptr, 0, 0, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);

    HKEY test = Open(u"Software\\Test");
    WCHAR name[8];
    DWORD chars = 8;
    ASSERT_EQ(RegEnumKeyExW(test, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"A");
    EXPECT_EQ(chars, 1u);
    // The capacity counts characters including the terminator, so one is too few even for the name
    // B.
    chars = 1;
    EXPECT_EQ(RegEnumKeyExW(test, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    chars = 8;
    // Index 2 is past A and B, which also shows that opening "a" added no third key.
    EXPECT_EQ(RegEnumKeyExW(test, 2, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    HKEY a = Open(u"Software\\Test\\A");
    // Deleting Test takes its subkeys with it, although handles to Test and A are still open.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Test"), ERROR_SUCCESS);
    // A handle to a deleted key no longer reaches anything.
    DWORD size = 4;
    EXPECT_NE(RegQueryValueExW(a, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
    // The handles outlive their keys and still have to be closed.
    RegCloseKey(a);
    RegCloseKey(test);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Test\\A", 0, 0, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, BadTextNamesTheLine) {
    struct Case {
        const char* text;
        const char* where;
    } cases[] = {
        {"[HKEY_NOWHERE\\X]\n", "line 1"},
        {"[HKEY_LOCAL_MACHINE\\X\n", "line 1"},
        {"\"Orphan\"=dword:1\n", "line 1"},
        {"[HKLM\\X]\n\"V\"=dword:123456789\n", "line 2"},
        {"[HKLM\\X]\n\"V\"=hex:1,zz\n", "line 2"},
        {"[HKLM\\X]\n\"V\"=\"open\n", "line 2"},
        {"[HKLM\\X]\n\n\"V\" dword:1\n", "line 3"},
        {"[HKLM\\X]\n\"V\"=multi_sz:\"a\" \"b\"\n", "line 2"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(platform::registry::LoadText(c.text, &error)) << c.text;
        // Only the line number is matched, so the rest of the message may change freely.
        EXPECT_NE(error.find(c.where), std::string::npos) << c.text << " -> " << error;
    }
}

TEST_F(Registry, DeletionsInText) {
    ASSERT_TRUE(platform::registry::LoadText(kBoardText, nullptr));
    // A second load is applied on top of the first. A value set to a bare minus is deleted, and a
    // minus after the bracket deletes that key, while Romvol itself remains and can be opened
    // below.
    ASSERT_TRUE(platform::registry::LoadText("[HKLM\\Drivers\\BuiltIn\\Romvol]\n\"Dll\"=-\n"
                                             "[-HKLM\\Drivers\\BuiltIn\\Romvol\\Flash Disk]\n",
                                             nullptr));
    HKEY key = Open(u"Drivers\\BuiltIn\\Romvol");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Dll", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Romvol\\Flash Disk", 0, 0, &key),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, QueryFaultSwitch) {
    ASSERT_TRUE(platform::registry::LoadText(kBoardText, nullptr));
    HKEY key = Open(u"Drivers\\BuiltIn\\Romvol");
    // The fault fires once: the first query fails, and the same query right after it succeeds.
    platform::faults::Arm(platform::faults::Point::RegQuery);
    DWORD size = 0;
    EXPECT_NE(RegQueryValueExW(key, u"Dll", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, u"Dll", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace
