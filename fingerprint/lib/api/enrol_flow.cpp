// The enrolment flow: swipe after swipe until enough of them combine into
// one template, which is written as a record, wrapped for the store,
// confirmed by one more swipe and appended.
#include <cstring>

#include "flows.h"
#include "fq_memory.h"
#include "matcher_config.h"
#include "slide_match.h"
#include "template_export.h"
#include "template_record.h"

namespace ridgemx {

namespace {

// The swipe limit and the quick flag of one run; RunEnrollment reads them once, before the first
// swipe, so a later change to the block waits for the next enrolment.
struct EnrolSettings {
    uint16_t swipes;
    bool quick;
};

EnrolSettings ReadEnrolSettings() {
    EnrolSettings s{kDefaultEnrolSwipes, false};
    if (const MatcherSettings* m = SlotBlock<MatcherSettings>(kSlotMatcher)) {
        // A stored count of 0 keeps the default of 8 swipes, while the quick flag is still taken
        // from the block.
        if (m->enrolSwipes != 0) s.swipes = m->enrolSwipes;
        s.quick = m->quickEnrol != 0;
    }
    return s;
}

// Frees what the template holds before the block it lives in. Null is accepted because the swipe
// loop can end without a template.
void FreeCombined(SlideTemplate* t) {
    if (t == nullptr) return;
    FreeSlideTemplate(t);
    MemFree(t);
}

// The record of the combined template, wrapped in place.
FqStatus WrapTemplate(SlideTemplate* combined, uint8_t* buffer, EnrollInfo* info) {
    SummariseBestComponent(combined);
    const uint16_t quality =
        ScaleQualityScore(combined->bestComponentArea, kSensorSettings.frameWidth, kSensorSettings.frameHeight);
    FqStatus s = WriteSlideTemplate(combined, quality, buffer, TemplateBufferSize());
    if (s != FQ_OK) return s;
    info->kind = TEMPLATE_KIND_SLIDE;
    uint32_t length = 0;
    s = ExportTemplate(buffer, TEMPLATE_KIND_SLIDE, TemplateBufferSize(), &length);
    if (s != FQ_OK) return s;
    // Length becomes a 16-bit field below and is later the size of the bytes put in the store, so
    // an empty or oversized result is turned away first.
    if (length == 0 || length > TemplateBufferSize()) return FQ_ERR_BUFFER_SMALL;
    info->quality = quality;
    info->length = static_cast<uint16_t>(length);
    // Set last: after an early return above it is still 0, even though kind may already be set.
    info->exported = 1;
    return FQ_OK;
}

}  // namespace

// Enrolled and live templates are both built with these parameters, so a change here also affects
// how new swipes compare with templates already stored.
void CreateFlowBuilder(TemplateBuilder* builder) {
    const int16_t geometry[2] = {kSensorSettings.frameWidth, kSensorSettings.frameHeight};
    CreateTemplateBuilder(5, 8, 5, 1, 192, 192, 96, geometry, kSensorSettings.frameWidth, 128, 0, builder);
}

FqStatus CheckSwipe(const ImageRecord* capture, EnrollCollection* collection, int* faultRaised, int* joined) {
    *faultRaised = 0;
    *joined = 0;
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    if (capture == nullptr || collection == nullptr) return FQ_ERR_NOT_OPEN;
    ReconstructionSet set;
    if (InitReconstructionSet(&set) != FQ_OK) return FQ_ERR_NO_MEMORY;
    FqStatus s = RunReconstruction(capture->pixels, capture->pixelBytes, &set);
    // Every swipe fault is told, the last swipe's too: a faulty swipe never
    // counts as good.
    s = MapSwipeFault(s, faultRaised);
    // A reconstruction that succeeds but yields no slots has nothing to align; *joined stays 0 and
    // the swipe does not count as good.
    if (s == FQ_OK && set.slots.count > 0) {
        s = AlignEnrollSwipe(&set, collection);
        if (s == FQ_OK) *joined = 1;
    }
    FreeReconstructionSet(&set);
    // These three end the enrolment in RunEnrollment. Any other failure, such as an alignment that
    // did not work out, comes back as FQ_OK with *joined 0, and the user is asked for another
    // swipe.
    if (s == FQ_ERR_EVENT || s == FQ_ERR_NO_MEMORY || s == FQ_ERR_CANCELLED) return s;
    return FQ_OK;
}

FqStatus RunEnrollment(uint8_t* buffer, EnrollInfo* info) {
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    FqStatus s = RaiseEvent(FQ_EVENT_ENROL_START, nullptr);
    if (s != FQ_OK) return s;
    *info = EnrollInfo{};
    const EnrolSettings settings = ReadEnrolSettings();

    TemplateBuilder builder;
    CreateFlowBuilder(&builder);
    EnrollCollection collection;
    // Zeroed first because a failed creation below still hands the collection to
    // FreeEnrollCollection.
    std::memset(&collection, 0, sizeof collection);
    s = CreateEnrollCollection(&builder, &collection);
    if (s != FQ_OK) {
        FreeEnrollCollection(&collection);
        FreeTemplateBuilder(&builder);
        return s == FQ_ERR_CANCELLED ? s : FQ_ERR_NO_MEMORY;
    }

    SlideTemplate* combined = nullptr;
    int good = 0;
    // The loop has no condition of its own: it ends through a failure, a combined template or
    // `last`. The mark below takes the low byte of k, so swipe 256 would be marked 0.
    for (uint16_t k = 1;; k++) {
        MarkCapture(kOperationEnrol, static_cast<uint8_t>(k));
        s = WaitFingerOff();
        if (s == FQ_OK) s = RaiseEvent(FQ_EVENT_ENROL_SWIPE, nullptr);
        ImageRecord* capture = nullptr;
        if (s == FQ_OK) s = CaptureImage(&capture);
        int raised = 0, joined = 0;
        if (s == FQ_OK) s = CheckSwipe(capture, &collection, &raised, &joined);
        // Good only when it joined the combination.
        if (s == FQ_OK && joined) {
            good++;
            // The swipe has already joined the collection, but a failed event still ends the whole
            // enrolment.
            if (RaiseEvent(FQ_EVENT_SWIPE_GOOD, nullptr) != FQ_OK) s = FQ_ERR_EVENT;
        }
        if (s != FQ_OK) {
            FreeEnrollCollection(&collection);
            FreeTemplateBuilder(&builder);
            return s;
        }
        // With 8 swipes and no quick flag, four good swipes in a row make k = 4 the last one. With
        // the quick flag, k = 3 is the last even if some of the three were faulty.
        const bool last = k >= settings.swipes || good >= kEnoughGoodSwipes || (settings.quick && k >= kMinGoodSwipes);
        // From the third good swipe on, combining is tried after each swipe, faulty ones included.
        // A null result asks for another swipe unless this was the last, which is tried with the
        // final argument 1 instead of 0.
        if (good >= kMinGoodSwipes) {
            combined = CombineEnrollSwipes(&collection, 1, last ? 1 : 0);
            if (combined != nullptr) break;
        }
        if (last) break;
    }

    FqStatus wrapped = FQ_OK;
    if (combined != nullptr) {
        info->made = 1;
        wrapped = WrapTemplate(combined, buffer, info);
        if (wrapped != FQ_OK) {
            info->exported = 0;
            info->length = 0;
        }
    }
    FreeCombined(combined);
    FreeEnrollCollection(&collection);
    FreeTemplateBuilder(&builder);

    // The end event goes out with or without a template, but not after the early returns above. A
    // failed wrap takes precedence over a failed event.
    s = RaiseEvent(FQ_EVENT_ENROL_END, nullptr);
    // A template that could not be written or wrapped ends the enrolment
    // here: there is nothing to confirm.
    if (wrapped != FQ_OK) return wrapped;
    if (s != FQ_OK) return s;
    // The template itself has been freed; this asks only whether one was made.
    return combined != nullptr ? FQ_OK : FQ_ERR_ENROLL_FAILED;
}

FqStatus HeldEnrollment(uint8_t* buffer, EnrollInfo* info) {
    // Both refusals come before the hold is taken, so they need no matching give or power-down.
    // After the take there is a single way out, and the sensor is powered down while still held.
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    if (buffer == nullptr || info == nullptr) return FQ_ERR_NOT_OPEN;
    SensorHold(kHoldTake);
    const FqStatus s = RunEnrollment(buffer, info);
    PowerDownIfStarted();
    SensorHold(kHoldGive);
    return s;
}

BOOL FQEnroll(const char16_t* name, uint32_t userParam, ReadStoreCallback read, WriteStoreCallback write,
              StatusCallback status, const MessageEntry* messages, ImageCallback image) {
    if (read == nullptr || write == nullptr || !LibraryLockExists()) return FALSE;
    if (!OpenSession()) return FALSE;
    ApplyCallerSettings(userParam, status, messages, image);
    uint8_t* buffer = static_cast<uint8_t*>(MemAlloc(TemplateBufferSize()));
    EnrollInfo info{};
    VerifyResult confirmed{};
    FqStatus s = buffer != nullptr ? HeldEnrollment(buffer, &info) : FQ_ERR_NO_MEMORY;
    // A good status alone is not enough: without an exported template the buffer has nothing to
    // verify or store.
    if (s == FQ_OK && !info.exported) s = FQ_ERR_ENROLL_FAILED;
    if (s == FQ_OK) {
        // The user swipes once more against the new template.
        const uint8_t* templates[1] = {buffer};
        const uint32_t lengths[1] = {info.length};
        // The list points into buffer and info, so both must outlive the verification. The final 0
        // leaves the pre-sort on, which for one template changes nothing in the outcome.
        const TemplateList list{templates, lengths, 1, 0};
        s = HeldVerification(&list, &confirmed);
    }
    CloseSession();
    BOOL enrolled = FALSE;
    // The store is changed only after the confirming swipe matched, and with the session already
    // closed. A failed or unmatched confirmation leaves the store as it was, and the user has to
    // enrol again.
    if (s == FQ_OK && confirmed.matched)
        enrolled = AppendStoreEntry(name, read, write, buffer, info.length) ? TRUE : FALSE;
    MemFree(buffer);
    return enrolled;
}

}  // namespace ridgemx
