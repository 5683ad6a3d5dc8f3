// The template builder and the enrolment collection's life cycle.
#include <cstring>

#include "fq_memory.h"
#include "template_builder.h"

namespace ridgemx {
namespace {

void DestroyChain(void* record) { ReleaseSegmentHypothesis(static_cast<SegmentHypothesis*>(record)); }

}  // namespace

void CreateTemplateBuilder(uint16_t collectionCount, uint16_t swipeCount, uint16_t swipeConfigCount, uint32_t kind,
                           int16_t firstWidth, int16_t secondWidth, int16_t height, const int16_t geometry[2],
                           int16_t firstEffWidth, int16_t secondEffWidth, uint32_t descriptorFlag,
                           TemplateBuilder* builder) {
    SetupMatcherConfig(collectionCount, kind, firstWidth, secondWidth, height, geometry, firstEffWidth,
                       secondEffWidth, descriptorFlag, &builder->collection);
    SetupMatcherConfig(swipeConfigCount, kind, firstWidth, secondWidth, height, geometry, firstEffWidth,
                       secondEffWidth, descriptorFlag, &builder->swipe);
    builder->swipe.segmentsFirst = swipeCount;
}

void FreeTemplateBuilder(TemplateBuilder* builder) {
    FreeMatcherConfig(&builder->swipe);
    FreeMatcherConfig(&builder->collection);
}

FqStatus CreateEnrollCollection(TemplateBuilder* builder, EnrollCollection* collection) {
    std::memset(collection, 0, sizeof(*collection));
    collection->builder = builder;
    FqStatus s = BuildSlideTemplate(1, &builder->collection, &collection->nodes);
    if (s == FQ_OK) s = CreatePtrArray(collection->nodes.pairs.capacity, DestroyChain, &collection->chains);
    if (s != FQ_OK) return s;
    ResetPtrArray(collection->chains.capacity, &collection->chains);
    return FQ_OK;
}

void FreeEnrollCollection(EnrollCollection* collection) {
    SlideTemplate* t = &collection->nodes;
    // The swipe templates are not objects the config knows: each is freed
    // here and its slot emptied before the template goes.
    for (int16_t i = 0; t->ownSlots.data != nullptr && i < t->ownCount; i++) {
        SegmentSlot* slot = NodeSlot(t, i);
        if (slot == nullptr || slot->object == nullptr) continue;
        SlideTemplate* swipe = static_cast<SlideTemplate*>(slot->object);
        FreeSlideTemplate(swipe);
        MemFree(swipe);
        slot->object = nullptr;
    }
    FreePtrArray(&collection->chains);
    FreeSlideTemplate(t);
    collection->builder = nullptr;
}

int16_t SwipeSegmentCount(const EnrollCollection* collection) {
    return collection->builder != nullptr ? static_cast<int16_t>(collection->builder->swipe.segmentsFirst) : 0;
}

}  // namespace ridgemx
