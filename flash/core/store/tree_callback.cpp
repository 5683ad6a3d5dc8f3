// Calls into the metadata layer's tree hooks, with the answers each kind of
// call must give.
#include "store_internal.h"

// The calls here take the hooks from the context, refuse with STATUS_INVALID_ARGUMENT when there
// are none, and put the answer into the terms the store works with. Recording a root has to change
// metadata, so that change is its success; for a mark or shape step the change is optional and is
// reported through *renewed.
static const TreeHooks* Hooks(VolumeContext* ctx) { return ctx->store.treeHooks; }

FsStatus RecordNewRoot(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* root) {
    const TreeHooks* hooks = Hooks(ctx);
    if (hooks == nullptr) return STATUS_INVALID_ARGUMENT;
    FsStatus status = hooks->newRoot(ctx, ref, root);
    if (status == STATUS_METADATA_CHANGED) return STATUS_SUCCESS;
    // Success without a record would leave the header naming the old root.
    return status == STATUS_SUCCESS ? STATUS_FAILURE : status;
}

// The hook's answer goes back untranslated, so a caller can see STATUS_METADATA_CHANGED here,
// unlike from RecordNewRoot.
FsStatus WithdrawRoot(VolumeContext* ctx, const ObjectRef* ref) {
    const TreeHooks* hooks = Hooks(ctx);
    if (hooks == nullptr) return STATUS_INVALID_ARGUMENT;
    FragmentAddress none{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    return hooks->newRoot(ctx, ref, &none);
}

// *renewed is set but not cleared, so one flag can gather the answers of several steps; the caller
// must start it at false.
static FsStatus StepAnswer(FsStatus status, bool* renewed) {
    if (status == STATUS_METADATA_CHANGED) {
        *renewed = true;
        return STATUS_SUCCESS;
    }
    return status;
}

FsStatus MarkStep(VolumeContext* ctx, const ObjectRef* ref, TreeStep step, bool* renewed) {
    const TreeHooks* hooks = Hooks(ctx);
    if (hooks == nullptr) return STATUS_INVALID_ARGUMENT;
    return StepAnswer(hooks->markStep(ctx, ref, step), renewed);
}

FsStatus ShapeStep(VolumeContext* ctx, const ObjectRef* ref, TreeStep step, WORD lastChunkBytes,
                   BYTE depth, bool* renewed) {
    const TreeHooks* hooks = Hooks(ctx);
    if (hooks == nullptr) return STATUS_INVALID_ARGUMENT;
    return StepAnswer(hooks->shapeStep(ctx, ref, step, lastChunkBytes, depth), renewed);
}
