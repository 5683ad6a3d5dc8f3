// Power cuts in the moves and header rewrites of a small, nearly full
// volume, through the Win32 calls and the boot path: after each cut and
// boot the volume holds one name for a moved file, takes more work, and
// mounts again; a repair leaves nothing for the next boot to write.
#include <gtest/gtest.h>

#include <functional>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "small_volume.h"
#include "wstr.h"

namespace flash = platform::flash;
using powercut::FileNode;
using powercut::FileTree;
using powercut::OnVolume;
using Mode = flash::CutMode;

namespace {

constexpr uint64_t kStart = 134168400000000000ull;  // 2026-03-01 12:00 UTC
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The order and the length matter: the parameterized suite takes one instance per entry, and the
// long cycle test picks its mode with cycle % 4, so an entry added here needs that divisor changed
// as well.
const Mode kModes[] = {Mode::Drop, Mode::Complete, Mode::Tear, Mode::Prefix};

// Byte i is seed * 37 + i * 13 + i / 128, cut to eight bits. The last term keeps neighbouring
// 256-byte blocks apart: with seed 1, byte 0 is 37 and byte 256 is 39. A block written to the
// wrong place therefore shows up in a compare. The pattern repeats after 32 KiB, and seeds 256
// apart give the same bytes.
std::vector<uint8_t> Fill(size_t n, unsigned seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed * 37u + i * 13u + (i >> 7));
    return b;
}

std::string Name(Mode m) { return powercut::ModeName(m); }

std::string Names(const FileTree& t) {
    std::string s;
    for (const auto& [p, n] : t) s += platform::ToUtf8(p) + " ";
    return s;
}

// The fixture builds one volume in SetUp and keeps its flash as a snapshot in start_. A run goes
// back to that snapshot with Start, arms a cut with Arm, makes the call and comes back through
// CutAndBoot, so no run sees what an earlier one left on the flash.
class FileCutTest : public ::testing::Test {
protected:
    // Ends with the volume saved and shut down, not mounted, so a test has to call Start(start_)
    // before its first file call. The clock is virtual from the beginning, which keeps creation
    // times the same from run to run.
    void SetUp() override {
        platform::Reset();
        platform::clock::UseVirtualTime();
        platform::clock::SetVirtualUtcStart(kStart);
        // The strict flash settings have to be in force before the first boot, so this comes first
        // although no cut is armed.
        Arm(0, Mode::None);
        ASSERT_EQ(powercut::BootSmallVolume(), 0u);
        std::string why;
        // Taken before the first directory is made. The test that deletes everything at its end
        // must come back to exactly this number.
        ASSERT_TRUE(powercut::FreeBytes(&fresh_, &why)) << why;
        for (const char16_t* d : {u"\\ballast", u"\\da", u"\\db"})
            ASSERT_TRUE(CreateDirectoryW(OnVolume(d).c_str(), nullptr));
        // The sizes run from 1185 bytes (b5: 1000 + 6185 % 6000) to 6503 bytes (b19), so the files
        // end at different places within their fragments. The index is also the seed, which gives
        // each file its own bytes.
        for (unsigned i = 1; i <= 20; i++)
            Put(u"\\ballast\\b" + Number(i), Fill(1000 + (i * 1237u) % 6000u, i));
        Put(u"\\da\\f3", Fill(2500, 40));
        Put(u"\\db\\g1", Fill(1800, 41));
        ASSERT_TRUE(powercut::FreeBytes(&free_, &why)) << why;
        Save(&start_);
    }
    // A test that stops at a failed assertion may leave the flash without power and files open.
    // The mount goes first, then the flash is powered again, and the resets come last.
    void TearDown() override {
        platform::storage::CyclePower(platform::storage::PowerCycle::Cut);
        flash::PowerOn();
        platform::devices::Reset();
        platform::Reset();
    }

    // to_string gives plain ASCII digits, so widening them one by one is a valid conversion to
    // UTF-16: 12 becomes u"12".
    static std::u16string Number(unsigned n) {
        std::u16string s;
        for (char c : std::to_string(n)) s += char16_t(c);
        return s;
    }
    // Cut 0 means no cut, and the mode is then ignored. The knobs are built anew on each call, so
    // arming with 0 also takes back an earlier cut. The counters are cleared last: CountedOps()
    // afterwards counts from here, and cut n is meant for the n-th operation after this call.
    static void Arm(uint32_t cut, Mode mode, uint32_t seed = 0) {
        flash::Knobs k;
        k.strict = true;
        k.requireFlashControl = true;
        k.log = false;
        if (cut != 0) {
            k.cutMode = mode;
            k.cutAt = cut;
            k.tearSeed = seed;
        }
        flash::Configure(k);
        flash::ClearCounters();
    }
    // Replaces a file that is already there. The assertions return from Put alone and not from its
    // caller, which goes on unless it asks HasFatalFailure().
    void Put(const std::u16string& path, const std::vector<uint8_t>& bytes) {
        HANDLE h = CreateFileW(OnVolume(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr)) << GetLastError();
        ASSERT_TRUE(CloseHandle(h));
    }
    // The flash after a clean shutdown.
    void Save(flash::Snapshot* s) {
        // The volume is no longer mounted after this and open handles are of no more use. A caller
        // that wants to go on working calls Start with the snapshot, as the filling loop below
        // does.
        platform::storage::CyclePower(platform::storage::PowerCycle::CleanShutdown);
        flash::TakeSnapshot(s);
    }
    // The running mount is dropped before the flash is overwritten, since it would otherwise go on
    // with a picture of the old contents. The boot's own operations are counted after this, so
    // callers arm again right before the call they want to measure or cut.
    void Start(const flash::Snapshot& s) {
        platform::storage::CyclePower(platform::storage::PowerCycle::Cut);
        flash::PowerOn();
        ASSERT_TRUE(flash::RestoreSnapshot(s));
        Arm(0, Mode::None);
        ASSERT_EQ(powercut::BootSmallVolume(), 0u);
    }
    // The power goes (when the cut has not already taken it) and comes back:
    // the boot's status, 0 when the volume mounts.
    static uint32_t CutAndBoot() {
        // The counters are cleared just before the boot, so after a return CountedOps() is what
        // this boot wrote. The repair count and the check for a quiet second boot both read it
        // that way.
        platform::storage::CyclePower(platform::storage::PowerCycle::Cut);
        flash::PowerOn();
        Arm(0, Mode::None);
        return powercut::BootSmallVolume();
    }
    static FileTree Tree() {
        // A function that returns a value cannot use the ASSERT macros, so a failed listing marks
        // the test as failed and what was read up to then is returned.
        FileTree t;
        std::string why;
        EXPECT_TRUE(powercut::ReadFileTree(&t, &why)) << why;
        return t;
    }
    // Two boots in a row after a repair: the first may finish nothing the
    // repair left, so both write only their mount mark.
    static void ExpectSecondBootWritesNothing(const std::string& where) {
        // The caller has already booted once after the cut. Each count is fetched before the next
        // CutAndBoot, which clears it. The two are compared with each other, so the cost of a
        // mount mark need not be known here.
        ASSERT_EQ(CutAndBoot(), 0u) << where;
        const uint64_t second = powercut::CountedOps();
        ASSERT_EQ(CutAndBoot(), 0u) << where;
        const uint64_t third = powercut::CountedOps();
        EXPECT_EQ(second, third) << where << ": the boot after the repair writes " << second
                                 << " flash operations, one more boot " << third;
    }
    // The counted operations of `call` on the volume as `s` left it.
    uint32_t Count(const flash::Snapshot& s, const std::function<void()>& open,
                   const std::function<BOOL()>& call) {
        // The boot and the opening of files stay out of the count because the counters are cleared
        // after them. The result is the upper bound of a cut loop, which holds only if the loop
        // prepares the volume with the same steps in the same order. The volume is left changed.
        Start(s);
        open();
        Arm(0, Mode::None);
        EXPECT_TRUE(call()) << GetLastError();
        return uint32_t(powercut::CountedOps());
    }

    flash::Snapshot start_;
    // fresh_ is the free space of the volume before anything was put on it.
    uint64_t fresh_ = 0, free_ = 0;
    // Never closed by the tests: the power cycle ends the mount they belong to, and the next
    // OpenSome writes over the values.
    HANDLE held_[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
};

// The cuts of one mode.
class FileCutModeTest : public FileCutTest, public ::testing::WithParamInterface<Mode> {};

// A few files stay open over the call, as an application keeps them.
void OpenSome(HANDLE* held) {
    // Neither file is the source or the destination of a move case, so these handles do not stand
    // in the way of the calls under test.
    held[0] = CreateFileW(OnVolume(u"\\ballast\\b5").c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    held[1] = CreateFileW(OnVolume(u"\\db\\g1").c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                          OPEN_EXISTING, 0, nullptr);
}

// The paths are relative to the volume; OnVolume adds the root. With replace set the destination
// must exist, without it the name must be free.
struct MoveCase {
    const char* name;
    std::u16string from, to;
    bool replace;  // over an existing file
};

// A move cut at each of its flash operations, in each cut mode: the boot
// finds the file under one name with its bytes and nothing else changed;
// ordinary work on the moved file follows, and the next boot mounts and
// finds it.
TEST_P(FileCutModeTest, AMoveCutAnywhereLeavesOneNameAndTheVolumeMountsAfterMoreWork) {
    // The second case replaces the 2500 bytes of f3 with the 6318 bytes of b14, so the contents
    // tell which of the two files stands under the name.
    const MoveCase cases[] = {
        {"across directories", u"\\ballast\\b2", u"\\da\\f2", false},
        {"over an existing file", u"\\ballast\\b14", u"\\da\\f3", true},
    };
    for (const MoveCase& m : cases) {
        auto call = [&]() -> BOOL {
            // The two calls take their names in opposite order: DeleteAndRenameFile wants the
            // destination first, MoveFileW the source.
            return m.replace ? DeleteAndRenameFile(OnVolume(m.to).c_str(), OnVolume(m.from).c_str())
                             : MoveFileW(OnVolume(m.from).c_str(), OnVolume(m.to).c_str());
        };
        Start(start_);
        const FileTree before = Tree();
        const uint32_t ops = Count(start_, [&] { OpenSome(held_); }, call);
        // The loop below runs from 1 to ops, so a count near zero would let the test pass with
        // hardly a cut made.
        ASSERT_GT(ops, 3u) << m.name;
        const Mode mode = GetParam();
        {
            for (uint32_t cut = 1; cut <= ops; cut++) {
                const std::string where = std::string(m.name) + ", cut " + std::to_string(cut) + " " + Name(mode);
                Start(start_);
                OpenSome(held_);
                // The cut number doubles as the seed of the tear: cuts differ in how they tear,
                // and a failing one can be repeated from its message.
                Arm(cut, mode, cut);
                // The result is not looked at, since the power goes during the call. What counts
                // is what the next boot finds.
                call();
                // The power must be off here. If it were still on, the armed number was never
                // reached and the run would have tested an uncut move.
                ASSERT_FALSE(flash::PowerIsOn()) << where;
                ASSERT_EQ(CutAndBoot(), 0u) << where;
                FileTree seen = Tree();
                // The name alone does not prove the move: in the replacing case the destination
                // exists beforehand with its own bytes, so these are compared with the source's as
                // well.
                const bool moved = seen.count(m.to) != 0 && seen[m.to].bytes == before.at(m.from).bytes;
                const bool stayed = seen.count(m.from) != 0;
                // The two flags must differ. Both true means that the file has two names, both
                // false that it was lost or that its bytes are not whole.
                EXPECT_NE(moved, stayed) << where << ": the file has " << (moved ? "both names" : "no name");
                FileTree expected = before;
                // The whole node goes to the new name, so attributes and creation time have to
                // follow the file. A replacing move may also stop with the destination gone and
                // the source still under its old name; no other file may change in either case.
                if (moved) {
                    expected[m.to] = before.at(m.from);
                    expected.erase(m.from);
                } else if (m.replace && seen.count(m.to) == 0) {
                    expected.erase(m.to);  // the destination went first
                }
                EXPECT_TRUE(seen == expected) << where << ": other files changed";

                // Ordinary work on the file under the name it has now.
                const std::u16string file = moved ? m.to : m.from;
                EXPECT_TRUE(SetFileAttributesW(OnVolume(u"\\ballast\\b7").c_str(), FILE_ATTRIBUTE_READONLY));
                // TRUNCATE_EXISTING fails on a name that does not exist, so this open also proves
                // that the name from the listing can be used.
                HANDLE h = CreateFileW(OnVolume(file).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                       TRUNCATE_EXISTING, 0, nullptr);
                ASSERT_NE(h, INVALID_HANDLE_VALUE) << where << ": " << GetLastError();
                HANDLE f5 = CreateFileW(OnVolume(u"\\f5").c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                        nullptr, OPEN_ALWAYS, 0, nullptr);
                EXPECT_NE(f5, INVALID_HANDLE_VALUE) << where;
                const std::vector<uint8_t> data = Fill(138, 9);
                DWORD n = 0;
                // The file has just been emptied, so writing 138 bytes at 1940 leaves a gap in
                // front of them and a file of 2078 bytes. The gap is expected to read as 0xFF,
                // like erased flash.
                EXPECT_NE(SetFilePointer(h, 1940, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
                EXPECT_TRUE(WriteFile(h, data.data(), DWORD(data.size()), &n, nullptr)) << where;
                std::vector<uint8_t> back(1940, 0xFF);
                back.insert(back.end(), data.begin(), data.end());
                // One byte more than expected is asked for. A file that is too long then gives a
                // larger count, and the compare after the resize fails.
                std::vector<uint8_t> read(back.size() + 1);
                SetFilePointer(h, 0, nullptr, FILE_BEGIN);
                EXPECT_TRUE(ReadFile(h, read.data(), DWORD(read.size()), &n, nullptr));
                read.resize(n);
                EXPECT_TRUE(read == back) << where;
                EXPECT_TRUE(CloseHandle(h));
                EXPECT_TRUE(CloseHandle(f5));
                expected[file].bytes = back;
                expected[u"\\ballast\\b7"].attributes = FILE_ATTRIBUTE_READONLY;
                expected[u"\\f5"] = FileNode{};

                // There is no clean shutdown before this boot, so what was written through the
                // closed handles must already be on the flash.
                ASSERT_EQ(CutAndBoot(), 0u) << where << ": the volume no longer mounts";
                FileTree again = Tree();
                // Creation times are taken over from the expectation and so not judged here; the
                // node expected for the new \f5 cannot know the time the volume gave it. A name
                // that is not expected still fails the compare below.
                for (auto& [p, node] : again) node.created = expected.count(p) ? expected[p].created : node.created;
                EXPECT_TRUE(again == expected) << where << ": the work after the repair is not all there";
                ExpectSecondBootWritesNothing(where);
                // An ASSERT inside ExpectSecondBootWritesNothing leaves just that helper, so the
                // sweep is stopped here.
                if (HasFatalFailure()) return;
            }
        }
    }
}

// A rename that changes only the case, torn by the cut, and the repair's
// first operation lost to a second cut: the boot after repairs, more work
// follows, and the volume mounts again.
TEST_P(FileCutModeTest, ACaseOnlyRenameCutTwiceThenWorkedOnMountsAgain) {
    // The volume's listing keeps the case of a name and the tree's keys are compared exactly, so
    // f3 and F3 are two different entries for the checks below.
    auto call = [] { return MoveFileW(OnVolume(u"\\da\\f3").c_str(), OnVolume(u"\\da\\F3").c_str()); };
    Start(start_);
    const FileTree before = Tree();
    const uint32_t ops = Count(start_, [] {}, call);
    const Mode mode = GetParam();
    for (uint32_t cut = 1; cut <= ops; cut++) {
            // The repair's own operations: its first and its last.
            Start(start_);
            Arm(cut, mode, cut);
            call();
            // A trial run: the cut is made once and the repairing boot runs undisturbed to learn
            // how many operations it takes. A boot that fails gives 0, and the loop then still
            // makes its run with the first operation cut.
            const uint32_t repair = CutAndBoot() == 0 ? uint32_t(powercut::CountedOps()) : 0;
            std::vector<uint32_t> second{1};
            // With five repair operations the second cuts are 1 and 5. With a single one, first
            // and last are the same and one run is enough.
            if (repair > 1) second.push_back(repair);
            for (uint32_t r : second) {
                const std::string where = "cut " + std::to_string(cut) + " " + Name(mode) + ", repair cut " +
                                          std::to_string(r) + " drop";
                // The trial boot has already repaired the volume, so the state is made again from
                // the snapshot with the same cut, mode and seed.
                Start(start_);
                Arm(cut, mode, cut);
                call();
                ASSERT_FALSE(flash::PowerIsOn()) << where;
                // CutAndBoot cannot be used for this boot, because it disarms the cut. The power
                // cycle is written out here so that a cut can be armed between it and the boot.
                platform::storage::CyclePower(platform::storage::PowerCycle::Cut);
                flash::PowerOn();
                Arm(r, Mode::Drop);
                // This boot is meant to be cut, so its status says nothing. The uncut boot after
                // it is the one that has to mount.
                powercut::BootSmallVolume();
                ASSERT_EQ(CutAndBoot(), 0u) << where;
                FileTree seen = Tree();
                const bool lower = seen.count(u"\\da\\f3") != 0, upper = seen.count(u"\\da\\F3") != 0;
                ASSERT_NE(lower, upper) << where;
                const std::u16string file = lower ? u"\\da\\f3" : u"\\da\\F3";
                EXPECT_TRUE(seen[file].bytes == before.at(u"\\da\\f3").bytes) << where;

                HANDLE h = CreateFileW(OnVolume(file).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
                ASSERT_NE(h, INVALID_HANDLE_VALUE) << where << ": " << GetLastError();
                // The expected bytes follow the calls: the file has 2500 bytes, 700 written at
                // 2200 replace its last 300 and add 400, which makes 2900, and the new end at 1300
                // leaves the first 1300 of the original.
                std::vector<uint8_t> bytes = before.at(u"\\da\\f3").bytes;
                const std::vector<uint8_t> data = Fill(700, 12);
                DWORD n = 0;
                SetFilePointer(h, 2200, nullptr, FILE_BEGIN);
                EXPECT_TRUE(WriteFile(h, data.data(), DWORD(data.size()), &n, nullptr)) << where;
                bytes.resize(2200);
                bytes.insert(bytes.end(), data.begin(), data.end());
                SetFilePointer(h, 1300, nullptr, FILE_BEGIN);
                EXPECT_TRUE(SetEndOfFile(h)) << where;
                bytes.resize(1300);
                const FILETIME c{0x11112222u, 0x01D9AAAAu}, a{0x33334444u, 0x01D9BBBBu},
                    w{0x55556666u, 0x01D9CCCCu};
                EXPECT_TRUE(SetFileTime(h, &c, &a, &w)) << where << ": " << GetLastError();
                EXPECT_TRUE(CloseHandle(h));

                ASSERT_EQ(CutAndBoot(), 0u) << where << ": the volume no longer mounts";
                FileTree again = Tree();
                ASSERT_EQ(again.count(file), 1u) << where;
                EXPECT_TRUE(again[file].bytes == bytes) << where;
                ExpectSecondBootWritesNothing(where);
                if (HasFatalFailure()) return;
            }
        }
}

// The creation time is part of the header: its rewrite on a volume with
// little or no free space left either is refused for want of room, writing
// nothing, or, cut anywhere, leaves a volume that mounts, whose repair
// finishes at once, and on which the file's times can be set again.
TEST_P(FileCutModeTest, ACreationTimeRewriteOnAFullVolumeCutAnywhereMountsAndIsFinished) {
    Start(start_);
    std::string why;
    // Big files first, then 1 KiB at a time, the volume kept at each level.
    std::vector<flash::Snapshot> levels;
    uint64_t free = 0;
    ASSERT_TRUE(powercut::FreeBytes(&free, &why)) << why;
    // Stops at 12 KiB free or a little less: a file takes at most what lies above that mark and
    // never more than 6000 bytes. The limit on k ends the loop if the free space should stop
    // shrinking.
    for (unsigned k = 0; free > 12 * 1024; k++) {
        Put(u"\\db\\fill" + Number(k), Fill(std::min<uint64_t>(free - 12 * 1024, 6000), k));
        ASSERT_TRUE(powercut::FreeBytes(&free, &why)) << why;
        ASSERT_LT(k, 100u);
    }
    HANDLE last = CreateFileW(OnVolume(u"\\db\\last").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(last, INVALID_HANDLE_VALUE);
    for (unsigned k = 0; free != 0; k++) {
        const std::vector<uint8_t> piece = Fill(1024, k);
        DWORD n = 0;
        if (!WriteFile(last, piece.data(), DWORD(piece.size()), &n, nullptr)) break;
        // Flushed before the free space is asked for, so that the piece just written is not still
        // waiting in a buffer.
        ASSERT_TRUE(FlushFileBuffers(last));
        ASSERT_TRUE(powercut::FreeBytes(&free, &why)) << why;
        // From 6 KiB down each level is kept. Saving shuts the volume down, so the file is closed
        // first and afterwards opened again on the restored volume, and the pointer goes to the
        // end because a new handle starts at 0.
        if (free <= 6 * 1024) {
            ASSERT_TRUE(CloseHandle(last));
            levels.emplace_back();
            Save(&levels.back());
            Start(levels.back());
            last = CreateFileW(OnVolume(u"\\db\\last").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
            ASSERT_NE(last, INVALID_HANDLE_VALUE);
            SetFilePointer(last, 0, nullptr, FILE_END);
        }
        ASSERT_LT(k, 100u);
    }
    CloseHandle(last);
    ASSERT_EQ(free, 0u) << "the volume is full";
    ASSERT_FALSE(levels.empty());

    const FILETIME created{0x12345678u, 0x01DA0000u};
    HANDLE h = INVALID_HANDLE_VALUE;
    auto open = [&] {
        h = CreateFileW(OnVolume(u"\\da\\f3").c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                        OPEN_EXISTING, 0, nullptr);
    };
    auto call = [&]() -> BOOL { return SetFileTime(h, &created, nullptr, nullptr); };
    const Mode mode = GetParam();
    unsigned swept = 0;
    // The fullest first; the two fullest levels that take the rewrite are cut.
    for (size_t level = levels.size(); level-- > 0 && swept < 2;) {
        Start(levels[level]);
        uint64_t levelFree = 0;
        ASSERT_TRUE(powercut::FreeBytes(&levelFree, &why)) << why;
        const FileTree before = Tree();
        // Restored a second time because the listing above has opened and read files. The counted
        // call then meets the same mount as the cut runs, which go straight from Start to open.
        Start(levels[level]);
        open();
        Arm(0, Mode::None);
        if (!call()) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL)) << levelFree << " bytes free";
            EXPECT_EQ(powercut::CountedOps(), 0u) << "a refused rewrite writes nothing";
            continue;
        }
        swept++;
        // The call in the condition above was the measured one. Its count must be taken before the
        // next Start, which clears it.
        const uint32_t ops = uint32_t(powercut::CountedOps());
        for (uint32_t cut = 1; cut <= ops; cut++) {
            const std::string where =
                std::to_string(levelFree) + " bytes free, cut " + std::to_string(cut) + " " + Name(mode);
            Start(levels[level]);
            open();
            Arm(cut, mode, cut);
            call();
            ASSERT_FALSE(flash::PowerIsOn()) << where;
            ASSERT_EQ(CutAndBoot(), 0u) << where << ": the volume does not mount";
            FileTree seen = Tree();
            // A cut may leave either the old or the new creation time, so the times are not
            // judged. Names, bytes and attributes have to be as before.
            for (auto& [p, node] : seen) node.created = before.count(p) ? before.at(p).created : node.created;
            EXPECT_TRUE(seen == before) << where << ": the files changed";
            ExpectSecondBootWritesNothing(where);
            {
                const FileTree now = Tree();
                EXPECT_EQ(now.count(u"\\da\\f3"), 1u) << where << ", after the boots: " << Names(now);
            }

            open();
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << where << ": " << GetLastError();
            const FILETIME c{0x22223333u, 0x01DA1111u}, a{0x44445555u, 0x01DA2222u}, w{0x66667777u, 0x01DA3333u};
            // Setting the times again may be refused for want of room on such a volume; another
            // error is a failure.
            if (!SetFileTime(h, &c, &a, &w)) {
                EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL)) << where << ": the times cannot be set again";
            }
            EXPECT_TRUE(CloseHandle(h));
            {
                // Listed once on the running mount and again after the next boot, so a file lost
                // from the flash can be told from one lost in the mounted picture.
                const FileTree now = Tree();
                EXPECT_EQ(now.count(u"\\da\\f3"), 1u) << where << ", before the boot: " << Names(now);
            }
            ASSERT_EQ(CutAndBoot(), 0u) << where << ": the volume no longer mounts";
            const FileTree after = Tree();
            EXPECT_EQ(after.count(u"\\da\\f3"), 1u) << where << ": " << Names(after);
            if (HasFatalFailure()) return;
        }
    }
    // If each level refused the call, no cut was made and the loop proved nothing.
    EXPECT_GT(swept, 0u) << "no level takes the rewrite";
}

// The rewrite without a cut at each level down to a full volume: the file
// stays listed with its new creation time, or the call is refused.
TEST_F(FileCutTest, ACreationTimeRewriteOnANearlyFullVolumeKeepsTheFile) {
    Start(start_);
    std::string why;
    uint64_t free = 0;
    ASSERT_TRUE(powercut::FreeBytes(&free, &why)) << why;
    for (unsigned k = 0; free > 12 * 1024; k++) {
        Put(u"\\db\\fill" + Number(k), Fill(std::min<uint64_t>(free - 12 * 1024, 6000), k));
        ASSERT_TRUE(powercut::FreeBytes(&free, &why)) << why;
    }
    // One round sets the time, lists the volume and then takes 1 KiB more. It all happens on a
    // single mount, with no boot in between.
    for (unsigned k = 0; free != 0; k++) {
        HANDLE h = CreateFileW(OnVolume(u"\\da\\f3").c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const FILETIME c{k, 0x01DA0000u};
        const BOOL ok = SetFileTime(h, &c, nullptr, nullptr);
        // Kept before CloseHandle, which may change the last error.
        const DWORD error = GetLastError();
        CloseHandle(h);
        const FileTree t = Tree();
        ASSERT_EQ(t.count(u"\\da\\f3"), 1u) << free << " bytes free, SetFileTime " << ok << " " << error;
        if (!ok) {
            EXPECT_EQ(error, DWORD(ERROR_DISK_FULL));
        }
        HANDLE last = CreateFileW(OnVolume(u"\\db\\last").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        SetFilePointer(last, 0, nullptr, FILE_END);
        const std::vector<uint8_t> piece = Fill(1024, k);
        DWORD n = 0;
        const BOOL wrote = WriteFile(last, piece.data(), DWORD(piece.size()), &n, nullptr);
        CloseHandle(last);
        ASSERT_TRUE(powercut::FreeBytes(&free, &why)) << why;
        if (!wrote) break;
    }
}

// Many cut-and-boot cycles on one volume, each cut somewhere in a round of
// moves, header rewrites, writes and deletes; then every file is deleted
// and the free space is a fresh volume's.
TEST_F(FileCutTest, ManyCutAndBootCyclesThenEverythingDeletedGivesBackAllTheSpace) {
    Start(start_);
    // Results are not checked, because the armed cut can fall into any of these calls and those
    // after it then fail. A round that runs to its end gives the ballast file its old name back,
    // so the round twenty cycles later finds it again.
    auto round = [](unsigned cycle) {
        const std::u16string a = u"\\ballast\\b" + Number(1 + cycle % 20), b = u"\\da\\m" + Number(cycle % 20);
        MoveFileW(OnVolume(a).c_str(), OnVolume(b).c_str());
        HANDLE h = CreateFileW(OnVolume(b).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        const FILETIME c{cycle, 0x01DA0000u};
        SetFileTime(h, &c, nullptr, nullptr);
        const std::vector<uint8_t> data = Fill(900 + cycle * 97 % 2000, cycle);
        DWORD n = 0;
        SetFilePointer(h, 300 + cycle * 31 % 1500, nullptr, FILE_BEGIN);
        WriteFile(h, data.data(), DWORD(data.size()), &n, nullptr);
        SetFilePointer(h, 2000 + cycle * 53 % 3000, nullptr, FILE_BEGIN);
        SetEndOfFile(h);
        CloseHandle(h);
        MoveFileW(OnVolume(b).c_str(), OnVolume(u"\\da\\M" + Number(cycle % 20)).c_str());
        MoveFileW(OnVolume(u"\\da\\M" + Number(cycle % 20)).c_str(), OnVolume(a).c_str());
        HANDLE t = CreateFileW(OnVolume(u"\\db\\t").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        WriteFile(t, data.data(), DWORD(data.size()), &n, nullptr);
        CloseHandle(t);
        // \db\t takes the place of f3, so a finished round leaves no extra file behind.
        DeleteAndRenameFile(OnVolume(u"\\da\\f3").c_str(), OnVolume(u"\\db\\t").c_str());
    };
    for (unsigned cycle = 0; cycle < 60; cycle++) {
        const std::string where = "cycle " + std::to_string(cycle);
        // The cut numbers lie between 1 and 90, and since 7 and 90 share no factor the sixty
        // cycles use sixty different ones. A round may need fewer operations than that; the power
        // then goes after it, in CutAndBoot.
        Arm(1 + cycle * 7 % 90, kModes[cycle % 4], cycle);
        round(cycle);
        ASSERT_EQ(CutAndBoot(), 0u) << where << ": the volume does not mount";
        std::string why;
        FileTree t;
        ASSERT_TRUE(powercut::ReadFileTree(&t, &why)) << where << ": " << why;
    }
    // Every file and directory deleted, deepest first.
    FileTree t = Tree();
    // A directory's path is the beginning of the paths inside it and sorts before them, so going
    // backwards empties each directory before it is removed.
    for (auto it = t.rbegin(); it != t.rend(); ++it) {
        const std::u16string p = OnVolume(it->first);
        SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_TRUE(it->second.directory ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str()))
            << platform::ToUtf8(it->first) << ": " << GetLastError();
    }
    // Booted once more so that the free space comes from a new mount and not from running totals.
    ASSERT_EQ(CutAndBoot(), 0u);
    uint64_t free = 0;
    std::string why;
    ASSERT_TRUE(powercut::FreeBytes(&free, &why)) << why;
    EXPECT_EQ(free, fresh_) << "fragments not given back: " << (fresh_ - free) / 1024;
}

// gtest makes the mode's name part of the test name, so the names have to be distinct and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, FileCutModeTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return Name(info.param); });

}  // namespace
