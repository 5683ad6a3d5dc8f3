// The enrolment and verification flows behind FQEnroll and FQVerify: swipes
// asked for, checked, combined into one template and wrapped for the store;
// one swipe turned into a live template and scored against stored ones.
// Both run inside a session (session.h) on the thread of the export.
#pragma once

#include <cstdint>

#include "fq_status.h"
#include "reconstruction.h"
#include "session.h"
#include "slide_template.h"
#include "template_builder.h"

namespace ridgemx {

// What the enrolment flow leaves for FQEnroll; cleared when it starts.
struct EnrollInfo {
    uint16_t kind;     // TEMPLATE_KIND_SLIDE once a record was written
    uint16_t length;   // of the wrapped template in the buffer, 0 until exported
    uint16_t quality;  // the combined template's quality, set with the export
    uint8_t made;      // a combined template exists
    uint8_t exported;  // the wrapped template is in the buffer
};

constexpr int kMinGoodSwipes = 3;  // before combining; also quick enrolment's first stop
constexpr int kEnoughGoodSwipes = 4;
constexpr uint8_t kDefaultEnrolSwipes = 8;

// The builder of every enrolment and verification, for the 128 x 8 sensor.
void CreateFlowBuilder(TemplateBuilder* builder);

// Checks one enrolment swipe: reconstructs it, raises the event of a swipe
// fault and adds a faultless swipe to the combination. *joined tells
// whether it was added, *faultRaised whether a fault event went out. A
// cancel, a failed event and no memory come back; every other outcome is 0.
FqStatus CheckSwipe(const ImageRecord* capture, EnrollCollection* collection, int* faultRaised, int* joined);

// The enrolment flow into `buffer` (TemplateBufferSize bytes). 0 with a
// wrapped template, FQ_ERR_ENROLL_FAILED without one; a failed record write
// or wrap ends it with that status.
FqStatus RunEnrollment(uint8_t* buffer, EnrollInfo* info);
// One verification swipe scored against `list`; the result is written to
// `result` once, at the end, under the library lock.
FqStatus RunVerification(const TemplateList* list, VerifyResult* result);

// The flows as FQEnroll and FQVerify run them: refused when cancelled or
// given nothing, else with the sensor held around the run and powered down
// after it.
FqStatus HeldEnrollment(uint8_t* buffer, EnrollInfo* info);
FqStatus HeldVerification(const TemplateList* list, VerifyResult* result);

// The verification flow's steps from a captured swipe to its live template
// (in `live`, zeroed by the caller; freed here on failure): the swipe
// reconstructed, its fault noted in *flags, the template built. FQ_OK only
// with a template. A swipe not worth matching comes back as
// FQ_SWIPE_TOO_SLOW or FQ_SWIPE_TOO_SHORT; one without strips as its
// reconstruction's status with *noStrips set. No event is raised.
FqStatus MakeLiveTemplate(const uint8_t* pixels, uint32_t size, TemplateBuilder* builder, SlideTemplate* live,
                          FaultFlags* flags, int* noStrips);
// A stored slide template (the `length` bytes of its store entry)
// unwrapped and read into an empty template; FQ_ERR_RECORD for another kind.
FqStatus LoadStoredTemplate(const uint8_t* bytes, uint32_t length, MatcherConfig* config, SlideTemplate* stored);

// The live template matched as guest on the stored one (no adaptation);
// *score the chain's score.
FqStatus ScoreStoredTemplate(SlideTemplate* live, SlideTemplate* stored, int32_t* score);

// The verification's walk of the stored templates over a live template:
// the list pre-sorted (unless it says not to), then the best few slide
// templates unwrapped, read with `config` and scored until one is good
// enough; bestIndex, position and matched go into *result (untouched when
// nothing was scored), the status of the last template tried into
// *lastRun. FQ_ERR_NO_MEMORY, nothing scored, when the order cannot be made.
FqStatus ScoreTemplateList(SlideTemplate* live, const TemplateList* list, MatcherConfig* config,
                           VerifyResult* result, FqStatus* lastRun);

// A store's templates as FQVerify walks them: the copy of the store that
// the read callback filled and the list over its entries.
struct StoredTemplates {
    StoreCopy copy;  // owned
    const uint8_t* templates[kStoreMaxEntries];
    uint32_t lengths[kStoreMaxEntries];
    TemplateList list;  // over templates and lengths
};
// False, nothing kept, for no store, no memory, a damaged store or one of
// no entries.
bool LoadStoredTemplates(ReadStoreCallback read, StoredTemplates* stored);
void FreeStoredTemplates(StoredTemplates* stored);

// The scoring's running state and its rules: a new best needs a strictly
// greater score (ties keep the earlier template), the position records the
// template that brought the best to the threshold, and scoring stops once
// the best is above the threshold or certain.
struct ScoreTally {
    uint16_t threshold;
    int32_t best;
    uint16_t bestIndex;
    uint16_t position;
};
// Takes the score of the template at `index`, the `seen`-th scored; true
// when scoring stops.
bool TallyScore(ScoreTally* tally, int32_t score, uint16_t index, uint16_t seen);
bool TallyMatched(const ScoreTally* tally);

// The event of the first fault recorded (too fast, too slow, dirty, too
// short, far left, far right, low pressure), 0 for none.
uint16_t FirstFaultEvent(const FaultFlags& flags);

}  // namespace ridgemx
