// Fragment status bytes and fragment contents on the array.
#include "medium_fixture.h"
#include "fragment_status.h"

namespace flash = platform::flash;

class FragmentStatusTest : public MediumFixture {};

TEST_F(FragmentStatusTest, StatusBytesAreByteExactPlainAndSplit) {
    struct Layout {
        uint32_t stride;
        uint32_t byte5;  // array offset in the unit of status byte 5
    };
    // Plain: F/2 + 5. Split 4: logical 5 is the second byte of the second
    // stretch, F/2 + 8 + 1.
    for (Layout l : {Layout{0, 512 + 5}, Layout{4, 512 + 9}}) {
        SCOPED_TRACE(l.stride);
        flash::Reset();
        flash::RequireFlashControl(true);
        ctx_ = std::make_unique<VolumeContext>();
        BuildByHand(0x8000, 4, 1024, 10, l.stride);
        const uint32_t at = UnitAddress(1) + l.byte5;
        ASSERT_EQ(SetFragmentState(ctx(), 1, 5, FRAGMENT_ALLOCATED), STATUS_SUCCESS);
        EXPECT_EQ(Peek(at, 1)[0], 0xFC);
        ASSERT_EQ(SetFragmentKind(ctx(), 1, 5, FRAGMENT_KIND_VOLUME_STATE), STATUS_SUCCESS);
        EXPECT_EQ(Peek(at, 1)[0], 0x7C);
        ASSERT_EQ(SetFragmentState(ctx(), 1, 5, FRAGMENT_VALID), STATUS_SUCCESS);
        EXPECT_EQ(Peek(at, 1)[0], 0x70);
        ASSERT_EQ(SetFragmentState(ctx(), 1, 5, FRAGMENT_OBSOLETE), STATUS_SUCCESS);
        EXPECT_EQ(Peek(at, 1)[0], 0x40);
        // Its neighbours are untouched.
        EXPECT_EQ(Peek(at - 1, 1)[0], 0xFF);
        EXPECT_EQ(Peek(at + 1, 1)[0], 0xFF);
        BYTE kind = 0, state = 0xFF;
        ASSERT_EQ(ReadFragmentStatus(ctx(), 1, 5, &kind, &state), STATUS_SUCCESS);
        EXPECT_EQ(kind, FRAGMENT_KIND_VOLUME_STATE);
        EXPECT_EQ(state, FRAGMENT_OBSOLETE);
        UnitTableFree(ctx());
        CloseFlashRegion(ctx());
        ExpectCleanFlash();
    }
}

TEST_F(FragmentStatusTest, FragmentBytesLieAtTheFragmentsOffset) {
    BuildByHand(0x8000, 4, 1024, 10, 4);
    const Bytes data = {1, 2, 3, 4, 5, 6};
    // Fragment 2 of unit 1 starts at 3 x F; logical 2..7 lie at +2, +3, +8..+11.
    ASSERT_EQ(WriteFragmentBytes(ctx(), 1, 2, 2, 6, data.data(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Peek(UnitAddress(1) + 3 * 1024, 12),
              (Bytes{0xFF, 0xFF, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 3, 4, 5, 6}));
    // Plain access to fragment 3 is contiguous.
    ASSERT_EQ(WriteFragmentBytes(ctx(), 1, 3, 1020, 4, data.data(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Peek(UnitAddress(1) + 4 * 1024 + 1020, 4), (Bytes{1, 2, 3, 4}));
    // Split access holds F/2 bytes, plain F.
    Bytes buffer(8);
    EXPECT_EQ(ReadFragmentBytes(ctx(), 1, 2, 510, 4, buffer.data(), FALSE), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ReadFragmentBytes(ctx(), 1, 2, 508, 4, buffer.data(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(ReadFragmentBytes(ctx(), 1, 31, 0, 4, buffer.data(), TRUE), STATUS_INVALID_ARGUMENT);
}

struct MoveCase {
    uint8_t before;
    uint8_t target;
    FsStatus expected;
    uint8_t after;
};

TEST_F(FragmentStatusTest, StateMovesAreJudgedByTheHighBitOfEachPair) {
    BuildByHand(0x8000, 4, 1024, 10);
    const MoveCase cases[] = {
        {0xFF, FRAGMENT_ALLOCATED, STATUS_SUCCESS, 0xFC},
        {0xFF, FRAGMENT_VALID, STATUS_SUCCESS, 0xF0},  // a free fragment may go straight to valid
        {0xFC, FRAGMENT_ALLOCATED, STATUS_INVALID_ARGUMENT, 0xFC},
        {0xBC, FRAGMENT_VALID, STATUS_SUCCESS, 0xB0},  // the kind bits stay
        {0xF0, FRAGMENT_VALID, STATUS_INVALID_ARGUMENT, 0xF0},
        {0xFC, FRAGMENT_OBSOLETE, STATUS_SUCCESS, 0xC0},
        {0x40, FRAGMENT_OBSOLETE, STATUS_INVALID_ARGUMENT, 0x40},
        {0xF0, FRAGMENT_ALLOCATED, STATUS_SUCCESS, 0xF0},  // backward: accepted, nothing changes
        {0xFE, FRAGMENT_ALLOCATED, STATUS_SUCCESS, 0xFC},  // torn, completed by the move
        {0xFF, FRAGMENT_FREE, STATUS_INVALID_ARGUMENT, 0xFF},
        {0xFF, 0x20, STATUS_INVALID_ARGUMENT, 0xFF},
    };
    WORD fragment = 0;
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.before) << " -> " << int(c.target));
        PlantStatus(0, fragment, c.before);
        EXPECT_EQ(SetFragmentState(ctx(), 0, fragment, c.target), c.expected);
        EXPECT_EQ(StatusByte(0, fragment), c.after);
        fragment++;
    }
    EXPECT_EQ(SetFragmentState(ctx(), 0, 31, FRAGMENT_VALID), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(SetFragmentKind(ctx(), 0, 20, 0x41), STATUS_INVALID_ARGUMENT);
}

TEST_F(FragmentStatusTest, TornStatePairsAreCompletedOnRepair) {
    BuildByHand(0x8000, 4, 1024, 10, 4);
    struct Torn {
        uint8_t state;  // the state that was being written
        uint8_t torn;   // what the cut left of it
    };
    std::vector<Torn> cases = {{0x30, 0x34}};  // 0xF4 in the sense of kind 0xC0
    // Every state in use with one or more of its done pairs torn either way.
    for (uint8_t state : {FRAGMENT_ALLOCATED, FRAGMENT_VALID, FRAGMENT_OBSOLETE})
        for (uint8_t torn = 0; torn <= 0x3F; torn++) {
            bool reachable = true, differs = false;
            for (int pair = 0; pair < 3; pair++) {
                int want = (state >> (2 * pair)) & 3, got = (torn >> (2 * pair)) & 3;
                if (want == 3 && got != 3) reachable = false;  // never cleared
                if (want == 0 && got == 3) reachable = false;  // would be "not yet", not torn
                if (got == 1 || got == 2) differs = true;
            }
            if (reachable && differs) cases.push_back({state, torn});
        }
    for (uint8_t kind : {FRAGMENT_KIND_STORE, FRAGMENT_KIND_HEADER, FRAGMENT_KIND_VOLUME_STATE,
                         FRAGMENT_KIND_ROOT})
        for (const Torn& c : cases) {
            SCOPED_TRACE(::testing::Message() << std::hex << int(kind | c.torn));
            PlantStatus(1, 7, uint8_t(kind | c.torn));
            BYTE k = 0xAA, s = 0xAA;
            ASSERT_EQ(RepairFragmentStatus(ctx(), 1, 7, &k, &s), STATUS_SUCCESS);
            EXPECT_EQ(k, kind);
            EXPECT_EQ(s, c.state);
            EXPECT_EQ(StatusByte(1, 7), kind | c.state);
        }
    EXPECT_EQ(cases.size(), 1u + 2u + 8u + 26u);
}

TEST_F(FragmentStatusTest, RepairLeavesWholePairsAlone) {
    BuildByHand(0x8000, 4, 1024, 10);
    for (uint8_t b : {uint8_t(0xFF), uint8_t(0xFC), uint8_t(0x70), uint8_t(0x00)}) {
        PlantStatus(0, 0, b);
        flash::ClearLog();
        BYTE k = 0, s = 0;
        ASSERT_EQ(RepairFragmentStatus(ctx(), 0, 0, &k, &s), STATUS_SUCCESS);
        EXPECT_EQ(k | s, b);
        for (const flash::LogEntry& e : flash::Log()) EXPECT_NE(e.op, KFLASH_OP_PROGRAM);
    }
}

// A move cut between its pairs has already cleared the pair that decides the
// new state (the highest): the repair finishes it, and never goes back.
TEST_F(FragmentStatusTest, RepairFinishesAMoveCutBetweenItsPairs) {
    BuildByHand(0x8000, 4, 1024, 10);
    struct Case {
        uint8_t planted, repaired;
    } cases[] = {
        {0xF3, 0xF0},  // free to valid, cut after the valid pair
        {0xCC, 0xC0},  // allocated to obsolete, cut after the obsolete pair
        {0xC3, 0xC0},  // free to obsolete (a mirror), cut after the obsolete pair
        {0x4C, 0x40},  // a volume-state record's retirement cut half-way
        {0xCF, 0xC0},
    };
    for (const Case& c : cases) {
        PlantStatus(0, 0, c.planted);
        BYTE k = 0, s = 0;
        ASSERT_EQ(RepairFragmentStatus(ctx(), 0, 0, &k, &s), STATUS_SUCCESS);
        EXPECT_EQ(k | s, c.repaired) << int(c.planted);
        EXPECT_EQ(StatusByte(0, 0), c.repaired) << int(c.planted);
    }
}

// Each pair of a move is its own program, the deciding pair first, so a cut
// after the first never leaves a state between the old and the new.
TEST_F(FragmentStatusTest, AMoveCutAfterItsFirstPairAlreadyReadsAsTheNewState) {
    BuildByHand(0x8000, 4, 1024, 10);
    PlantStatus(0, 0, 0xFC);
    flash::Knobs knobs = flash::CurrentKnobs();
    knobs.cutMode = flash::CutMode::Drop;
    knobs.cutAt = 2;
    flash::Configure(knobs);
    EXPECT_NE(SetFragmentState(ctx(), 0, 0, FRAGMENT_OBSOLETE), STATUS_SUCCESS);
    flash::PowerOn();
    EXPECT_EQ(StatusByte(0, 0), 0xCC);
    EXPECT_EQ(CompleteTornStatePairs(StatusByte(0, 0)), 0xC0);
}
