// Unit-table locks on the platform's mutex and semaphores.
#include "unit_locks.h"

#include <windows.h>

// Builds a shared and an exclusive lock from a mutex and two counting semaphores kept in the
// volume's unit-table state. A reader or writer takes one unit of its semaphore; the exclusive
// lock takes the mutex, then all reader units, then all writer units. The locks must be created
// before any other call here except the close, and each acquire needs its matching release.
static bool Waited(HANDLE h) {
    return WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0;
}

FsStatus CreateUnitTableLocks(VolumeContext* ctx) {
    UnitTableState* units = &ctx->units;
    if (units->mutex == nullptr) {
        units->mutex = CreateMutexW(nullptr, FALSE, nullptr);
        if (units->mutex == nullptr) return STATUS_MUTEX_FAILED;
    }
    if (units->readers == nullptr) {
        // Starts empty and is filled by one release. The handle is stored only once the units are
        // in, so after a failure the field is still null and a later call tries again.
        HANDLE h = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
        if (h == nullptr) return STATUS_SEMAPHORE_FAILED;
        if (!ReleaseSemaphore(h, UNIT_TABLE_READER_UNITS, nullptr)) {
            CloseHandle(h);
            return STATUS_SEMAPHORE_FAILED;
        }
        units->readers = h;
    }
    if (units->writers == nullptr) {
        HANDLE h = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
        if (h == nullptr) return STATUS_SEMAPHORE_FAILED;
        if (!ReleaseSemaphore(h, UNIT_TABLE_WRITER_UNITS, nullptr)) {
            CloseHandle(h);
            return STATUS_SEMAPHORE_FAILED;
        }
        units->writers = h;
    }
    return STATUS_SUCCESS;
}

void CloseUnitTableLocks(VolumeContext* ctx) {
    UnitTableState* units = &ctx->units;
    if (units->writers != nullptr) CloseHandle(units->writers);
    if (units->readers != nullptr) CloseHandle(units->readers);
    if (units->mutex != nullptr) CloseHandle(units->mutex);
    // Null fields make a second close harmless and let CreateUnitTableLocks start afresh.
    units->writers = units->readers = units->mutex = nullptr;
}

FsStatus AcquireTableMutex(VolumeContext* ctx) {
    return Waited(ctx->units.mutex) ? STATUS_SUCCESS : STATUS_MUTEX_FAILED;
}

FsStatus ReleaseTableMutex(VolumeContext* ctx, FsStatus result) {
    // Windows lets only the owning thread release a mutex, so acquire and release belong on the
    // same thread.
    return ReleaseMutex(ctx->units.mutex) ? result : STATUS_MUTEX_FAILED;
}

FsStatus AcquireReader(VolumeContext* ctx) {
    return Waited(ctx->units.readers) ? STATUS_SUCCESS : STATUS_SEMAPHORE_FAILED;
}

FsStatus ReleaseReader(VolumeContext* ctx, FsStatus result) {
    return ReleaseSemaphore(ctx->units.readers, 1, nullptr) ? result : STATUS_SEMAPHORE_FAILED;
}

FsStatus AcquireWriter(VolumeContext* ctx) {
    return Waited(ctx->units.writers) ? STATUS_SUCCESS : STATUS_SEMAPHORE_FAILED;
}

FsStatus ReleaseWriter(VolumeContext* ctx, FsStatus result) {
    return ReleaseSemaphore(ctx->units.writers, 1, nullptr) ? result : STATUS_SEMAPHORE_FAILED;
}

// Takes `count` units one by one; on a failure gives back those taken.
static FsStatus TakeUnits(HANDLE h, LONG count) {
    // A wait takes a single unit, so each unit still held by a running reader or writer holds up
    // this loop.
    for (LONG taken = 0; taken < count; taken++) {
        if (!Waited(h)) {
            if (taken > 0) ReleaseSemaphore(h, taken, nullptr);
            return STATUS_SEMAPHORE_FAILED;
        }
    }
    return STATUS_SUCCESS;
}

FsStatus LockUnitTable(VolumeContext* ctx) {
    UnitTableState* units = &ctx->units;
    // The mutex comes first: two threads collecting units at once could each get 8 of 16 and wait
    // forever. A thread that already holds a unit must not call this, as it would wait for itself.
    if (!Waited(units->mutex)) return STATUS_MUTEX_FAILED;
    FsStatus status = TakeUnits(units->readers, UNIT_TABLE_READER_UNITS);
    if (status != STATUS_SUCCESS) return ReleaseTableMutex(ctx, status);
    status = TakeUnits(units->writers, UNIT_TABLE_WRITER_UNITS);
    if (status != STATUS_SUCCESS) {
        ReleaseSemaphore(units->readers, UNIT_TABLE_READER_UNITS, nullptr);
        return ReleaseTableMutex(ctx, status);
    }
    return STATUS_SUCCESS;
}

FsStatus UnlockUnitTable(VolumeContext* ctx) {
    UnitTableState* units = &ctx->units;
    FsStatus status = STATUS_SUCCESS;
    // Goes on after a failure so that one bad release does not keep the other locks held; the last
    // failure is returned.
    if (!ReleaseSemaphore(units->writers, UNIT_TABLE_WRITER_UNITS, nullptr))
        status = STATUS_SEMAPHORE_FAILED;
    if (!ReleaseSemaphore(units->readers, UNIT_TABLE_READER_UNITS, nullptr))
        status = STATUS_SEMAPHORE_FAILED;
    if (!ReleaseMutex(units->mutex)) status = STATUS_MUTEX_FAILED;
    return status;
}
