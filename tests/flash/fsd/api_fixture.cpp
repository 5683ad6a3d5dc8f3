// Fixture of the Win32-level tests.
#include "api_fixture.h"

#include <algorithm>
#include <sstream>

#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace flash = platform::flash;

// 2026-03-01 12:00 UTC.
constexpr uint64_t kStart = 134168400000000000ull;

// Each char is widened on its own with no decoding, so the input has to be plain ASCII.
std::u16string A(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The i >> 7 term keeps neighbouring 256-byte blocks apart, since i * 13 alone repeats every 256
// bytes: with seed 1, byte 0 is 1 and byte 256 is 1 + 0 + 2 = 3. The whole pattern repeats after
// 32768 bytes. Two different seeds differ at every position.
Bytes Fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 13 + (i >> 7));
    return b;
}

// Folds only a to z and the forward slash, so "/d/a" and "\D\A" share one entry. Other letters and
// doubled separators stay as they are.
std::u16string VolumeModel::Key(const std::u16string& path) {
    std::u16string k;
    for (char16_t c : path) k += (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c == u'/' ? u'\\' : c;
    return k;
}

void ApiTest::SetUp() {
    platform::Reset();
    platform::clock::UseVirtualTime();
    platform::clock::SetVirtualUtcStart(kStart);
    flash::Knobs knobs;
    knobs.strict = true;
    knobs.requireFlashControl = true;
    knobs.log = false;
    flash::Configure(knobs);
}

// The faults go first, so none stays armed into the next test. The counters are read before the
// final Reset, which makes every test of this fixture also a check that neither count rose.
void ApiTest::TearDown() {
    platform::faults::DisarmAll();
    flash::Counters c = flash::GetCounters();
    EXPECT_EQ(c.bitSetAttempts, 0u);
    EXPECT_EQ(c.flashControlViolations, 0u);
    platform::Reset();
}

// Names exist for two disks only, so volumes must be 1 or 2. The text extra lands inside each
// volume's key and has to end with a newline, because the next key may follow it directly. The
// ASSERTs leave this function only; the calling test runs on.
void ApiTest::Boot(const std::string& extra, int volumes, bool makeRegions) {
    const char* names[] = {"Flash Disk", "Second Disk"};
    std::string text = "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol]\n\"VolumeNumber\"=dword:0000000" +
                       std::to_string(volumes) + "\n";
    for (int n = 1; n <= volumes; n++) {
        text += "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR" + std::to_string(n) + "]\n";
        text += std::string("\"VolumeName\"=\"") + names[n - 1] + "\"\n";
        text += "\"FragmentGranularity\"=dword:00000400\n" + extra;
        if (makeRegions) {
            flash::RegionConfig config;
            config.name = A(names[n - 1]);
            config.unitSize = 32 * 1024;
            config.unitCount = 10;
            config.splitStride = 4;
            std::string error;
            uint32_t region = flash::CreateRegion(config, &error);
            ASSERT_NE(region, KFLASH_NO_REGION) << error;
            // Only the first disk's region is kept, for tests that look at the array directly.
            if (n == 1) region_ = region;
        }
    }
    std::string error;
    ASSERT_TRUE(platform::registry::LoadText(text, &error)) << error;
    for (int n = 1; n <= volumes; n++)
        ASSERT_TRUE(LoadFSDEx(HANDLE(uintptr_t(n)), u"QORFSD.dll", LOADFSD_SYNCH)) << GetLastError();
    // Drops the changes recorded by the mount, so that a later call returns only what the test
    // caused.
    Changes();
}

// Counts the volumes before the power goes, then loads the same disks again. Registry and regions
// are not set up anew, so the remount works on what Boot made.
void ApiTest::Cycle(platform::storage::PowerCycle mode) {
    int volumes = Volume(2) != nullptr ? 2 : 1;
    platform::storage::CyclePower(mode);
    for (int n = 1; n <= volumes; n++)
        ASSERT_TRUE(LoadFSDEx(HANDLE(uintptr_t(n)), u"QORFSD.dll", LOADFSD_SYNCH)) << GetLastError();
    Changes();
}

HANDLE ApiTest::Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition,
                     DWORD flags) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

HANDLE ApiTest::OpenVolume(const std::u16string& disk) {
    return CreateFileW((disk + u"\\VOL1:").c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

void ApiTest::Put(const std::u16string& path, const Bytes& bytes) {
    HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr)) << GetLastError();
    ASSERT_EQ(written, bytes.size());
    ASSERT_TRUE(CloseHandle(h));
}

// The loop ends on a read that returns nothing: 3000 bytes take two reads of 1500 and a third of
// 0. A failed open yields an empty result, with the failure already recorded.
Bytes ApiTest::Get(const std::u16string& path) {
    HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    if (h == INVALID_HANDLE_VALUE) return {};
    Bytes out;
    uint8_t chunk[1500];
    for (;;) {
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(h, chunk, sizeof(chunk), &got, nullptr)) << GetLastError();
        if (got == 0) break;
        out.insert(out.end(), chunk, chunk + got);
    }
    EXPECT_EQ(out.size(), Size(h));
    CloseHandle(h);
    return out;
}

// Walks the tree with a stack of folders still to list, starting from the root as an empty string.
// Nothing here skips "." or "..", so the walk counts on the search not reporting them.
VolumeModel ApiTest::Read() {
    VolumeModel model;
    std::vector<std::u16string> folders{u""};
    while (!folders.empty()) {
        std::u16string folder = folders.back();
        folders.pop_back();
        WIN32_FIND_DATAW data;
        HANDLE s = FindFirstFileW(P(folder + u"\\*").c_str(), &data);
        if (s == INVALID_HANDLE_VALUE) {
            // An empty folder has no first entry, so this error is the normal answer there.
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
            continue;
        }
        do {
            std::u16string path = folder + u"\\" + data.cFileName;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                model.Dir(path);
                folders.push_back(path);
            } else {
                Bytes b = Get(P(path));
                EXPECT_EQ(b.size(), data.nFileSizeLow) << std::string(path.begin(), path.end());
                model.File(path, b);
            }
        } while (FindNextFileW(s, &data));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
        FindClose(s);
    }
    return model;
}

// Gives one line per entry in key order, so a mismatch prints as readable text. Contents shrink to
// size and a 32-bit sum: a file \A holding the bytes 1 and 2 gives "\A 2 21", as 1 * 31 + 2 is 33,
// or hex 21.
std::string ApiTest::Describe(const VolumeModel& model) {
    std::ostringstream out;
    for (const auto& [path, e] : model.entries) {
        out << std::string(path.begin(), path.end());
        if (e.directory) {
            out << "/\n";
            continue;
        }
        uint32_t sum = 0;
        for (uint8_t b : e.bytes) sum = sum * 31 + b;
        out << " " << e.bytes.size() << " " << std::hex << sum << std::dec << "\n";
    }
    return out.str();
}
