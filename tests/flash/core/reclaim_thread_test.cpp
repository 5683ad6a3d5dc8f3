// The background reclaim thread: its bursts and their 21 % floor, its
// priority and clean stop, reclaims beside foreground writers, and how it
// records a failure and starts again.
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "medium_fixture.h"
#include "platform/faults.h"
#include "platform/kobjects.h"

namespace flash = platform::flash;

namespace {

class ReclaimThreadTest : public MediumFixture {
protected:
    // Three units of 100 fragments.
    void Open() {
        // Units of 101 KB leave 100 fragments after the first, so a number of dirty fragments is
        // also a percentage. Of the three units two hold data and one is the spare.
        Create(101 * 1024, 3);
        ASSERT_EQ(Format(), STATUS_SUCCESS);
    }

    void Dirty(WORD unit, int count) {
        for (int i = 0; i < count; i++) {
            FragmentAddress a = Store(uint8_t(i), FRAGMENT_KIND_STORE, unit);
            // Checks that the allocation went to the requested unit. If it spilled into another,
            // the percentages the tests rely on would be wrong.
            ASSERT_EQ(a.unit, unit);
            ASSERT_EQ(FragmentDiscard(ctx(), &a), STATUS_SUCCESS);
        }
    }

    ReclaimThreadStatistics Statistics() {
        ReclaimThreadStatistics s{};
        EXPECT_EQ(GetReclaimThreadStatistics(ctx(), &s), STATUS_SUCCESS);
        return s;
    }

    // Kicks and waits (in real time, without a bound on the outcome) until
    // the burst it started has ended.
    ReclaimThreadStatistics KickAndWait() {
        // The count is read before the kick. Read afterwards, it could already include the burst
        // just started, and the wait would look for one more that never comes.
        DWORD bursts = Statistics().bursts;
        EXPECT_EQ(KickReclaimThread(ctx()), STATUS_SUCCESS);
        return WaitForBursts(bursts + 1);
    }

    ReclaimThreadStatistics WaitForBursts(DWORD bursts) {
        // Polls for 20000 rounds of at least 1 ms, so a thread that hangs fails the check below
        // after some 20 seconds instead of blocking the run.
        for (int i = 0; i < 20000 && Statistics().bursts < bursts; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ReclaimThreadStatistics s = Statistics();
        EXPECT_GE(s.bursts, bursts);
        return s;
    }
};

struct BurstCase {
    int dirty0, dirty1;  // of 100 fragments, in units 0 and 1
    DWORD reclaims;
};

class BurstTest : public ReclaimThreadTest, public ::testing::WithParamInterface<BurstCase> {};

// The floor is checked again after each reclaim. With 30 and 25 dirty both units are taken in one
// burst; with 30 and 20 the second is below 21 and stays. A burst that reclaims nothing still
// counts as ended, which the 20 and 0 case needs.
TEST_P(BurstTest, ReclaimsWhileTheDirtiestUnitIsAtLeast21Percent) {
    const BurstCase& c = GetParam();
    Open();
    Dirty(0, c.dirty0);
    Dirty(1, c.dirty1);
    ReclaimThreadStatistics s = KickAndWait();
    EXPECT_EQ(s.reclaims, c.reclaims);
    EXPECT_EQ(s.firstError, STATUS_SUCCESS);
    ExpectTableMatchesMedium();
}

INSTANTIATE_TEST_SUITE_P(Percent, BurstTest,
                         ::testing::Values(BurstCase{20, 0, 0}, BurstCase{21, 0, 1},
                                           BurstCase{30, 0, 1}, BurstCase{30, 25, 2},
                                           BurstCase{30, 20, 1}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) {
                             const BurstCase& c = info.param;
                             return "Dirty" + std::to_string(c.dirty0) + "And" +
                                    std::to_string(c.dirty1);
                         });

TEST_F(ReclaimThreadTest, RunsAtPriorityFiveAndStopsCleanly) {
    // Taken before the medium is opened, so the comparison after the close covers the handles the
    // opening created, the thread's included.
    size_t handles = platform::kobjects::OpenHandles();
    Open();
    ASSERT_NE(ctx()->reclaim.thread.load(), nullptr);
    EXPECT_EQ(GetThreadPriority(ctx()->reclaim.thread.load()), 5);
    Dirty(0, 30);
    EXPECT_EQ(KickReclaimThread(ctx()), STATUS_SUCCESS);
    EXPECT_EQ(KickReclaimThread(ctx()), STATUS_SUCCESS);
    // Stopping while the kicks may still be pending: the thread is joined.
    EXPECT_EQ(CloseMedium(ctx()), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->reclaim.thread.load(), nullptr);
    EXPECT_EQ(platform::kobjects::OpenHandles(), handles);
    EXPECT_EQ(KickReclaimThread(ctx()), STATUS_SEMAPHORE_FAILED) << "no thread after the close";
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
    ExpectTableMatchesMedium();
}

// Two writers, serialised as the volume lock serialises file operations,
// store, discard and release the thread; the thread transfers units under
// them, mirroring what they write during each copy.
TEST_F(ReclaimThreadTest, ReclaimsUnderForegroundWriters) {
    // Six units hold 186 fragments at most, while the two writers store 600. The run can only get
    // through if dirty fragments are reclaimed on the way.
    Create(0x8000, 6);
    ASSERT_EQ(Format(), STATUS_SUCCESS);
    std::mutex volume;
    std::map<uint32_t, uint8_t> live;  // address -> fill
    // Packs the unit into the upper and the fragment into the lower 16 bits; the check after the
    // mount unpacks it the same way. Addresses stay usable across transfers, so a key remains
    // correct when its unit moves.
    auto key = [](FragmentAddress a) { return uint32_t(a.unit) << 16 | a.fragment; };
    auto writer = [&](int seed) {
        std::mt19937 random(seed);
        std::vector<FragmentAddress> mine;
        for (int i = 0; i < 300; i++) {
            // Held for the whole round, so it guards the shared map as well as the fragment calls.
            // The reclaim thread does not take it and can run between any two of them.
            std::lock_guard<std::mutex> hold(volume);
            uint8_t fill = uint8_t(random());
            FragmentAddress a{};
            ASSERT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
            Bytes data = Pattern(fill, 1024);
            ASSERT_EQ(FragmentWriteHead(ctx(), &a, 512, data.data(), TRUE), STATUS_SUCCESS);
            ASSERT_EQ(FragmentWrite(ctx(), &a, 512, 512, data.data() + 512), STATUS_SUCCESS);
            ASSERT_EQ(FragmentCommit(ctx(), &a), STATUS_SUCCESS);
            live[key(a)] = fill;
            mine.push_back(a);
            // The thirteenth fragment triggers a discard, so each writer ends with 12 live ones
            // and the rest of its 300 become dirty.
            if (mine.size() > 12) {
                size_t victim = random() % mine.size();
                ASSERT_EQ(FragmentDiscard(ctx(), &mine[victim]), STATUS_SUCCESS);
                live.erase(key(mine[victim]));
                mine.erase(mine.begin() + long(victim));
            }
            ASSERT_EQ(KickReclaimThread(ctx()), STATUS_SUCCESS);
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    ReclaimThreadStatistics s = Statistics();
    EXPECT_GT(s.reclaims, 0u);
    EXPECT_EQ(s.firstError, STATUS_SUCCESS);
    ASSERT_EQ(CloseMedium(ctx()), STATUS_SUCCESS);

    // A fresh context forces the mount to rebuild its state from the flash, so the checks below
    // see what was really written.
    ctx_ = std::make_unique<VolumeContext>();
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
    for (const auto& [k, fill] : live) {
        FragmentAddress at{WORD(k >> 16), WORD(k & 0xFFFF)};
        EXPECT_EQ(State(at), FRAGMENT_VALID) << at.unit << ":" << at.fragment;
        EXPECT_EQ(Read(at), Pattern(fill, 1024)) << at.unit << ":" << at.fragment;
    }
    // The loop above finds lost or damaged fragments. Counting the valid ones also finds extras,
    // such as a discarded fragment that a transfer brought back. Each hit becomes the starting
    // point of the next search.
    DWORD valid = 0;
    FragmentAddress from{UNIT_NONE, UNIT_NONE}, next{};
    while (FragmentEnumerate(ctx(), &from, &next, 0xFF, FRAGMENT_VALID) == STATUS_SUCCESS) {
        valid++;
        from = next;
    }
    EXPECT_EQ(valid, live.size());
    ExpectTableMatchesMedium();
}

TEST_F(ReclaimThreadTest, RecordsItsFirstFailureAndGoesOnAtTheNextRelease) {
    Open();
    Dirty(0, 30);
    flash::Knobs knobs = flash::CurrentKnobs();
    knobs.callFault = flash::CallFault::DeviceStatus;
    knobs.callFaultStatus = 5;
    knobs.callFaultOp = KFLASH_OP_PROGRAM;
    knobs.callFaultAt = 1;
    flash::Configure(knobs);
    ReclaimThreadStatistics s = KickAndWait();
    EXPECT_EQ(s.firstError, 0x8901u);
    EXPECT_EQ(s.reclaims, 0u);

    Dirty(1, 40);
    s = KickAndWait();
    // Units 0 and 1, with 30 and 40 dirty, are both reclaimed now. The failed attempt added
    // nothing to the count, and the unit it left behind is made up for.
    EXPECT_EQ(s.reclaims, 2u);
    EXPECT_EQ(s.firstError, 0x8901u) << "the first failure stays recorded";
}

TEST_F(ReclaimThreadTest, AThreadEndedByAFailedWaitIsStartedAgain) {
    Open();
    KickAndWait();
    HANDLE first = ctx()->reclaim.thread.load();
    // The fault stays armed until it is disarmed below, so the thread meets it whenever it next
    // waits.
    platform::faults::Arm(platform::faults::Point::Wait, 0, -1);
    KickReclaimThread(ctx());
    DWORD code = STILL_ACTIVE;
    for (int i = 0; i < 20000 && GetExitCodeThread(first, &code) && code == STILL_ACTIVE; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Disarmed before the assertion, so the waits that follow are not refused and a failing test
    // does not carry the fault along.
    platform::faults::Disarm(platform::faults::Point::Wait);
    ASSERT_NE(code, STILL_ACTIVE);
    EXPECT_EQ(Statistics().firstError, STATUS_SEMAPHORE_FAILED);

    Dirty(0, 30);
    // The statistics run on across the restart of the thread, so the new reclaim is measured
    // against the count before the kick.
    DWORD reclaims = Statistics().reclaims;
    ASSERT_EQ(KickReclaimThread(ctx()), STATUS_SUCCESS);
    for (int i = 0; i < 20000 && Statistics().reclaims == reclaims; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Statistics().reclaims, reclaims + 1);
    // The restarted thread must be given its priority again, as a new thread does not take it over
    // from the one that ended.
    EXPECT_EQ(GetThreadPriority(ctx()->reclaim.thread.load()), 5);
}

}  // namespace
