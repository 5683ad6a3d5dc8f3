// The enrolment and verification flows with every allocation refused in
// turn, once and from then on. The swipes are captured once through the
// chip model and replayed on every run of a campaign: this program is linked
// with CaptureImage wrapped, so that a run costs the flow's own work and not
// the chip's frame stream. Each campaign is split into test cases of a few
// hundred allocations.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstring>
#include <mutex>
#include <vector>

#include "captured_sets.h"
#include "flow_app.h"
#include "flows.h"
#include "fq_memory.h"
#include "session.h"
#include "template_export.h"
#include "support/fault_loop.h"

using namespace ridgemx;

// ------------------------------------------------------ replayed captures

namespace replay {

enum class Mode { Live, Record, Replay };

struct State {
    std::mutex mu;
    Mode mode = Mode::Live;
    std::vector<std::vector<uint8_t>> captures;  // raw frame sets, in capture order
    size_t next = 0;
};
State g_state;

// Starts recording afresh, or replays from the first capture on.
void Record() {
    std::lock_guard lock(g_state.mu);
    g_state.mode = Mode::Record;
    g_state.captures.clear();
}
void Replay(const std::vector<std::vector<uint8_t>>& captures) {
    std::lock_guard lock(g_state.mu);
    g_state.mode = Mode::Replay;
    g_state.captures = captures;
    g_state.next = 0;
}
std::vector<std::vector<uint8_t>> Recorded() {
    std::lock_guard lock(g_state.mu);
    g_state.mode = Mode::Live;
    return g_state.captures;
}

}  // namespace replay

#define CAPTURE_IMAGE _ZN7ridgemx12CaptureImageEPPNS_11ImageRecordE
#define WRAPPED(prefix, name) WRAPPED2(prefix, name)
#define WRAPPED2(prefix, name) prefix##name

extern "C" FqStatus WRAPPED(__real_, CAPTURE_IMAGE)(ImageRecord** out);

// A replayed capture raises the capture's events as the sensor's does (the
// start, the finger found, the image with its preview) and fills the
// session's capture record with the recorded frames.
extern "C" FqStatus WRAPPED(__wrap_, CAPTURE_IMAGE)(ImageRecord** out) {
    replay::State& st = replay::g_state;
    replay::Mode mode;
    {
        std::lock_guard lock(st.mu);
        mode = st.mode;
    }
    if (mode != replay::Mode::Replay) {
        const FqStatus s = WRAPPED(__real_, CAPTURE_IMAGE)(out);
        if (s == FQ_OK && mode == replay::Mode::Record && out != nullptr && *out != nullptr) {
            std::lock_guard lock(st.mu);
            st.captures.emplace_back((*out)->pixels, (*out)->pixels + (*out)->pixelBytes);
        }
        return s;
    }
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    ImageRecord* capture = CaptureRecord();
    if (out != nullptr) *out = capture;
    if (capture == nullptr) return FQ_ERR_NOT_OPEN;
    FqStatus s = RaiseEvent(FQ_EVENT_CAPTURE_BEGIN, nullptr);
    if (s == FQ_OK) s = RaiseEvent(FQ_EVENT_FINGER_FOUND, nullptr);
    if (s != FQ_OK) return s;
    {
        std::lock_guard lock(st.mu);
        if (st.next >= st.captures.size()) return FQ_ERR_READ;
        const std::vector<uint8_t>& frames = st.captures[st.next++];
        if (frames.size() != capture->pixelBytes) return FQ_ERR_READ;
        std::memcpy(capture->pixels, frames.data(), frames.size());
    }
    return RaiseEvent(FQ_EVENT_IMAGE_CAPTURED, capture);
}

namespace {

using namespace flow_app;
using platform::faults::Point;

// An 88-byte store header and one entry holding `t`.
std::vector<uint8_t> StoreOf(const std::vector<uint8_t>& t) {
    std::vector<uint8_t> store(88 + 72 + t.size(), 0);
    const uint32_t magic = kStoreMagic, total = uint32_t(store.size()), one = 1;
    std::memcpy(store.data(), &magic, 4);
    std::memcpy(store.data() + 4, &total, 4);
    std::memcpy(store.data() + 8, &one, 4);
    store[88] = 72;
    store[88 + 4] = 'r';
    store[88 + 66] = uint8_t(t.size());
    store[88 + 67] = uint8_t(t.size() >> 8);
    std::memcpy(store.data() + 160, t.data(), t.size());
    return store;
}

// The record inside a wrapped template (its check values right), from its
// version to the end of its body (the total length, version and body
// length lead it, big-endian); empty when it does not unwrap or its body
// runs past it.
std::vector<uint8_t> RecordBody(const std::vector<uint8_t>& wrapped) {
    uint16_t kind = 0;
    uint32_t length = 0;
    if (FCExportToImportTemplate(wrapped.data(), uint32_t(wrapped.size()), nullptr, 0, &kind, &length) != FQ_OK)
        return {};
    std::vector<uint8_t> record(length);
    if (FCExportToImportTemplate(wrapped.data(), uint32_t(wrapped.size()), record.data(), length, &kind, &length) !=
            FQ_OK ||
        length < 12)
        return {};
    const uint32_t body = uint32_t(record[8]) << 24 | uint32_t(record[9]) << 16 | uint32_t(record[10]) << 8 | record[11];
    if (body > length - 12) return {};
    return std::vector<uint8_t>(record.begin() + 4, record.begin() + 12 + body);
}

class FlowFaults : public Flows {
protected:
    void SetUp() override {
        Flows::SetUp();
        if (HasFatalFailure()) return;
        // The enrolment's swipes, recorded as the live flow takes them.
        OfferImpressions(11, 0, 9);
        replay::Record();
        EnrolResult live = EnrolInSession();
        enrolCaptures_ = replay::Recorded();
        ASSERT_EQ(live.status, FQ_OK);
        ASSERT_FALSE(live.bytes.empty());
        // The same enrolment from the recorded swipes: the same template.
        replay::Replay(enrolCaptures_);
        reference_ = EnrolInSession();
        ASSERT_EQ(reference_.status, FQ_OK);
        ASSERT_EQ(reference_.bytes, live.bytes) << "a replayed enrolment differs";
        // One verification swipe against the stored template.
        store_ = StoreOf(reference_.bytes);
        {
            std::lock_guard lock(app_.mu);
            app_.store = store_;
        }
        ClearEvents();
        Offer({Swipe(11, 10)});
        replay::Record();
        matched_ = Verify();
        verifyCaptures_ = replay::Recorded();
        ASSERT_EQ(matched_.matched, 1);
        ASSERT_EQ(verifyCaptures_.size(), 1u);
    }

    support::FaultLoop EnrolCampaign(support::FaultKind kind) {
        support::FaultLoop loop;
        loop.point = Point::Alloc;
        loop.kind = kind;
        loop.prep = [this] {
            ClearEvents();
            replay::Replay(enrolCaptures_);
        };
        loop.body = [this] {
            got_ = EnrolInSession();
            return got_.status == FQ_OK;
        };
        loop.check = [this](const support::FaultRun& run) {
            if (run.refusals == 0) return;
            // A refusal the flow absorbs still leaves a whole template: the
            // matcher takes a refused allocation for a failed comparison
            // (a swipe then joins with fewer links) and the singular point
            // search for no point (the corner points stand in). Any other
            // ends the enrolment without one.
            if (got_.status == FQ_OK) {
                EXPECT_EQ(got_.info.exported, 1);
                EXPECT_FALSE(RecordBody(got_.bytes).empty()) << "success reported without a whole template";
            } else {
                EXPECT_EQ(got_.info.exported, 0);
                EXPECT_TRUE(got_.bytes.empty());
            }
        };
        return loop;
    }

    support::FaultLoop VerifyCampaign(support::FaultKind kind) {
        support::FaultLoop loop;
        loop.point = Point::Alloc;
        loop.kind = kind;
        loop.prep = [this] {
            ClearEvents();
            replay::Replay(verifyCaptures_);
        };
        loop.body = [this] {
            verified_ = Verify();
            return verified_.matched == 1;
        };
        loop.check = [this](const support::FaultRun& run) {
            std::lock_guard lock(app_.mu);
            EXPECT_EQ(app_.store, store_) << "the store changed";
            EXPECT_TRUE(app_.written.empty());
            if (run.refusals == 0) return;
            // NULL, or the one match a refusal the flow absorbs (the
            // pre-sort, the preview) leaves as it was.
            if (verified_.bestIndex != 0xFFFF) {
                EXPECT_EQ(verified_.bestIndex, matched_.bestIndex);
                EXPECT_EQ(verified_.position, matched_.position);
                EXPECT_EQ(verified_.matched, 1);
            }
        };
        return loop;
    }

    std::vector<std::vector<uint8_t>> enrolCaptures_, verifyCaptures_;
    EnrolResult reference_, got_;
    std::vector<uint8_t> store_;
    VerifyResult matched_{}, verified_{};
};

// The campaigns' parts: (kind, part); the last part runs on to the run
// that meets no refusal.
struct Part {
    support::FaultKind kind;
    uint32_t part;
};
std::string PartName(const ::testing::TestParamInfo<Part>& info) {
    return std::string(support::Name(info.param.kind)) + "_" + std::to_string(info.param.part);
}
std::vector<Part> Parts(uint32_t count) {
    std::vector<Part> parts;
    for (support::FaultKind kind : support::kFaultKinds)
        for (uint32_t p = 0; p < count; p++) parts.push_back({kind, p});
    return parts;
}

// An enrolment of four swipes (the third too far left) makes about 8000
// allocations, its session's included; the verification through FQVerify
// against one stored template about 1700. A late run takes about 0.25 s
// under the sanitizers alone and three times that on a loaded machine, so a
// part of 100 stays within a minute or so. The counts move with the
// captured swipes (the driver and the chip model change them): the last part
// runs on to the end, and a campaign that ends before it ends cleanly in the
// part where it ends, its later parts refusing nothing.
constexpr uint32_t kEnrolPartSize = 100;
constexpr uint32_t kEnrolParts = 84;
constexpr uint32_t kVerifyPartSize = 125;
constexpr uint32_t kVerifyParts = 14;

// The enrolment's whole campaign costs an hour or more of CPU under the
// sanitizers: by default every fifth part and every part of its tail, from
// use 7301 to the end, each part still refusing every allocation it covers;
// FPLIB_ALL_FAULT_PARTS=1 runs them all.
constexpr uint32_t kEnrolPartStride = 5;
constexpr uint32_t kEnrolTail = 73;
bool AllFaultParts() {
    const char* all = std::getenv("FPLIB_ALL_FAULT_PARTS");
    return all != nullptr && std::strcmp(all, "1") == 0;
}

class EnrolFaults : public FlowFaults, public ::testing::WithParamInterface<Part> {
protected:
    void SetUp() override {
        const uint32_t part = GetParam().part;
        if (!AllFaultParts() && part % kEnrolPartStride != 0 && part < kEnrolTail)
            GTEST_SKIP() << "one of the enrolment campaign's parts run with FPLIB_ALL_FAULT_PARTS=1";
        FlowFaults::SetUp();
    }
};
class VerifyFaults : public FlowFaults, public ::testing::WithParamInterface<Part> {};

TEST_P(EnrolFaults, EveryAllocationRefused) {
    captured::RunCampaignPart(EnrolCampaign(GetParam().kind), GetParam().part, kEnrolPartSize,
                              GetParam().part + 1 == kEnrolParts);
}
INSTANTIATE_TEST_SUITE_P(Parts, EnrolFaults, ::testing::ValuesIn(Parts(kEnrolParts)), PartName);

TEST_P(VerifyFaults, EveryAllocationRefused) {
    captured::RunCampaignPart(VerifyCampaign(GetParam().kind), GetParam().part, kVerifyPartSize,
                              GetParam().part + 1 == kVerifyParts);
}
INSTANTIATE_TEST_SUITE_P(Parts, VerifyFaults, ::testing::ValuesIn(Parts(kVerifyParts)), PartName);

}  // namespace
