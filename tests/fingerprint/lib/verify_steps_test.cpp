// The verification flow's steps on their own: a captured swipe of the
// synthetic set made into a live template, swipes that make none, and
// stored templates read back from their wrapped bytes, whole or damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "flows.h"
#include "fq_memory.h"
#include "slide_match.h"
#include "swipe_dataset.h"
#include "template_export.h"
#include "template_record.h"

namespace {

using namespace ridgemx;
namespace ds = swipe_dataset;

class VerifySteps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        swipe_ = new ds::CapturedSwipe(ds::CaptureImpression(ds::PlanImpression(3, 3)));
    }
    static void TearDownTestSuite() {
        delete swipe_;
        swipe_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(swipe_->Usable()) << swipe_->capture << " " << swipe_->reconstruction;
        CreateFlowBuilder(&builder_);
    }
    void TearDown() override { FreeTemplateBuilder(&builder_); }

    FqStatus Live(const std::vector<uint8_t>& frames, SlideTemplate* live, FaultFlags* flags, int* noStrips) {
        std::memset(live, 0, sizeof *live);
        return MakeLiveTemplate(frames.data(), uint32_t(frames.size()), &builder_, live, flags, noStrips);
    }

    static ds::CapturedSwipe* swipe_;
    TemplateBuilder builder_{};
};
ds::CapturedSwipe* VerifySteps::swipe_ = nullptr;

TEST_F(VerifySteps, ACapturedSwipeMakesALiveTemplate) {
    SlideTemplate live;
    FaultFlags flags{1, 1, 1, 1, 1, 1, 1};
    int noStrips = 1;
    ASSERT_EQ(Live(swipe_->frames, &live, &flags, &noStrips), FQ_OK);
    EXPECT_EQ(noStrips, 0);
    EXPECT_GT(live.ownCount, 0);
    // The flags are the reconstruction's fault, none for a clean swipe.
    FaultFlags expected{};
    MapFaultFlags(swipe_->reconstruction, &expected);
    EXPECT_EQ(std::memcmp(&flags, &expected, sizeof flags), 0);
    FreeSlideTemplate(&live);
}

// Frames that are not a swipe: no template, nothing left allocated (the
// sanitizer's leak check), the no-strips case told.
TEST_F(VerifySteps, SwipesThatMakeNoLiveTemplate) {
    std::vector<uint8_t> garbage(swipe_->frames.size(), 0x5A);
    std::vector<uint8_t> headerOnly(swipe_->frames.begin(), swipe_->frames.begin() + 24);
    std::vector<uint8_t> cut(swipe_->frames.begin(), swipe_->frames.begin() + long(swipe_->frames.size() / 2));
    const struct {
        const char* what;
        std::vector<uint8_t> frames;
    } cases[] = {{"no bytes", {}}, {"not raw frames", garbage}, {"the header alone", headerOnly}, {"cut", cut}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlideTemplate live;
        FaultFlags flags{};
        int noStrips = 0;
        const FqStatus s = Live(c.frames, &live, &flags, &noStrips);
        EXPECT_NE(s, FQ_OK);
        // Told apart: a swipe not worth matching, or one without strips.
        EXPECT_TRUE(noStrips == 1 || s == FQ_SWIPE_TOO_SHORT || s == FQ_SWIPE_TOO_SLOW) << s;
    }
}

// A stored template as the enrolment flow wraps one, read back; damaged or
// of another kind, refused.
TEST_F(VerifySteps, StoredTemplatesReadBackOrRefused) {
    ReconstructionSet set;
    ASSERT_EQ(ds::Reconstruct(swipe_->frames, &set), swipe_->reconstruction);
    SlideTemplate swipeTemplate;
    std::memset(&swipeTemplate, 0, sizeof swipeTemplate);
    ASSERT_EQ(BuildLiveTemplate(&set, &builder_.swipe, 1, &swipeTemplate, nullptr), FQ_OK);
    FreeReconstructionSet(&set);
    std::vector<uint8_t> wrapped(TemplateBufferSize(), 0);
    ASSERT_EQ(WriteSlideTemplate(&swipeTemplate, 100, wrapped.data(), uint32_t(wrapped.size())), FQ_OK);
    std::vector<uint8_t> otherKind = wrapped;
    uint32_t length = 0, otherLength = 0;
    ASSERT_EQ(ExportTemplate(wrapped.data(), TEMPLATE_KIND_SLIDE, uint32_t(wrapped.size()), &length), FQ_OK);
    ASSERT_EQ(ExportTemplate(otherKind.data(), 1234, uint32_t(otherKind.size()), &otherLength), FQ_OK);
    FreeSlideTemplate(&swipeTemplate);

    const struct {
        const char* what;
        const uint8_t* bytes;
        uint32_t length;
        bool read;
    } cases[] = {
        {"whole", wrapped.data(), length, true},
        {"another kind", otherKind.data(), otherLength, false},
        {"no bytes", wrapped.data(), 0, false},
        {"its first half", wrapped.data(), length / 2, false},
        {"one byte short", wrapped.data(), length - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read from a copy of exactly its length, so that a read past it is
        // the sanitizer's to see.
        std::vector<uint8_t> bytes(c.bytes, c.bytes + c.length);
        SlideTemplate stored;
        std::memset(&stored, 0, sizeof stored);
        const FqStatus s = LoadStoredTemplate(bytes.data(), c.length, &builder_.swipe, &stored);
        if (c.read) {
            EXPECT_EQ(s, FQ_OK);
            EXPECT_GT(stored.ownCount, 0);
        } else {
            EXPECT_NE(s, FQ_OK);
        }
        if (std::string(c.what) == "another kind") EXPECT_EQ(s, FQ_ERR_RECORD);
        FreeSlideTemplate(&stored);
    }
}

}  // namespace
