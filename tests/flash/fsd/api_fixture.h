// Fixture of the Win32-level tests: QORFSD loaded by the storage manager
// for one or two disks over NOR regions, used through the application's
// file calls, with a plain in-memory model of what the volume should hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/storage.h"
#include "qorfsd_entries.h"
#include "windows.h"

using Bytes = std::vector<uint8_t>;

std::u16string A(const std::string& ascii);
Bytes Fill(size_t n, uint8_t seed);

// What an application expects of the volume: files by folded path.
struct VolumeModel {
    struct Entry {
        bool directory = false;
        Bytes bytes;
    };
    std::map<std::u16string, Entry> entries;  // path within the volume, upper case
    static std::u16string Key(const std::u16string& path);
    void Dir(const std::u16string& path) { entries[Key(path)].directory = true; }
    void File(const std::u16string& path, Bytes b) { entries[Key(path)] = Entry{false, std::move(b)}; }
    void Remove(const std::u16string& path) { entries.erase(Key(path)); }
};

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Mounts `volumes` volumes ("Flash Disk", "Second Disk") with the extra
    // registry values of each volume's key.
    void Boot(const std::string& extra = "", int volumes = 1, bool makeRegions = true);
    void Cycle(platform::storage::PowerCycle mode);

    static std::u16string P(const std::u16string& path) { return u"\\Flash Disk" + path; }
    static std::u16string P(const char* path) { return P(A(path)); }
    HANDLE Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition,
                DWORD flags = 0);
    HANDLE OpenVolume(const std::u16string& disk = u"\\Flash Disk");
    void Put(const std::u16string& path, const Bytes& bytes);
    Bytes Get(const std::u16string& path);
    DWORD Size(HANDLE h) { return GetFileSize(h, nullptr); }

    // What is on the volume, read through the file calls.
    VolumeModel Read();
    void ExpectModel(const VolumeModel& model) { EXPECT_EQ(Describe(Read()), Describe(model)); }
    static std::string Describe(const VolumeModel& model);

    FlashVolume* Volume(int n = 1) { return GetQorfsdDriver()->volumes[n - 1].load(); }
    std::vector<platform::storage::Change> Changes() { return platform::storage::TakeChanges(); }

    uint32_t region_ = 0;
};

// A 64-bit time as a FILETIME.
inline FILETIME Time(uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }
inline uint64_t Value(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
