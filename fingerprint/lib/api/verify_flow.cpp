// The verification flow: one swipe, its live template, and the stored
// templates scored against it (pre-sorted, the best few) until one is good
// enough; swipe faults that explain a failed match are told at the end.
#include <cstring>

#include "flows.h"
#include "fq_memory.h"
#include "index_score.h"
#include "matcher_config.h"
#include "slide_match.h"
#include "template_export.h"
#include "template_record.h"

namespace ridgemx {

namespace {

constexpr int16_t kChainSubHypotheses = 15;

// The record FQVerify returns; written only under the library lock.
VerifyResult g_verifyResult{};

// FQVerify reads the record under the same lock, so it sees a whole result and not a half-copied
// one.
void Publish(VerifyResult* result, const VerifyResult& local) {
    LockLibrary();
    *result = local;
    UnlockLibrary();
}

// The stored template's kind and chunk length without unpacking it.
bool ProbeSlide(const TemplateList* list, uint16_t i, uint32_t* chunkLength) {
    *chunkLength = 0;
    if (list->templates[i] == nullptr) return false;
    uint16_t kind = 0;
    // With no output buffer the call serves to get the kind and the unpacked length.
    const FqStatus s = FCExportToImportTemplate(list->templates[i], list->lengths[i], nullptr, 0, &kind, chunkLength);
    return s == FQ_OK && kind == TEMPLATE_KIND_SLIDE && *chunkLength != 0;
}

}  // namespace

// Works in two passes: the first learns the kind and size, the second unpacks into a block of that
// size, which is then read into the template. On failure *stored may be partly filled; the caller
// frees it either way.
FqStatus LoadStoredTemplate(const uint8_t* bytes, uint32_t length, MatcherConfig* config, SlideTemplate* stored) {
    uint16_t kind = 0;
    uint32_t chunkLength = 0;
    FqStatus s = FCExportToImportTemplate(bytes, length, nullptr, 0, &kind, &chunkLength);
    if (s != FQ_OK) return s;
    if (kind != TEMPLATE_KIND_SLIDE || chunkLength == 0) return FQ_ERR_RECORD;
    // The length comes from the stored bytes, so it is bounded before it decides the size of an
    // allocation.
    if (chunkLength > TemplateBufferSize()) return FQ_ERR_BUFFER_SMALL;
    uint8_t* chunk = static_cast<uint8_t*>(MemAlloc(chunkLength));
    if (chunk == nullptr) return FQ_ERR_NO_MEMORY;
    uint32_t read = 0;
    s = FCExportToImportTemplate(bytes, length, chunk, chunkLength, &kind, &read);
    if (s == FQ_OK && kind != TEMPLATE_KIND_SLIDE) s = FQ_ERR_RECORD;
    if (s == FQ_OK) s = PrepareSlideTemplate(config, 1, stored);
    uint16_t quality = 0;
    if (s == FQ_OK) s = ReadSlideTemplate(chunk, read, stored, &quality);
    MemFree(chunk);
    return s;
}

FqStatus MakeLiveTemplate(const uint8_t* pixels, uint32_t size, TemplateBuilder* builder, SlideTemplate* live,
                          FaultFlags* flags, int* noStrips) {
    *flags = FaultFlags{};
    *noStrips = 0;
    ReconstructionSet set;
    FqStatus s = InitReconstructionSet(&set) != FQ_OK ? FQ_ERR_NO_MEMORY : RunReconstruction(pixels, size, &set);
    // Just these two codes stop here. The 144 and 192 variants of slow and short go on below and
    // can still give a template if there are strips.
    if (s == FQ_SWIPE_TOO_SLOW || s == FQ_SWIPE_TOO_SHORT) {
        FreeReconstructionSet(&set);
        return s;
    }
    // A fault that left some strips does not stop the build: MapFaultFlags notes it in *flags, and
    // RunVerification tells it if the match fails.
    if (s != FQ_OK && set.slots.count == 0) {
        FreeReconstructionSet(&set);
        *noStrips = 1;
        return s;
    }
    s = MapFaultFlags(s, flags);
    if (s == FQ_OK) s = BuildLiveTemplate(&set, &builder->swipe, 0, live, nullptr);
    FreeReconstructionSet(&set);
    if (s != FQ_OK) FreeSlideTemplate(live);
    return s;
}

FqStatus ScoreStoredTemplate(SlideTemplate* live, SlideTemplate* stored, int32_t* score) {
    *score = 0;
    // Checked for each stored template, so a cancel takes effect between two comparisons.
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    SegmentHypothesis chain;
    FqStatus s = InitSegmentHypothesisWith(kChainSubHypotheses, &chain);
    if (s != FQ_OK) return FQ_ERR_NO_MEMORY;
    MatchResult result;
    InitMatchResult(&result);
    // Verification never adapts the stored template, so the comparison is
    // the one of MatchSlideTemplates without adaptation, and its failure
    // stays visible.
    s = MatchTemplates(stored, live, 1, &chain, &result);
    // The score is taken from the chain, which is released below; after a failed match *score
    // stays 0.
    if (s == FQ_OK) *score = chain.hypothesis.score;
    ReleaseMatchResult(&result);
    ReleaseSegmentHypothesis(&chain);
    return s;
}

FqStatus ScoreTemplateList(SlideTemplate* live, const TemplateList* list, MatcherConfig* config,
                           VerifyResult* result, FqStatus* lastRun) {
    *lastRun = FQ_OK;
    const uint16_t count = list->count;
    // MemAlloc returns null for 0 bytes, so an empty list asks for one element; otherwise it would
    // be reported as out of memory.
    uint16_t* order = static_cast<uint16_t*>(MemAlloc(sizeof(uint16_t) * (count != 0 ? count : 1)));
    uint16_t* weights = static_cast<uint16_t*>(MemAlloc(sizeof(uint16_t) * (count != 0 ? count : 1)));
    if (order == nullptr || weights == nullptr) {
        MemFree(order);
        MemFree(weights);
        return FQ_ERR_NO_MEMORY;
    }
    // List order is the starting point, and it stays the order of scoring when the pre-sort is
    // skipped.
    for (uint16_t i = 0; i < count; i++) {
        order[i] = i;
        weights[i] = 0;
    }
    if (list->skipPresort == 0) FGMASortSlideTemplates(live, list, order, weights);

    // N: the slide templates to score, at most the pre-sort limit of them
    // unless every one is scored in list order.
    uint32_t limit = 3;
    if (const MatcherSettings* m = SlotBlock<MatcherSettings>(kSlotMatcher)) limit = m->presortLimit;
    uint16_t n = 0;
    for (uint16_t i = 0; i < count; i++) {
        uint32_t length;
        if (!ProbeSlide(list, i, &length)) continue;
        n++;
        // Tested after counting, so with a limit of 3 and five slide templates n is 3, and a limit
        // of 0 still gives 1. Only the number matters here; which templates are scored follows
        // from order.
        if (list->skipPresort == 0 && n >= limit) break;
    }

    FqStatus run = FQ_OK;
    if (n != 0) {
        // The threshold depends on how many templates will be scored, which is why they are
        // counted first. The best starts at 0, so a score of 0 or less does not set bestIndex.
        ScoreTally tally{GetMatchThreshold(n), 0, 0, 0};
        uint16_t seen = 0;
        for (uint16_t i = 0; i < count; i++) {
            const uint16_t at = order[i];
            uint32_t length;
            if (at >= count || !ProbeSlide(list, at, &length)) continue;
            // A template that then fails to load has still used up its place: with n = 3 the
            // fourth slide template is not tried, even if one of the first three failed.
            if (++seen > n) break;
            SlideTemplate stored;
            // Zeroed so that FreeSlideTemplate can run even when loading fails before the template
            // is prepared.
            std::memset(&stored, 0, sizeof stored);
            run = LoadStoredTemplate(list->templates[at], list->lengths[at], config, &stored);
            int32_t score = 0;
            if (run == FQ_OK) run = ScoreStoredTemplate(live, &stored, &score);
            FreeSlideTemplate(&stored);
            // One bad template does not end the walk. The next one overwrites run, so a failure
            // followed by a successful comparison leaves *lastRun at FQ_OK.
            if (run != FQ_OK) continue;
            if (TallyScore(&tally, score, at, seen)) break;
        }
        // Also reached when every template failed; bestIndex is then 0 with matched 0, so the
        // index means something only together with a match.
        result->bestIndex = tally.bestIndex;
        result->position = tally.position;
        result->matched = TallyMatched(&tally) ? 1 : 0;
    }
    MemFree(order);
    MemFree(weights);
    *lastRun = run;
    return FQ_OK;
}

// The list points at the arrays inside *stored, and those point into the store copy. The struct
// must therefore stay where it was filled and must not be copied by value while the list is in
// use.
bool LoadStoredTemplates(ReadStoreCallback read, StoredTemplates* stored) {
    std::memset(stored, 0, sizeof *stored);
    if (!LoadStoreCopy(read, &stored->copy)) return false;
    StoreEntries entries;
    if (!ListStoreEntries(stored->copy.bytes, stored->copy.size, &entries) || entries.count == 0) {
        FreeStoredTemplates(stored);
        return false;
    }
    for (uint32_t i = 0; i < entries.count; i++) {
        stored->templates[i] = stored->copy.bytes + entries.offsets[i] + kStoreEntryHeaderBytes;
        stored->lengths[i] = entries.lengths[i];
    }
    stored->list = TemplateList{stored->templates, stored->lengths, static_cast<uint16_t>(entries.count), 0};
    return true;
}

// The entries lie inside the copy, so one free releases them all; clearing the struct leaves no
// pointers to them behind.
void FreeStoredTemplates(StoredTemplates* stored) {
    MemFree(stored->copy.bytes);
    std::memset(stored, 0, sizeof *stored);
}

// Works on a local result and publishes it once on every way out, so the caller's record also gets
// a cleared result when the run stops early.
FqStatus RunVerification(const TemplateList* list, VerifyResult* result) {
    VerifyResult local{};
    if (IsCancelled()) {
        Publish(result, local);
        return FQ_ERR_CANCELLED;
    }
    FqStatus s = RaiseEvent(FQ_EVENT_VERIFY_START, nullptr);
    ImageRecord* capture = nullptr;
    if (s == FQ_OK) {
        MarkCapture(kOperationVerify, 0);
        WaitFingerOff();  // a finger left on the sensor is no reason to stop
        s = CaptureImage(&capture);
    }
    if (s != FQ_OK) {
        Publish(result, local);
        return s;
    }

    FaultFlags flags{};
    TemplateBuilder builder;
    CreateFlowBuilder(&builder);
    // A cancel may have come in during the capture; this stops before reconstruction and matching
    // begin.
    if (IsCancelled()) {
        FreeTemplateBuilder(&builder);
        Publish(result, local);
        return FQ_ERR_CANCELLED;
    }

    // The live template.
    SlideTemplate live;
    std::memset(&live, 0, sizeof live);
    int noStrips = 0;
    s = MakeLiveTemplate(capture->pixels, capture->pixelBytes, &builder, &live, &flags, &noStrips);
    if (s == FQ_SWIPE_TOO_SLOW || s == FQ_SWIPE_TOO_SHORT) {
        // Such a swipe is not worth matching: told at once, no end event.
        RaiseEvent(s == FQ_SWIPE_TOO_SLOW ? FQ_EVENT_SWIPE_TOO_SLOW : FQ_EVENT_SWIPE_TOO_SHORT, nullptr);
        FreeTemplateBuilder(&builder);
        Publish(result, local);
        // FQ_OK here means the flow ended normally, not that the finger matched; callers must look
        // at matched.
        return FQ_OK;
    }
    // MakeLiveTemplate has already freed the live template, so only the builder is left to free.
    // Without strips the fault has not been told yet, and MapSwipeFault does that here.
    if (s != FQ_OK) {
        FreeTemplateBuilder(&builder);
        int raised = 0;
        if (noStrips) s = MapSwipeFault(s, &raised);
        Publish(result, local);
        return s;
    }

    FqStatus run = FQ_OK;
    // The stored templates are read with the builder's own configuration, so the builder must live
    // until scoring is over.
    if (ScoreTemplateList(&live, list, &builder.swipe, &local, &run) != FQ_OK) {
        FreeSlideTemplate(&live);
        FreeTemplateBuilder(&builder);
        Publish(result, local);
        return FQ_ERR_NO_MEMORY;
    }
    FreeTemplateBuilder(&builder);

    // A fault is told as the reason for a failed match only if the last comparison itself ran
    // without error.
    if (run == FQ_OK && !local.matched) {
        if (const uint16_t event = FirstFaultEvent(flags)) RaiseEvent(event, nullptr);
    }
    // A failed end event changes the status but not the published match: FQVerify goes by the
    // match, while FQEnroll requires both.
    s = RaiseEvent(FQ_EVENT_VERIFY_END, nullptr) != FQ_OK ? FQ_ERR_EVENT : FQ_OK;
    FreeSlideTemplate(&live);
    Publish(result, local);
    return s;
}

FqStatus HeldVerification(const TemplateList* list, VerifyResult* result) {
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    // An empty list may come with null arrays. These early returns leave *result alone, which is
    // why FQVerify clears its record beforehand.
    if (list == nullptr || result == nullptr || (list->count != 0 && (list->templates == nullptr ||
                                                                      list->lengths == nullptr)))
        return FQ_ERR_NOT_OPEN;
    SensorHold(kHoldTake);
    const FqStatus s = RunVerification(list, result);
    PowerDownIfStarted();
    SensorHold(kHoldGive);
    return s;
}

VerifyResult* FQVerify(uint32_t userParam, ReadStoreCallback read, StatusCallback status,
                       const MessageEntry* messages, ImageCallback image) {
    if (read == nullptr || !LibraryLockExists()) return nullptr;
    // The store is read before the session is opened, so a missing or empty store ends the call
    // without involving the sensor.
    StoredTemplates stored;
    if (!LoadStoredTemplates(read, &stored)) return nullptr;
    // Nothing of an earlier verification is left to answer for this one.
    Publish(&g_verifyResult, VerifyResult{});
    if (OpenSession()) {
        ApplyCallerSettings(userParam, status, messages, image);
        // The status is dropped on purpose of the result: whatever went wrong, matched is still 0
        // unless a template passed.
        HeldVerification(&stored.list, &g_verifyResult);
        CloseSession();
    }
    FreeStoredTemplates(&stored);
    LockLibrary();
    const bool matched = g_verifyResult.matched != 0;
    UnlockLibrary();
    // The caller gets the library's own static record, which must not be freed and which the next
    // verification overwrites.
    return matched ? &g_verifyResult : nullptr;
}

}  // namespace ridgemx
