// What Hivefill's tests share: a board state folder with its root folder,
// files written there, and the registry read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/platform.h"
#include "platform/storage.h"

namespace hivefill_test {

// Gives each test a fresh board folder in the host's temporary directory and lets it compare
// registry values byte for byte. A test writes its input under root, runs the code, then reads a
// value back and compares it with one built by Sz, Dword or Bytes. The comparison covers type and
// raw data, so the right letters under the wrong type still differ. SetUp has to run before a file
// is written, since it clears and creates the folder.
struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool operator==(const Value&) const = default;
};

// The value, or type REG_NONE when the key or value is missing.
inline Value Read(HKEY root, const char16_t* key, const char16_t* name) {
    Value v;
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return v;
    DWORD size = 0;
    // The first query asks for the size alone, the second fills the buffer; if the second fails,
    // the type already stored is dropped too.
    if (RegQueryValueExW(k, name, nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
        v.data.resize(size);
        if (RegQueryValueExW(k, name, nullptr, &v.type, v.data.data(), &size) != ERROR_SUCCESS) v = Value{};
    }
    RegCloseKey(k);
    return v;
}

// UTF-16 with the low byte first and a two-byte null at the end, so "1" gives 31 00 00 00.
inline Value Sz(const std::u16string& s) {
    Value v{REG_SZ, {}};
    for (char16_t c : s) {
        v.data.push_back(BYTE(c & 0xFF));
        v.data.push_back(BYTE(c >> 8));
    }
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}
inline Value Dword(DWORD d) { return Value{REG_DWORD, {BYTE(d), BYTE(d >> 8), BYTE(d >> 16), BYTE(d >> 24)}}; }
inline Value Bytes(DWORD type, std::vector<BYTE> b) { return Value{type, std::move(b)}; }

class BoardFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Parameterised tests have '/' in their names, which would split the path into further
        // folders.
        for (char& c : name)
            if (c == '/') c = '_';
        board_ = ::testing::TempDir() + "hivefill_" + std::to_string(::getpid()) + "_" + name;
        std::filesystem::remove_all(board_);
        std::filesystem::create_directories(board_ + "/root");
        platform::storage::SetHostRoot(board_ + "/root");
    }
    void TearDown() override {
        platform::Reset();
        std::filesystem::remove_all(board_);
    }
    // A file of the device's root folder.
    void RootFile(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the import opens it.
        std::ofstream(board_ + "/root/" + name, std::ios::binary) << text;
    }
    void BoardFile(const std::string& name, const std::string& text) {
        std::ofstream(board_ + "/" + name, std::ios::binary) << text;
    }
    bool BoardHas(const std::string& name) const { return std::filesystem::exists(board_ + "/" + name); }

    std::string board_;
};

}  // namespace hivefill_test
