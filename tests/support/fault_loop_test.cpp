// The fault loop over small bodies whose uses are known: it refuses each use
// in turn and stops at the first run that meets none, tells a refusal met by
// the body from one met by a thread the body started, keeps the two kinds
// apart, and reports what a failed run left over.
#include <gtest/gtest.h>

#include <vector>

#include <windows.h>

#include "platform/platform.h"
#include "support/fault_loop.h"

namespace {

using platform::faults::Point;
using support::FaultKind;
using support::FaultLoop;
using support::FaultRun;

// Every TEST_P below runs once for each fault kind. The platform is reset on both sides, so no
// test starts from another's state.
class FaultLoopTest : public ::testing::TestWithParam<FaultKind> {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
};

// Three blocks, all given back when one is refused.
bool TakeThreeBlocks(std::vector<HLOCAL>* blocks) {
    for (int i = 0; i < 3; i++) {
        HLOCAL b = LocalAlloc(LMEM_FIXED, 8);
        if (b == nullptr) {
            // When the third block is refused, the two already taken go back here, so a refused
            // run leaves nothing over.
            for (HLOCAL taken : *blocks) LocalFree(taken);
            blocks->clear();
            return false;
        }
        blocks->push_back(b);
    }
    return true;
}

// Three allocations make four runs: uses 1, 2 and 3 are refused in turn, and the fourth run meets
// no refusal.
TEST_P(FaultLoopTest, RefusesEachUseInTurnUntilARunMeetsNone) {
    std::vector<HLOCAL> blocks;
    std::vector<FaultRun> seen;
    FaultLoop loop;
    loop.point = Point::Alloc;
    loop.kind = GetParam();
    loop.body = [&] { return TakeThreeBlocks(&blocks); };
    loop.check = [&](const FaultRun& run) {
        seen.push_back(run);
        // Matters in the run that succeeds: its three blocks must be freed before the leftovers
        // are compared.
        for (HLOCAL b : blocks) LocalFree(b);
        blocks.clear();
    };
    const support::FaultLoopResult result = support::RunFaultLoop(loop);
    EXPECT_TRUE(result.Clean()) << result;
    EXPECT_EQ(result.refused, 3u);
    EXPECT_EQ(result.runs, 4u);
    ASSERT_EQ(seen.size(), 4u);
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].n, i + 1);
        EXPECT_EQ(seen[i].kind, GetParam());
        EXPECT_EQ(seen[i].met, i < 3);
        EXPECT_FALSE(seen[i].metElsewhere);
        EXPECT_EQ(seen[i].ok, i == 3);
        EXPECT_EQ(seen[i].refusals, i < 3 ? 1u : 0u);  // the body stops at its first refusal
    }
}

// A campaign in parts: uses 2 to 2 refused and the loop ends without a
// problem; from use 3 on to the run that meets none.
TEST_P(FaultLoopTest, ACampaignSplitIntoParts) {
    std::vector<HLOCAL> blocks;
    std::vector<uint32_t> seen;
    FaultLoop loop;
    // The point is not set here; a FaultLoop starts out with Alloc.
    loop.kind = GetParam();
    loop.body = [&] { return TakeThreeBlocks(&blocks); };
    loop.check = [&](const FaultRun& run) {
        seen.push_back(run.n);
        for (HLOCAL b : blocks) LocalFree(b);
        blocks.clear();
    };
    loop.first = 2;
    loop.last = 2;
    const support::FaultLoopResult head = support::RunFaultLoop(loop);
    EXPECT_TRUE(head.problems.empty()) << head;
    // Ending at `last` is not running through, so Clean() would be false here; that is why the
    // problems are checked alone.
    EXPECT_FALSE(head.ranThrough);
    EXPECT_EQ(head.refused, 1u);
    // Run 3 refuses the last block and run 4 meets no refusal, so this part counts one refused
    // use.
    loop.first = 3;
    loop.last = 0;
    const support::FaultLoopResult tail = support::RunFaultLoop(loop);
    EXPECT_TRUE(tail.Clean()) << tail;
    EXPECT_EQ(tail.refused, 1u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{2, 3, 4}));
}

// A block and an event; the block stays behind when the event is refused.
TEST_P(FaultLoopTest, ReportsWhatARefusedRunLeavesBehind) {
    HLOCAL block = nullptr;
    HANDLE event = nullptr;
    FaultLoop loop;
    loop.point = Point::Alloc;
    loop.kind = GetParam();
    loop.body = [&] {
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) return false;
        // With use 1 refused once, this block is null, yet the second passes and the body
        // succeeds. With use 1 refused for good, both fail and nothing is held. Only use 2 leaves
        // this block behind.
        block = LocalAlloc(LMEM_FIXED, 8);
        HLOCAL second = LocalAlloc(LMEM_FIXED, 8);
        if (second == nullptr) {
            CloseHandle(event);  // forgets the first block
            event = nullptr;
            return false;
        }
        LocalFree(second);
        return true;
    };
    HLOCAL leaked = nullptr;
    loop.check = [&](const FaultRun& run) {
        if (run.ok) {
            LocalFree(block);
            CloseHandle(event);
        } else if (block != nullptr) {
            // Keeps the block without freeing it, so the loop finds it left over and the test can
            // still free it at the end.
            leaked = block;
        }
        // Cleared for the next run, which may end before the body sets it again.
        block = nullptr;
    };
    const support::FaultLoopResult result = support::RunFaultLoop(loop);
    EXPECT_FALSE(result.Clean());
    EXPECT_TRUE(result.ranThrough);
    EXPECT_EQ(result.refused, 2u);
    // Run 3 starts with the leaked block already counted, so it adds no second problem.
    ASSERT_EQ(result.problems.size(), 1u) << result;
    EXPECT_EQ(result.problems[0],
              std::string("Alloc refused at use 2 (") + support::Name(GetParam()) +
                  "): left over: 1 allocation more");
    // Freed only after the loop, since freeing it in the check would hide the leftover being
    // tested.
    LocalFree(leaked);
}

// The body tries once more when refused: a passing refusal is then gone, a
// lasting one is not.
TEST_P(FaultLoopTest, TransientPassesPersistentLasts) {
    std::vector<FaultRun> seen;
    FaultLoop loop;
    loop.point = Point::EventCreate;
    loop.kind = GetParam();
    loop.body = [&] {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (e == nullptr) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (e == nullptr) return false;
        CloseHandle(e);
        return true;
    };
    loop.check = [&](const FaultRun& run) { seen.push_back(run); };
    const support::FaultLoopResult result = support::RunFaultLoop(loop);
    // Clean for both kinds: a body that fails is a problem only in a run without a refusal, and
    // the failed persistent run had two.
    EXPECT_TRUE(result.Clean()) << result;
    const bool transient = GetParam() == FaultKind::Transient;
    // Transient: use 1 refused, the retry passes; use 2 (the retry) never
    // comes once use 1 passes. Persistent: use 1 on, both refused; use 2 on,
    // never reached.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].ok, transient);
    EXPECT_EQ(seen[0].refusals, transient ? 1u : 2u);
    EXPECT_TRUE(seen[1].ok);
    EXPECT_EQ(seen[1].refusals, 0u);
}

// Thread body that reports through its argument whether the allocation passed. LocalFree accepts
// null, so the refused case needs no branch.
DWORD AllocateOnce(LPVOID result) {
    HLOCAL b = LocalAlloc(LMEM_FIXED, 8);
    *static_cast<bool*>(result) = b != nullptr;
    LocalFree(b);
    return 0;
}

TEST_P(FaultLoopTest, TellsARefusalMetByAnotherThread) {
    bool threadGotIt = false;
    std::vector<FaultRun> seen;
    FaultLoop loop;
    loop.point = Point::Alloc;
    loop.kind = GetParam();
    loop.body = [&] {
        HANDLE t = CreateThread(nullptr, 0, AllocateOnce, &threadGotIt, 0, nullptr);
        if (t == nullptr) return false;
        // The thread must have finished before the body returns; otherwise its refusal might come
        // after the loop has read the counts.
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        return true;
    };
    loop.check = [&](const FaultRun& run) { seen.push_back(run); };
    const support::FaultLoopResult result = support::RunFaultLoop(loop);
    EXPECT_TRUE(result.Clean()) << result;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].met);
    EXPECT_TRUE(seen[0].metElsewhere);
    // The body never looks at what the thread got, so it succeeds although the allocation was
    // refused.
    EXPECT_TRUE(seen[0].ok);
    EXPECT_FALSE(seen[1].metElsewhere);
    // Holds the last run's value, where nothing was refused.
    EXPECT_TRUE(threadGotIt);
}

TEST_P(FaultLoopTest, ReportsABodyThatFailsWithNoRefusal) {
    FaultLoop loop;
    loop.point = Point::MutexCreate;
    loop.kind = GetParam();
    // Creates no mutex, so the first run already meets no refusal and the loop ends there with its
    // one problem.
    loop.body = [] { return false; };
    const support::FaultLoopResult result = support::RunFaultLoop(loop);
    EXPECT_TRUE(result.ranThrough);
    EXPECT_EQ(result.refused, 0u);
    ASSERT_EQ(result.problems.size(), 1u) << result;
    EXPECT_NE(result.problems[0].find("no use refused, yet the body failed"), std::string::npos);
}

TEST_P(FaultLoopTest, GivesUpOnABodyThatNeverRunsThrough) {
    FaultLoop loop;
    loop.point = Point::Alloc;
    loop.kind = GetParam();
    loop.limit = 5;
    loop.body = [] {
        // Takes blocks until one is refused.
        std::vector<HLOCAL> blocks;
        // Stops at the first refusal, so run n holds n - 1 blocks and meets exactly one refusal
        // for either kind. The cap of 1000 is far above the 5 runs.
        for (HLOCAL b; (b = LocalAlloc(LMEM_FIXED, 8)) != nullptr && blocks.size() < 1000;) blocks.push_back(b);
        for (HLOCAL b : blocks) LocalFree(b);
        return false;
    };
    const support::FaultLoopResult result = support::RunFaultLoop(loop);
    EXPECT_FALSE(result.ranThrough);
    EXPECT_EQ(result.runs, 5u);
    // The body's false return adds no problem, since each run met a refusal; giving up is the only
    // one.
    ASSERT_EQ(result.problems.size(), 1u) << result;
    EXPECT_EQ(result.problems[0], "Alloc: still refused after 5 runs");
}

TEST_P(FaultLoopTest, PrepRunsBeforeTheLeftoversAreTaken) {
    std::vector<HANDLE> prepared;
    FaultLoop loop;
    loop.point = Point::Alloc;
    loop.kind = GetParam();
    // These events stay open until the test ends. Were the leftovers taken before prep, each run
    // would report one event more.
    loop.prep = [&] { prepared.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr)); };
    loop.body = [] {
        HLOCAL b = LocalAlloc(LMEM_FIXED, 8);
        LocalFree(b);
        return b != nullptr;
    };
    const support::FaultLoopResult result = support::RunFaultLoop(loop);
    EXPECT_TRUE(result.Clean()) << result;
    // One event for each run: the refused one and the one that meets no refusal.
    EXPECT_EQ(prepared.size(), 2u);
    for (HANDLE h : prepared) CloseHandle(h);
}

TEST(FaultLoops, OnePerPointAndKind) {
    platform::Reset();
    FaultLoop loop;
    loop.body = [] {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
        // Both are created before either is judged, so refusing the event doesn't keep the mutex
        // from being tried, and whichever was created is closed.
        bool ok = e != nullptr && m != nullptr;
        if (e) CloseHandle(e);
        if (m) CloseHandle(m);
        return ok;
    };
    const auto results = support::RunFaultLoops(loop, {Point::EventCreate, Point::MutexCreate, Point::Alloc});
    // Three points times two kinds, grouped by point: 0 and 1 are the event, 2 and 3 the mutex, 4
    // and 5 the allocation, with Transient first in each pair.
    ASSERT_EQ(results.size(), 6u);
    for (const auto& r : results) EXPECT_TRUE(r.Clean()) << r;
    EXPECT_EQ(results[0].point, Point::EventCreate);
    EXPECT_EQ(results[1].kind, FaultKind::Persistent);
    EXPECT_EQ(results[3].refused, 1u);
    EXPECT_EQ(results[4].refused, 0u);  // no allocation
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultLoopTest, ::testing::ValuesIn(support::kFaultKinds),
                         [](const ::testing::TestParamInfo<FaultKind>& info) {
                             // Spelled with capitals for the test names; support::Name gives the
                             // lower-case words used in messages.
                             return info.param == FaultKind::Transient ? "Transient" : "Persistent";
                         });

}  // namespace
