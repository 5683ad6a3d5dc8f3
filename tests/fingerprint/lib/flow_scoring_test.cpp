// The verification's scoring through its stored templates: how many are
// scored after the pre-sort and without it, and a cancel that comes while
// they are scored. This program is linked with FCExportToImportTemplate
// wrapped, so that each unpacking of a stored template is seen: the
// pre-sort unpacks every slide template once, and the scoring once more
// each template it scores.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "flow_app.h"
#include "flows.h"
#include "matcher_config.h"
#include "session.h"
#include "support/leftovers.h"
#include "template_export.h"

using namespace ridgemx;

namespace unpacked {

std::mutex mu;
std::vector<const uint8_t*> seen;          // templates unpacked into a buffer, in order
std::function<void(const uint8_t*)> onUnpack;  // on the flow's thread

}  // namespace unpacked

#define FC_EXPORT _ZN7ridgemx24FCExportToImportTemplateEPKhjPhjPtPj
#define WRAPPED(prefix, name) WRAPPED2(prefix, name)
#define WRAPPED2(prefix, name) prefix##name

extern "C" FqStatus WRAPPED(__real_, FC_EXPORT)(const uint8_t* exported, uint32_t length, uint8_t* output,
                                               uint32_t outputSize, uint16_t* kind, uint32_t* chunkLength);

extern "C" FqStatus WRAPPED(__wrap_, FC_EXPORT)(const uint8_t* exported, uint32_t length, uint8_t* output,
                                               uint32_t outputSize, uint16_t* kind, uint32_t* chunkLength) {
    if (output != nullptr) {
        std::function<void(const uint8_t*)> hook;
        {
            std::lock_guard lock(unpacked::mu);
            unpacked::seen.push_back(exported);
            hook = unpacked::onUnpack;
        }
        if (hook) hook(exported);
    }
    return WRAPPED(__real_, FC_EXPORT)(exported, length, output, outputSize, kind, chunkLength);
}

namespace {

using namespace flow_app;

// A small record wrapped as a template of another kind.
std::vector<uint8_t> OtherKind() {
    std::vector<uint8_t> t(256, 0);
    const uint8_t record[12] = {0, 0, 0, 100, 0, 0, 1, 148, 0, 0, 0, 80};
    std::memcpy(t.data(), record, sizeof record);
    uint32_t length = 0;
    EXPECT_EQ(ExportTemplate(t.data(), 1234, uint32_t(t.size()), &length), FQ_OK);
    t.resize(length);
    return t;
}

// A store of these templates, in this order.
std::vector<uint8_t> StoreOf(const std::vector<std::vector<uint8_t>>& templates) {
    std::vector<uint8_t> store(88, 0);
    const uint32_t magic = kStoreMagic, count = uint32_t(templates.size());
    std::memcpy(store.data(), &magic, 4);
    for (const auto& t : templates) {
        const size_t at = store.size();
        store.resize(at + 72 + t.size(), 0);
        store[at] = 72;
        store[at + 4] = 't';
        store[at + 66] = uint8_t(t.size());
        store[at + 67] = uint8_t(t.size() >> 8);
        std::memcpy(store.data() + at + 72, t.data(), t.size());
    }
    const uint32_t total = uint32_t(store.size());
    std::memcpy(store.data() + 4, &total, 4);
    std::memcpy(store.data() + 8, &count, 4);
    return store;
}

class Scoring : public Flows {
protected:
    void SetUp() override {
        Flows::SetUp();
        if (HasFatalFailure()) return;
        OfferImpressions(11, 0, 9);
        const EnrolResult enrolled = EnrolInSession();
        ASSERT_EQ(enrolled.status, FQ_OK);
        own_ = enrolled.bytes;
        ASSERT_FALSE(own_.empty());
        ClearEvents();
        std::lock_guard lock(unpacked::mu);
        unpacked::seen.clear();
        unpacked::onUnpack = nullptr;
    }
    void TearDown() override {
        {
            std::lock_guard lock(unpacked::mu);
            unpacked::onUnpack = nullptr;
        }
        Flows::TearDown();
    }

    // RunVerification over `templates` in a session, one swipe offered.
    FqStatus VerifyList(const std::vector<std::vector<uint8_t>>& templates, uint8_t skipPresort,
                        const sensor::FingerScenario& swipe, VerifyResult* result) {
        std::vector<const uint8_t*> pointers;
        std::vector<uint32_t> lengths;
        for (const auto& t : templates) {
            pointers.push_back(t.data());
            lengths.push_back(uint32_t(t.size()));
        }
        const TemplateList list{pointers.data(), lengths.data(), uint16_t(templates.size()), skipPresort};
        ClearEvents();
        Offer({swipe});
        {
            std::lock_guard lock(unpacked::mu);
            unpacked::seen.clear();
        }
        FqStatus s = FQ_ERR_PARAM;
        board_->Call(
            [&] {
                if (!OpenSession()) return DWORD(0);
                ApplyCallerSettings(5, OnStatus, nullptr, nullptr);
                s = HeldVerification(&list, result);
                CloseSession();
                return DWORD(0);
            },
            nullptr, 120'000'000);
        return s;
    }

    // The index in `templates` of each template unpacked, in order.
    std::vector<int> Unpacked(const std::vector<std::vector<uint8_t>>& templates) {
        std::lock_guard lock(unpacked::mu);
        std::vector<int> out;
        for (const uint8_t* p : unpacked::seen)
            for (size_t i = 0; i < templates.size(); i++)
                if (templates[i].data() == p) out.push_back(int(i));
        return out;
    }

    std::vector<uint8_t> own_;
};

struct CountCase {
    const char* what;
    std::vector<char> kinds;  // 's' a slide template, 'o' one of another kind
    uint8_t skipPresort;
    size_t scored;            // N
};

// Another finger's swipe matches nothing, so that scoring runs to its
// limit: after the pre-sort the first 3 in its order, without it every
// slide template in list order; the threshold is taken for N.
TEST_F(Scoring, HowManyAreScored) {
    const CountCase cases[] = {
        {"five slide templates, pre-sorted: three", {'s', 's', 's', 's', 's'}, 0, 3},
        {"five slide templates in list order: all five", {'s', 's', 's', 's', 's'}, 1, 5},
        {"two slide templates among others, pre-sorted: two", {'o', 's', 'o', 's', 'o'}, 0, 2},
        {"four slide templates and another kind, in list order: four", {'s', 'o', 's', 's', 's'}, 1, 4},
    };
    const std::vector<uint8_t> other = OtherKind();
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Copies, so that each template is told by its address.
        std::vector<std::vector<uint8_t>> templates;
        for (char k : c.kinds) templates.push_back(k == 's' ? own_ : other);
        VerifyResult result{0xFFFF, 0xFFFF, 0xFF, 0xFF};
        ASSERT_EQ(VerifyList(templates, c.skipPresort, Swipe(12, 1), &result), FQ_OK);
        EXPECT_EQ(result.matched, 0);
        EXPECT_EQ(result.position, 0);
        const std::vector<int> unpackedOrder = Unpacked(templates);
        std::vector<int> slides, scored;
        for (size_t i = 0; i < templates.size(); i++)
            if (c.kinds[i] == 's') slides.push_back(int(i));
        if (c.skipPresort) {
            scored = unpackedOrder;
            EXPECT_EQ(scored, slides) << "every slide template, in list order";
        } else {
            // The pre-sort's pass over the slide templates, then the scoring.
            ASSERT_GE(unpackedOrder.size(), slides.size());
            EXPECT_EQ(std::vector<int>(unpackedOrder.begin(), unpackedOrder.begin() + long(slides.size())), slides);
            scored.assign(unpackedOrder.begin() + long(slides.size()), unpackedOrder.end());
            std::vector<int> distinct = scored;
            std::sort(distinct.begin(), distinct.end());
            EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << "one score each";
            for (int i : scored) EXPECT_EQ(c.kinds[size_t(i)], 's') << i;
        }
        EXPECT_EQ(scored.size(), c.scored);
        EXPECT_EQ(CountOf(Events(), FQ_EVENT_VERIFY_END), 1u);
    }
}

// The pre-sort puts the finger's own template first among others' copies
// of another kind; with the pre-sort off it is scored where it stands.
TEST_F(Scoring, TheOwnTemplateMatchesWhereItIsScored) {
    const std::vector<uint8_t> other = OtherKind();
    for (uint8_t skip : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(skip ? "list order" : "pre-sorted");
        const std::vector<std::vector<uint8_t>> templates = {other, own_, other, own_, own_};
        VerifyResult result{};
        ASSERT_EQ(VerifyList(templates, skip, Swipe(11, 10), &result), FQ_OK);
        EXPECT_EQ(result.matched, 1);
        EXPECT_EQ(result.position, 1) << "the first scored matched";
        if (skip) EXPECT_EQ(result.bestIndex, 1);
        else EXPECT_TRUE(result.bestIndex == 1 || result.bestIndex == 3 || result.bestIndex == 4) << result.bestIndex;
    }
}

// A cancel from another thread while the first stored template is unpacked
// for scoring: FQVerify says NULL although the swipe is the finger's (no
// template is scored after it), no end event, nothing left behind.
TEST_F(Scoring, CancelWhileScoring) {
    const std::vector<uint8_t> other = OtherKind();
    const std::vector<uint8_t> store = StoreOf({own_, own_, other, own_});
    {
        std::lock_guard lock(app_.mu);
        app_.store = store;
        app_.written.clear();
    }
    // The pre-sort unpacks the three slide templates; the fourth unpacking
    // is the first of the scoring.
    int unpackings = 0;
    {
        std::lock_guard lock(unpacked::mu);
        unpacked::onUnpack = [&unpackings](const uint8_t*) {
            if (++unpackings != 4) return;
            std::thread canceller([] { FQCancelOperation(); });
            canceller.join();
        };
    }
    Offer({Swipe(11, 10)});
    const support::Leftovers before = support::Leftovers::Now();
    EXPECT_EQ(Verify().bestIndex, 0xFFFF) << "matched after the cancel";
    EXPECT_EQ(support::Leftovers::Now(), before);
    // The scoring still unpacks the other two of its three, and scores none.
    EXPECT_EQ(unpackings, 6) << "the cancel came while scoring";
    const auto events = Events();
    EXPECT_EQ(CountOf(events, FQ_EVENT_IMAGE_CAPTURED), 1u);
    EXPECT_EQ(CountOf(events, FQ_EVENT_VERIFY_END), 0u) << "no end event";
    std::lock_guard lock(app_.mu);
    EXPECT_EQ(app_.store, store);
    EXPECT_TRUE(app_.written.empty());
}

}  // namespace
