// The template objects that carry patches: the patched region of a first
// side (a region and its patch record) and the patch-set template of a
// second side (a region and the source its patches are looked for in).
#include "fixed_math.h"
#include "fq_memory.h"
#include "matcher_config.h"
#include "prepare_image.h"

namespace ridgemx {

// Builds and frees the template objects that carry patches. Both create functions prepare the
// image into a block map, derive a region and a patch source from it, and pass a status along so
// that later steps are skipped after a failure. The first side keeps finished patches packed in
// its record, while the second side keeps a cloned source to be searched later. Working objects
// are released on success and failure alike, and a failed build returns null.
void InitPatchedRegion(PatchedRegion* p) {
    InitRegionRecord(&p->region);
    InitPatchRecord(&p->patches);
}

void ResetPatchedRegion(PatchedRegion* p) {
    ResetRegionRecord(&p->region);
    InitPatchRecord(&p->patches);
}

// Goes further than the reset by also dropping the region's features. The object itself stays
// allocated, so the owner still has to free it.
void ReleasePatchedRegion(PatchedRegion* p) {
    ResetRegionRecord(&p->region);
    ReleaseAllFeatures(&p->region);
    InitPatchRecord(&p->patches);
}

PatchedRegion* CreatePatchedRegion(const MatcherConfig* c, const GreyImage* image) {
    if (image == nullptr) return nullptr;
    PatchedRegion* p = static_cast<PatchedRegion*>(MemAlloc(sizeof(PatchedRegion)));
    if (p == nullptr) return nullptr;
    InitPatchedRegion(p);
    // The working objects are initialised before the first step that can fail, because the
    // releases further down run whatever the status is.
    BlockMap prepared;
    InitBlockMap(&prepared);
    RegionRecord temporary;
    InitRegionRecord(&temporary);
    PatchSource source;
    InitPatchSource(&source);
    FqStatus s = PrepareImage(image, &prepared);
    // This quarter-width region serves only to supply spanSquared, whose root becomes the spread
    // of the block map before the patch source and the final region are made from it.
    if (s == FQ_OK) s = RegionFromPreparedImage(&prepared, static_cast<int16_t>(c->firstEffWidth / 4), &temporary);
    if (s == FQ_OK && temporary.spanSquared > 0) prepared.spread = IntSqrt(temporary.spanSquared);
    if (s == FQ_OK) s = PreparePatchSource(const_cast<GreyImage*>(image), c->firstEffWidth, &prepared, &source);
    if (s == FQ_OK) s = BuildPatchSet(&source, &p->patches);
    if (s == FQ_OK) s = FillRegionRecord(&prepared, &p->region);
    ReleasePatchSource(&source);
    ResetRegionRecord(&temporary);
    ClearBlockMap(&prepared);
    if (s != FQ_OK) {
        ReleasePatchedRegion(p);
        MemFree(p);
        return nullptr;
    }
    return p;
}

PatchSetTemplate* CreatePatchSetTemplate(const MatcherConfig* c, const GreyImage* image) {
    if (image == nullptr) return nullptr;
    PatchSetTemplate* t = static_cast<PatchSetTemplate*>(MemAlloc(sizeof(PatchSetTemplate)));
    if (t == nullptr) return nullptr;
    t->ownsRecord = 1;
    InitPatchSource(&t->patches);
    t->record = static_cast<RegionRecord*>(MemAlloc(sizeof(RegionRecord)));
    // FreePatchSetTemplate is not needed yet: nothing but the template itself has been allocated.
    if (t->record == nullptr) {
        MemFree(t);
        return nullptr;
    }
    InitRegionRecord(t->record);
    BlockMap prepared;
    InitBlockMap(&prepared);
    PatchSource source;
    InitPatchSource(&source);
    FqStatus s = PrepareImage(image, &prepared);
    if (s == FQ_OK) s = RegionFromPreparedImage(&prepared, c->firstEffWidth, t->record);
    if (s == FQ_OK) s = PreparePatchSource(const_cast<GreyImage*>(image), c->firstEffWidth, &prepared, &source);
    // The template keeps its own copies: the caller's image does not
    // outlive the call.
    if (s == FQ_OK) s = ClonePatchSource(&source, &t->patches);
    // The template holds clones by now, so the working source can go.
    ReleasePatchSource(&source);
    ClearBlockMap(&prepared);
    if (s != FQ_OK) {
        FreePatchSetTemplate(t);
        return nullptr;
    }
    return t;
}

void FreePatchSetTemplate(PatchSetTemplate* t) {
    if (t == nullptr) return;
    // A record the template does not own is left to its owner; only the pointer is dropped.
    if (t->ownsRecord) FreeRegionRecord(t->record);
    t->record = nullptr;
    ReleasePatchSource(&t->patches);
    MemFree(t);
}

}  // namespace ridgemx
