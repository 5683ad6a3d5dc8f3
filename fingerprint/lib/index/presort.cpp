// The index score of one stored template record and the pre-sort of a
// verification's stored templates.
#include "fq_memory.h"
#include "index_score.h"
#include "sensor.h"
#include "slide_match.h"
#include "template_builder.h"
#include "template_export.h"
#include "template_record.h"

namespace ridgemx {
namespace {

// Lowest score first; equal scores keep their order (the slide templates
// in list order ahead of the others).
void SortByIndexScore(asTemplateIndexInfo* info, uint16_t n) {
    for (uint16_t i = 1; i < n; i++) {
        const asTemplateIndexInfo v = info[i];
        uint16_t j = i;
        // Only strictly greater scores move up, which is what keeps equal ones in order: 300, 120,
        // 1024, 120 becomes 120 (second), 120 (fourth), 300, 1024.
        for (; j > 0 && info[j - 1].uwIndexScore > v.uwIndexScore; j--) info[j] = info[j - 1];
        info[j] = v;
    }
}

}  // namespace

FqStatus ComputeIndexScore(const IndexEntry* live, const uint8_t* record, uint32_t length, uint16_t* score,
                           IndexScratch* scratch) {
    const int16_t geometry[2] = {kSensorSettings.frameWidth, kSensorSettings.frameHeight};
    TemplateBuilder builder;
    CreateTemplateBuilder(5, 8, 5, 1, 192, 192, 96, geometry, kSensorSettings.frameWidth, 128, 0, &builder);
    SlideTemplate t;
    // A failed preparation is always reported as FQ_ERR_NO_MEMORY, while the reader's own status
    // passes through below. ScoreTemplateIndex depends on the difference: it stops on the first
    // and goes on after other refusals.
    FqStatus s = PrepareSlideTemplate(&builder.swipe, 1, &t) == FQ_OK ? FQ_OK : FQ_ERR_NO_MEMORY;
    if (s == FQ_OK) s = ReadSlideTemplate(record, length, &t, nullptr);
    if (s != FQ_OK) {
        FreeSlideTemplate(&t);
        FreeTemplateBuilder(&builder);
        return s;
    }
    IndexEntryList entries{nullptr, 0, 0};
    IndexPlacementList groups{nullptr, 0, 0};
    // All entries carry group 0: one result.
    if (BuildChainFeatureMaps(&t, &entries, 0, 2, 1) != FQ_OK || CreateIndexPlacementList(2, &groups) != FQ_OK)
        s = FQ_ERR_NO_MEMORY;
    // The key points are read from the same record a second time, into the entries just built, so
    // this step has to follow the map building and precede the scoring.
    if (s == FQ_OK) s = ReadStoredKeyPoints(record, length, &entries);
    if (s == FQ_OK) s = IndexScore(&entries, live, &groups, nullptr, scratch);
    // The groups come back sorted, so the first holds the lowest score. A record without entries
    // yields no group and gets 1024.
    if (s == FQ_OK) *score = groups.count > 0 ? static_cast<uint16_t>(groups.data[0].score) : kIndexNoMatch;
    FreeIndexPlacementList(&groups);
    FreeIndexEntryList(&entries);
    FreeSlideTemplate(&t);
    FreeTemplateBuilder(&builder);
    return s;
}

FqStatus ScoreTemplateIndex(const SlideTemplate* live, const TemplateList* list, asTemplateIndexInfo* info,
                            uint16_t* valid) {
    *valid = 0;
    const uint16_t n = list->count;
    if (live == nullptr || n == 0 || list->templates == nullptr || list->lengths == nullptr) return FQ_ERR_PARAM;
    IndexEntryList liveEntries{nullptr, 0, 0};
    uint8_t* buffer = nullptr;
    IndexScratch scratch;
    // The scratch is emptied before anything can fail, because the cleanup below frees it even
    // when it was never prepared.
    InitIndexScratch(&scratch);
    const uint32_t bufferSize = TemplateBufferSize();
    // Any failure on the way ends the pass; only a stored record that its
    // reader refuses keeps the worst score and lets the rest go on.
    FqStatus status = BuildChainFeatureMaps(live, &liveEntries, 0, 1, 0) == FQ_OK ? FQ_OK : FQ_ERR_NO_MEMORY;
    if (status == FQ_OK && liveEntries.count == 0) status = FQ_ERR_PARAM;
    uint16_t front = 0;
    for (uint16_t k = 0; status == FQ_OK && k < n; k++) {
        info[k] = asTemplateIndexInfo{k, static_cast<uint16_t>(kIndexNoMatch)};
        uint16_t kind = 0;
        uint32_t chunk = 0;
        // This first pass hands over no output buffer and uses only the kind. A null or refused
        // template stays among the others with score 1024; only a lack of memory ends the pass.
        const FqStatus s = list->templates[k] == nullptr
                               ? FQ_ERR_PARAM
                               : FCExportToImportTemplate(list->templates[k], list->lengths[k], nullptr, 0, &kind, &chunk);
        if (s == FQ_ERR_NO_MEMORY) status = s;
        // The swap keeps the slide templates in list order but not the others. If templates 1 and
        // 3 of four are slides, the order becomes 1, 0, 2, 3 and then 1, 3, 2, 0.
        if (s == FQ_OK && kind == TEMPLATE_KIND_SLIDE) {
            const asTemplateIndexInfo v = info[k];
            info[k] = info[front];
            info[front++] = v;
        }
    }
    if (status == FQ_OK && front == 0) status = FQ_ERR_PARAM;
    if (status == FQ_OK) buffer = static_cast<uint8_t*>(MemAlloc(bufferSize));
    // Only the first live entry is used, both to size the scratch here and to score against below.
    if (status == FQ_OK && (buffer == nullptr || PrepareIndexScratch(&liveEntries.data[0], &scratch) != FQ_OK))
        status = FQ_ERR_NO_MEMORY;
    for (uint16_t f = 0; status == FQ_OK && f < front; f++) {
        const uint16_t k = info[f].uwIndex;
        uint16_t kind = 0, score = kIndexNoMatch;
        uint32_t chunk = 0;
        // The second pass unwraps into the one shared buffer, overwriting the previous record.
        // Unlike in the first pass, any failure here ends the scoring.
        status = FCExportToImportTemplate(list->templates[k], list->lengths[k], buffer, bufferSize, &kind, &chunk);
        if (status == FQ_OK && kind == TEMPLATE_KIND_SLIDE) {
            const FqStatus s = ComputeIndexScore(&liveEntries.data[0], buffer, chunk, &score, &scratch);
            if (s == FQ_ERR_NO_MEMORY) status = s;
        }
        // The cap at 1023 keeps a slide template that matches nothing ahead of the other kinds,
        // which stay at 1024.
        info[f].uwIndexScore = score >= kIndexNoMatch ? kIndexNoMatch - 1 : score;
    }
    FreeIndexScratch(&scratch);
    MemFree(buffer);
    FreeIndexEntryList(&liveEntries);
    if (status == FQ_OK) *valid = front;
    return status;
}

FqStatus FGMASortSlideTemplates(const SlideTemplate* live, const TemplateList* list, uint16_t* order,
                                uint16_t* weights) {
    if (list == nullptr || order == nullptr || weights == nullptr) return FQ_OK;
    const uint16_t n = list->count;
    // The fallback result is written first, so it simply stands when the allocation or the scoring
    // below fails.
    for (uint16_t k = 0; k < n; k++) {
        order[k] = k;
        weights[k] = 0;
    }
    if (n == 0) return FQ_OK;
    asTemplateIndexInfo* info = MemAllocArray<asTemplateIndexInfo>(n);
    uint16_t valid = 0;
    if (info != nullptr && ScoreTemplateIndex(live, list, info, &valid) == FQ_OK) {
        // All n elements are sorted, not just the valid ones; this is possible because success
        // means the first pass has filled every element.
        SortByIndexScore(info, n);
        for (uint16_t k = 0; k < n; k++) {
            order[k] = info[k].uwIndex;
            // A score of 224 gives weight 80. The division drops the remainder, so scores from
            // 1015 up all give 0.
            weights[k] = static_cast<uint16_t>((kIndexNoMatch - info[k].uwIndexScore) / 10);
        }
    }
    MemFree(info);
    return FQ_OK;
}

}  // namespace ridgemx
