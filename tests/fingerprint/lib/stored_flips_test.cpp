// A stored template of the synthetic print, written and exported as an
// enrolment leaves it, with every byte of its record flipped in turn, through
// each reader a verification runs on it: the record read, its index key
// points, its index score, and its score against a live template captured
// from the same print. Each flip is refused cleanly or gives a template that
// holds together; nothing reads outside the record. The record is split into
// parts, one test case each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "template_record.h"
#include "verify_walk.h"

using namespace ridgemx;

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr int kParts = 8;

class StoredFlips : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        walk_ = new verify_walk::LiveTemplate;
        ASSERT_TRUE(walk_->Ready());
        const Bytes exported = walk_->Stored(0, 1);
        ASSERT_FALSE(exported.empty());
        record_ = new Bytes(TemplateBufferSize());
        uint16_t kind = 0;
        uint32_t length = 0;
        ASSERT_EQ(FCExportToImportTemplate(exported.data(), uint32_t(exported.size()), record_->data(),
                                           uint32_t(record_->size()), &kind, &length),
                  FQ_OK);
        record_->resize(length);
    }
    static void TearDownTestSuite() {
        delete record_;
        delete walk_;
        record_ = nullptr;
        walk_ = nullptr;
    }
    static inline verify_walk::LiveTemplate* walk_ = nullptr;
    static inline Bytes* record_ = nullptr;
};

struct Outcome {
    uint32_t read = 0;     // records the reader took
    uint32_t indexed = 0;  // records the index score took
    uint32_t scored = 0;   // of those read, scored above 0
};

// One changed record through the readers, alone in a block of its length.
void Check(verify_walk::LiveTemplate* walk, const Bytes& bytes, Outcome* o) {
    const std::vector<uint8_t> exact(bytes);
    const uint32_t length = uint32_t(exact.size());
    uint16_t index = 0xEEEE;
    const FqStatus indexed = ComputeIndexScore(walk->Entry(), exact.data(), length, &index, walk->Scratch());
    if (indexed == FQ_OK) {
        EXPECT_LE(index, kIndexNoMatch);
        o->indexed++;
    } else {
        EXPECT_TRUE(indexed == FQ_ERR_RECORD || indexed == FQ_ERR_CRC) << indexed;
        EXPECT_EQ(index, 0xEEEE) << "a refused record leaves the score";
    }

    SlideTemplate stored;
    const FqStatus s = walk->Read(exact.data(), length, &stored);
    if (s != FQ_OK) {
        EXPECT_TRUE(s == FQ_ERR_RECORD || s == FQ_ERR_CRC) << s;
        EXPECT_EQ(FilledSegmentCount(&stored), 0);
        FreeSlideTemplate(&stored);
        return;
    }
    o->read++;
    IndexEntryList entries{nullptr, 0, 0};
    ASSERT_EQ(BuildChainFeatureMaps(&stored, &entries, 0, 2, 1), FQ_OK);
    const FqStatus k = ReadStoredKeyPoints(exact.data(), length, &entries);
    EXPECT_TRUE(k == FQ_OK || k == FQ_ERR_RECORD) << k;
    FreeIndexEntryList(&entries);
    int32_t score = -1;
    EXPECT_EQ(ScoreStoredTemplate(walk->Live(), &stored, &score), FQ_OK);
    EXPECT_GE(score, 0);
    o->scored += score > 0;
    FreeSlideTemplate(&stored);
}

TEST_P(StoredFlips, EveryByteOfAPartFlipped) {
    const Bytes& record = *record_;
    const size_t from = record.size() * size_t(GetParam()) / kParts;
    const size_t to = record.size() * size_t(GetParam() + 1) / kParts;
    Outcome o;
    // The scoring runs inside a session, on the board's platform thread.
    const DWORD r = walk_->Sensor().InSession(
        [&] {
            if (from == 0) {
                // The record itself: read, indexed and scored above 0 against
                // the live template of its print.
                Check(walk_, record, &o);
                EXPECT_EQ(o.read, 1u);
                EXPECT_EQ(o.indexed, 1u);
                EXPECT_EQ(o.scored, 1u);
            }
            for (size_t i = from; i < to && !::testing::Test::HasFatalFailure(); i++) {
                for (uint8_t mask : {uint8_t(0xFF), uint8_t(0x01)}) {
                    Bytes bad = record;
                    bad[i] ^= mask;
                    SCOPED_TRACE(::testing::Message() << "byte " << i << " ^ " << int(mask));
                    Check(walk_, bad, &o);
                }
            }
            return DWORD(0);
        },
        600'000'000);
    ASSERT_EQ(r, 0u);
    std::printf("bytes %zu..%zu of %zu: %u read, %u indexed, %u scored above 0\n", from, to, record.size(), o.read,
                o.indexed, o.scored);
    // Mask cells, patch discs and descriptors change nothing checked.
    EXPECT_GT(o.read, (to - from) / 4);
}

INSTANTIATE_TEST_SUITE_P(Parts, StoredFlips, ::testing::Range(0, kParts));

Bytes Seed(const std::string& name) {
    std::ifstream in(std::string(FPLIB_FUZZ_SEEDS) + "/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const Bytes* g_seedStore = nullptr;
uint32_t ReadSeedStore(void* buffer, uint32_t size) {
    if (buffer == nullptr) return uint32_t(g_seedStore->size());
    std::memcpy(buffer, g_seedStore->data(), std::min<size_t>(size, g_seedStore->size()));
    return size;
}

// The round-tripped fuzzing seeds (fuzz_seeds) reach the scoring: each
// template is read and scored, and the store's walk matches the live
// template of their print.
TEST(FuzzSeeds, ReachTheScoring) {
    verify_walk::LiveTemplate walk;
    ASSERT_TRUE(walk.Ready());
    for (const char* name : {"slide-1-segment", "slide-2-segments", "slide-other-impression"}) {
        SCOPED_TRACE(name);
        const Bytes exported = Seed(std::string("seeds_templates/") + name);
        Bytes record(TemplateBufferSize());
        uint16_t kind = 0;
        uint32_t length = 0;
        ASSERT_EQ(FCExportToImportTemplate(exported.data(), uint32_t(exported.size()), record.data(),
                                           uint32_t(record.size()), &kind, &length),
                  FQ_OK);
        record.resize(length);
        Outcome o;
        walk.Sensor().InSession([&] {
            Check(&walk, record, &o);
            return DWORD(0);
        });
        EXPECT_EQ(o.read, 1u);
        EXPECT_EQ(o.indexed, 1u);
        EXPECT_EQ(o.scored, 1u);
    }
    const Bytes store = Seed("seeds_store/slide-entries");
    g_seedStore = &store;
    StoredTemplates stored;
    ASSERT_TRUE(LoadStoredTemplates(ReadSeedStore, &stored));
    EXPECT_EQ(stored.list.count, 3);
    VerifyResult result{};
    FqStatus walked = FQ_ERR_PARAM, last = FQ_ERR_PARAM;
    walk.Sensor().InSession([&] {
        walked = ScoreTemplateList(walk.Live(), &stored.list, walk.Config(), &result, &last);
        return DWORD(0);
    });
    EXPECT_EQ(walked, FQ_OK);
    EXPECT_EQ(last, FQ_OK);
    EXPECT_EQ(result.matched, 1);
    EXPECT_LT(result.bestIndex, 3);
    FreeStoredTemplates(&stored);
    g_seedStore = nullptr;
}

}  // namespace
