// The enrolment and verification flows: the scoring rules of a
// verification and the order in which faults are told; FQEnroll and
// FQVerify through "Ridgemx.dll" on the sensor driver and its chip model,
// impressions of the synthetic prints swiped one per capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "flow_app.h"
#include "flows.h"
#include "matcher_config.h"
#include "platform/faults.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/sensor_board.h"
#include "platform/sensor_print.h"
#include "print_regions.h"
#include "ridgemx_api.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"
#include "template_export.h"

namespace {

using namespace ridgemx;
using namespace flow_app;

struct TallyCase {
    const char* name;
    uint16_t threshold;
    std::vector<int32_t> scores;  // in matching order; the index is the position in it
    size_t scored;                // how many were taken before the tally said stop
    uint16_t bestIndex;
    uint16_t position;
    bool matched;
};

// The scores in order until the tally stops.
TEST(VerifyScoring, ComparisonsOfBestThresholdAndTies) {
    const TallyCase cases[] = {
        {"above the threshold stops and matches", 100, {50, 101, 200}, 2, 1, 2, true},
        // A best equal to the threshold records its position but is no match;
        // the next template still gets its try.
        {"equal to the threshold goes on", 100, {100, 80, 90}, 3, 0, 1, false},
        {"equal, then above: the later one matches", 100, {100, 150, 300}, 2, 1, 2, true},
        {"ties keep the first", 100, {70, 70, 70}, 3, 0, 0, false},
        {"a tie with the threshold keeps the first", 100, {100, 100}, 2, 0, 1, false},
        {"scores of 0 or below never become the best", 100, {0, -5, 0}, 3, 0, 0, false},
        {"the position names the template that reached the threshold", 100, {40, 60, 100, 100}, 4, 2, 3, false},
    };
    for (const TallyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScoreTally t{c.threshold, 0, 0, 0};
        size_t scored = 0;
        for (size_t i = 0; i < c.scores.size(); i++) {
            scored++;
            if (TallyScore(&t, c.scores[i], uint16_t(i), uint16_t(i + 1))) break;
        }
        EXPECT_EQ(scored, c.scored);
        EXPECT_EQ(t.bestIndex, c.bestIndex);
        EXPECT_EQ(t.position, c.position);
        EXPECT_EQ(TallyMatched(&t), c.matched);
    }
}

// A certain match ends the scoring even below a threshold it cannot reach.
TEST(VerifyScoring, CertainMatchStops) {
    int32_t certain = 1;
    while (!IsCertainMatch(certain)) certain++;
    ScoreTally t{65535, 0, 0, 0};
    EXPECT_FALSE(TallyScore(&t, certain - 1, 0, 1));
    EXPECT_TRUE(TallyScore(&t, certain, 1, 2));
    EXPECT_EQ(t.bestIndex, 1);
    EXPECT_FALSE(TallyMatched(&t));
}

// One fault event after a failed match, the first in a fixed order.
TEST(VerifyScoring, FaultEventOrder) {
    EXPECT_EQ(FirstFaultEvent(FaultFlags{}), 0);
    struct {
        uint32_t FaultFlags::*flag;
        uint16_t event;
    } const order[] = {{&FaultFlags::tooFast, 36}, {&FaultFlags::tooSlow, 37},  {&FaultFlags::dirty, 38},
                       {&FaultFlags::tooShort, 39}, {&FaultFlags::farLeft, 41}, {&FaultFlags::farRight, 42},
                       {&FaultFlags::lowPressure, 43}};
    for (size_t i = 0; i < std::size(order); i++) {
        FaultFlags alone{};
        alone.*order[i].flag = 1;
        EXPECT_EQ(FirstFaultEvent(alone), order[i].event);
        // With every later flag set too, this one still comes first.
        FaultFlags many{};
        for (size_t k = i; k < std::size(order); k++) many.*order[k].flag = 1;
        EXPECT_EQ(FirstFaultEvent(many), order[i].event);
    }
}

// ------------------------------------------------------ through the exports

// The events of one enrolment swipe that passed: the swipe's start, the
// capture's events, then good or the swipe's fault event; before it the
// wait for no finger.
const std::vector<uint32_t> kGoodSwipe = {FQ_EVENT_FINGER_REMOVED, FQ_EVENT_ENROL_SWIPE,   FQ_EVENT_CAPTURE_BEGIN,
                                          FQ_EVENT_TOUCH_SENSOR,   FQ_EVENT_FINGER_ON_CHECK, FQ_EVENT_FINGER_FOUND,
                                          FQ_EVENT_CAPTURE_CHECK,  FQ_EVENT_IMAGE_CAPTURED,  FQ_EVENT_SWIPE_GOOD};

TEST_F(Flows, EnrolThenVerifyTheFingerAndAnother) {
    OfferImpressions(11, 0, 9);
    ASSERT_TRUE(Enroll(u"right index"));
    const auto events = Folded(Events());
    // The start, the swipes, the end, then the confirming verification.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), FQ_EVENT_ENROL_START);
    const auto end = std::find(events.begin(), events.end(), FQ_EVENT_ENROL_END);
    ASSERT_NE(end, events.end());
    size_t good = 0, at = 1;
    while (at < size_t(end - events.begin())) {
        // One swipe: the wait, its start, the capture, then good or one fault event.
        ASSERT_EQ(events[at], FQ_EVENT_FINGER_REMOVED) << at;
        ASSERT_EQ(std::vector<uint32_t>(events.begin() + long(at) + 1, events.begin() + long(at) + 8),
                  std::vector<uint32_t>(kGoodSwipe.begin() + 1, kGoodSwipe.end() - 1)) << at;
        const uint32_t verdict = events[at + 8];
        EXPECT_TRUE(verdict == FQ_EVENT_SWIPE_GOOD ||
                    (verdict >= FQ_EVENT_SWIPE_TOO_FAST && verdict <= FQ_EVENT_SWIPE_LOW_PRESSURE))
            << verdict;
        good += verdict == FQ_EVENT_SWIPE_GOOD;
        at += 9;
    }
    // The third good swipe combined: the enrolment ends after it.
    EXPECT_EQ(good, 3u);
    EXPECT_EQ(*(end - 1), FQ_EVENT_SWIPE_GOOD);
    const std::vector<uint32_t> confirm(end + 1, events.end());
    ASSERT_FALSE(confirm.empty());
    EXPECT_EQ(confirm.front(), FQ_EVENT_VERIFY_START);
    EXPECT_EQ(confirm.back(), FQ_EVENT_VERIFY_END);
    EXPECT_EQ(CountOf(confirm, FQ_EVENT_IMAGE_CAPTURED), 1u);

    // The appended entry: its name and an exported slide template of its
    // length.
    std::vector<uint8_t> store;
    {
        std::lock_guard lock(app_.mu);
        store = app_.store;
        EXPECT_EQ(app_.written.size(), 1u);
    }
    ASSERT_GE(store.size(), 88u + 72u);
    EXPECT_EQ(StoreCount(), 1u);
    uint32_t total;
    std::memcpy(&total, store.data() + 4, 4);
    EXPECT_EQ(total, store.size());
    const uint16_t length = uint16_t(store[88 + 66] | store[88 + 67] << 8);
    EXPECT_EQ(88u + 72u + length, store.size());
    const std::u16string name(u"right index");
    for (size_t i = 0; i < name.size(); i++)
        EXPECT_EQ(char16_t(store[88 + 4 + 2 * i] | store[88 + 5 + 2 * i] << 8), name[i]);
    uint16_t kind = 0;
    uint32_t chunk = 0;
    EXPECT_EQ(FCExportToImportTemplate(store.data() + 160, length, nullptr, 0, &kind, &chunk), FQ_OK);
    EXPECT_EQ(kind, TEMPLATE_KIND_SLIDE);
    EXPECT_GT(chunk, 0u);

    // The same finger again: its entry; another finger: none.
    ClearEvents();
    Offer({Swipe(11, 10)});
    const VerifyResult own = Verify();
    EXPECT_EQ(own.bestIndex, 0);
    EXPECT_EQ(own.matched, 1);
    EXPECT_EQ(own.position, 1);
    EXPECT_EQ(own.updated, 0);
    auto verification = Folded(Events());
    EXPECT_EQ(verification.front(), FQ_EVENT_VERIFY_START);
    EXPECT_EQ(verification.back(), FQ_EVENT_VERIFY_END);
    ClearEvents();
    Offer({Swipe(12, 1)});
    EXPECT_EQ(Verify().bestIndex, 0xFFFF) << "another finger matched";
    verification = Folded(Events());
    EXPECT_EQ(verification.front(), FQ_EVENT_VERIFY_START);
    EXPECT_EQ(verification.back(), FQ_EVENT_VERIFY_END);
    // The store was only read.
    std::lock_guard lock(app_.mu);
    EXPECT_EQ(app_.written.size(), 1u);
}

// A store that does not take the new entry: FQEnroll says FALSE after a
// confirmed enrolment.
TEST_F(Flows, FailedAppendIsFalse) {
    app_.writeResult = 0;
    OfferImpressions(11, 0, 9);
    EXPECT_FALSE(Enroll(u"kept nowhere"));
    const auto events = Events();
    EXPECT_EQ(CountOf(events, FQ_EVENT_VERIFY_END), 1u) << "confirmed";
    std::lock_guard lock(app_.mu);
    EXPECT_EQ(app_.written.size(), 1u) << "the append was tried";
    EXPECT_TRUE(app_.store.empty());
}

// Swipes too light for the sensor's edges: every one raises its fault
// event, the last one too, and none counts as good.
TEST_F(Flows, FaultySwipesAreNeverGood) {
    // The finger far to one side: a third of the sensor sees no finger, so
    // every swipe is faulty (the chip's contrast stretch makes any firm
    // enough touch show ridges at both edges otherwise).
    std::vector<sensor::FingerScenario> aside;
    for (int k = 0; k < 8; k++) {
        sensor::FingerScenario f = Swipe(11, k);
        f.x = 20;
        aside.push_back(f);
    }
    {
        std::lock_guard lock(app_.mu);
        for (const auto& f : aside) app_.swipes.push_back(f);
    }
    EXPECT_FALSE(Enroll(u"aside"));
    const auto events = Folded(Events());
    EXPECT_EQ(CountOf(events, FQ_EVENT_ENROL_SWIPE), 8u);
    EXPECT_EQ(CountOf(events, FQ_EVENT_SWIPE_GOOD), 0u);
    EXPECT_EQ(CountOf(events, FQ_EVENT_SWIPE_FAR_LEFT) + CountOf(events, FQ_EVENT_SWIPE_FAR_RIGHT), 8u)
        << "the eighth swipe's fault is told too";
    EXPECT_EQ(events.back(), FQ_EVENT_ENROL_END);
    EXPECT_EQ(CountOf(events, FQ_EVENT_VERIFY_START), 0u) << "nothing to confirm";
    EXPECT_EQ(StoreCount(), 0u);
}

struct CancelCase {
    const char* what;
    bool verify;                 // FQVerify against an enrolled store, else FQEnroll
    sensor::FingerScenario first;  // on the sensor when the export starts
    uint32_t cancelAfter;        // cancelled after the third of these events
};

// A cancel from another thread at each wait ends the export with FALSE or
// NULL, no end event, the sensor given back and the store untouched.
TEST_F(Flows, CancelAtEachWait) {
    const CancelCase cases[] = {
        {"enrolment: the finger never leaves", false, StayingFinger(), FQ_EVENT_FINGER_OFF_CHECK},
        {"enrolment: no finger comes", false, NoFinger(), FQ_EVENT_FINGER_ON_CHECK},
        {"verification: the finger never leaves", true, StayingFinger(), FQ_EVENT_FINGER_OFF_CHECK},
        {"verification: no finger comes", true, NoFinger(), FQ_EVENT_FINGER_ON_CHECK},
    };
    // One entry to verify against, written by hand: its template is never
    // reached.
    std::vector<uint8_t> store(88 + 72 + 40, 0);
    const uint32_t magic = kStoreMagic, total = uint32_t(store.size()), one = 1;
    std::memcpy(store.data(), &magic, 4);
    std::memcpy(store.data() + 4, &total, 4);
    std::memcpy(store.data() + 8, &one, 4);
    store[88] = 72;
    store[88 + 66] = 40;
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(app_.mu);
            app_.store = c.verify ? store : std::vector<uint8_t>{};
            app_.written.clear();
            app_.events.clear();
            app_.swipes.clear();
        }
        WarmUp();
        board_->Model().SetScenario(c.first);
        std::atomic<DWORD> result{0xFFFF};
        sensor::PlatformCall call([&] {
            if (c.verify) return DWORD(verify_(5, ReadStore, OnStatus, nullptr, nullptr) != nullptr);
            return DWORD(enroll_(u"x", 5, ReadStore, WriteStore, OnStatus, nullptr, nullptr));
        });
        auto seen = [&] { return CountOf(Events(), c.cancelAfter) >= 3; };
        ASSERT_EQ(board_->Drive([&] { return seen() || call.Done(); }, 60'000'000), sensor::DriveResult::Done);
        ASSERT_FALSE(call.Done());
        FQCancelOperation();
        ASSERT_EQ(board_->Drive([&] { return call.Done(); }, 20'000'000), sensor::DriveResult::Done);
        EXPECT_EQ(call.result, 0u);
        const auto events = Events();
        EXPECT_EQ(CountOf(events, c.verify ? FQ_EVENT_VERIFY_END : FQ_EVENT_ENROL_END), 0u) << "no end event";
        std::lock_guard lock(app_.mu);
        EXPECT_TRUE(app_.written.empty());
    }
}

// A cancel that comes while the swipe is captured (from the image event,
// on another thread) ends the verification before any matching.
TEST_F(Flows, CancelAfterTheVerificationSwipe) {
    OfferImpressions(11, 0, 9);
    ASSERT_TRUE(Enroll(u"cancelled later"));
    ClearEvents();
    Offer({Swipe(11, 10)});
    {
        std::lock_guard lock(app_.mu);
        app_.onEvent = [](uint32_t code) {
            if (code != FQ_EVENT_IMAGE_CAPTURED) return;
            std::thread canceller([] { FQCancelOperation(); });
            canceller.join();
        };
    }
    EXPECT_EQ(Verify().bestIndex, 0xFFFF);
    const auto events = Events();
    EXPECT_EQ(CountOf(events, FQ_EVENT_IMAGE_CAPTURED), 1u);
    EXPECT_EQ(CountOf(events, FQ_EVENT_VERIFY_END), 0u);
}

// Stored templates of another kind are probed and skipped: no match, the
// end event all the same.
TEST_F(Flows, TemplatesOfAnotherKindAreSkipped) {
    std::vector<uint8_t> store(88, 0);
    const uint32_t magic = kStoreMagic;
    std::memcpy(store.data(), &magic, 4);
    for (int e = 0; e < 3; e++) {
        // A small record wrapped as kind 1234.
        std::vector<uint8_t> t(256, 0);
        const uint8_t record[12] = {0, 0, 0, 100, 0, 0, 1, 148, 0, 0, 0, 80};
        std::memcpy(t.data(), record, sizeof record);
        uint32_t length = 0;
        ASSERT_EQ(ExportTemplate(t.data(), 1234, uint32_t(t.size()), &length), FQ_OK);
        const size_t at = store.size();
        store.resize(at + 72 + length, 0);
        store[at] = 72;
        store[at + 66] = uint8_t(length);
        store[at + 67] = uint8_t(length >> 8);
        std::memcpy(store.data() + at + 72, t.data(), length);
    }
    const uint32_t total = uint32_t(store.size()), count = 3;
    std::memcpy(store.data() + 4, &total, 4);
    std::memcpy(store.data() + 8, &count, 4);
    {
        std::lock_guard lock(app_.mu);
        app_.store = store;
    }
    Offer({Swipe(11, 1)});
    EXPECT_EQ(Verify().bestIndex, 0xFFFF);
    const auto events = Folded(Events());
    EXPECT_EQ(events.front(), FQ_EVENT_VERIFY_START);
    EXPECT_EQ(events.back(), FQ_EVENT_VERIFY_END);
}

// Scoring under a cancel: no comparison, a failed score.
TEST_F(Flows, ScoringRefusesWhenCancelled) {
    const DWORD r = board_->Call([] {
        if (!OpenSession()) return DWORD(0x10000);
        SlideTemplate live, stored;
        std::memset(&live, 0, sizeof live);
        std::memset(&stored, 0, sizeof stored);
        RequestCancel();
        int32_t score = -1;
        const FqStatus s = ScoreStoredTemplate(&live, &stored, &score);
        CloseSession();
        return DWORD(uint16_t(s)) | DWORD(score == 0) << 16;
    });
    EXPECT_EQ(FqStatus(uint16_t(r)), FQ_ERR_CANCELLED);
    EXPECT_EQ(r >> 16, 1u) << "score cleared";
}

// The platform's swipe application names the events it acts on itself: the
// same codes as the library's.
TEST(SwipeApplication, ActsOnTheLibrarysEvents) {
    EXPECT_EQ(sensor::SwipeApp::kCaptureStartEvent, FQ_EVENT_CAPTURE_BEGIN);
    EXPECT_EQ(sensor::SwipeApp::kSwipeAgainEvent, FQ_EVENT_NOT_ENOUGH_DATA);
}

}  // namespace
