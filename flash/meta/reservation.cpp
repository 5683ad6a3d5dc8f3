// The volume's fragment reservation: what creations and writes in progress
// have been promised. The check and the count change under one hold of the
// reservation mutex, so two callers never both get the last fragments.
#include "meta_format.h"
#include "meta_io.h"
#include "value_record.h"

static DWORD CreateCount(DWORD nameCharacters, BYTE directory) {
    DWORD count = 3;
    if (directory) count++;
    if (nameCharacters * 2 > OBJECT_NAME_FIELD) count++;
    return count;
}

FsStatus CheckCreateSpace(VolumeContext* ctx, DWORD nameCharacters, BYTE directory) {
    if (!MetaReady(ctx)) return STATUS_INVALID_ARGUMENT;
    return CheckFreeFragments(ctx, CreateCount(nameCharacters, directory));
}

FsStatus ReserveFragments(VolumeContext* ctx, DWORD nameCharacters, BYTE directory,
                          DWORD* reserved) {
    return ReserveFragmentCount(ctx, CreateCount(nameCharacters, directory), reserved);
}

FsStatus ReserveFragmentCount(VolumeContext* ctx, DWORD count, DWORD* reserved) {
    if (!MetaReady(ctx) || reserved == nullptr) return STATUS_INVALID_ARGUMENT;
    *reserved = 0;
    MetadataState* m = Meta(ctx);
    if (WaitForSingleObject(m->reservationMutex, INFINITE) != WAIT_OBJECT_0)
        return STATUS_MUTEX_WAIT_FAILED;
    FsStatus status = CheckFreeFragments(ctx, m->reservedFragments + count);
    if (status == STATUS_SUCCESS) {
        m->reservedFragments += count;
        *reserved = count;
    }
    if (!ReleaseMutex(m->reservationMutex)) {
        // Nothing was promised when the hold cannot be given back cleanly.
        if (*reserved != 0) m->reservedFragments -= *reserved;
        *reserved = 0;
        return STATUS_MUTEX_RELEASE_FAILED;
    }
    return status;
}

FsStatus ReleaseReservation(VolumeContext* ctx, DWORD reserved) {
    if (!MetaReady(ctx)) return STATUS_INVALID_ARGUMENT;
    if (reserved == 0) return STATUS_SUCCESS;
    MetadataState* m = Meta(ctx);
    if (WaitForSingleObject(m->reservationMutex, INFINITE) != WAIT_OBJECT_0)
        return STATUS_MUTEX_WAIT_FAILED;
    m->reservedFragments = reserved < m->reservedFragments ? m->reservedFragments - reserved : 0;
    if (!ReleaseMutex(m->reservationMutex)) return STATUS_MUTEX_RELEASE_FAILED;
    return STATUS_SUCCESS;
}
