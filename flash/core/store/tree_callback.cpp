// Calls into the metadata layer's tree callback, with the answers each kind
// of call must give.
#include "store_internal.h"

static FsStatus Call(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* newRoot,
                     const BYTE* mark, const BYTE* shape, WORD lastChunkBytes, BYTE depth) {
    TreeCallback callback = ctx->store.treeCallback;
    if (callback == nullptr) return STATUS_INVALID_ARGUMENT;
    return callback(ctx, ref, newRoot, mark, shape, lastChunkBytes, depth);
}

FsStatus RecordNewRoot(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* root) {
    FsStatus status = Call(ctx, ref, root, nullptr, nullptr, 0, 0);
    if (status == STATUS_METADATA_CHANGED) return STATUS_SUCCESS;
    // Success without a record would leave the header naming the old root.
    return status == STATUS_SUCCESS ? STATUS_FAILURE : status;
}

FsStatus WithdrawRoot(VolumeContext* ctx, const ObjectRef* ref) {
    FragmentAddress none{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    return Call(ctx, ref, &none, nullptr, nullptr, 0, 0);
}

static FsStatus StepAnswer(FsStatus status, bool* renewed) {
    if (status == STATUS_METADATA_CHANGED) {
        *renewed = true;
        return STATUS_SUCCESS;
    }
    return status;
}

FsStatus MarkStep(VolumeContext* ctx, const ObjectRef* ref, BYTE step, bool* renewed) {
    return StepAnswer(Call(ctx, ref, nullptr, &step, nullptr, 0, 0), renewed);
}

FsStatus ShapeStep(VolumeContext* ctx, const ObjectRef* ref, BYTE step, WORD lastChunkBytes,
                   BYTE depth, bool* renewed) {
    return StepAnswer(Call(ctx, ref, nullptr, nullptr, &step, lastChunkBytes, depth), renewed);
}
