// Close, read, write and seek of an open file.
#include "directory_entry.h"
#include "medium.h"
#include "meta_io.h"
#include "object_header.h"
#include "object_store.h"
#include "open_file_steps.h"
#include "value_record.h"

// Carries out close, read, write and seek on an OpenFileRecord. Each of the four first calls
// EngineReady, then validates the handle: close, read and write through HandleCheck, seek normally
// by finding the record in the open-files list. A write books fragments with Reserve, loops
// through the store in WriteFileData and gives the booking back; reads and writes both start at
// the position kept for the handle. With pendingFlush at 1 a write is deferred: it returns without
// SyncOpenFileRecords, and closing the handle flushes it through WriteHandleTimes.
FsStatus StampHandle(OpenFileRecord* r, bool write) {
    FILETIME now;
    FsStatus status = GetCurrentFileTime(&now);
    if (status != STATUS_SUCCESS) return status;
    r->accessTime = now;
    if (write) r->writeTime = now;
    return STATUS_SUCCESS;
}

void NudgeReclaim(VolumeContext* ctx) {
    if (KickReclaimThread(ctx) != STATUS_SUCCESS)
        OutputDebugStringW(u"QORFSD: the reclaim thread could not be signalled\r\n");
}

FsStatus WriteHandleTimes(VolumeContext* ctx, OpenFileRecord* r) {
    FsStatus status = STATUS_SUCCESS;
    // The flush comes first; if it fails, the times stay unwritten and its error goes back to
    // CloseOpenFile.
    if (r->pendingFlush == 1) status = FlushOpenFile(r);
    if (status == STATUS_SUCCESS && TimeStampEnabled(ctx)) {
        ObjectTimes times{r->writeTime, r->accessTime};
        ObjectId file = r->file;
        status = WriteObjectTimes(ctx, &times, &file, TRUE);
        if (status == STATUS_METADATA_CHANGED)
            status = CompactObjectChain(ctx, &file, nullptr, COMPACT_HEADER_WALK);
    }
    return Settled(status);
}

// Leaves in *done the bytes the store took, on failure too, so the caller can move the position by
// that much. One WriteObject call may take only a part: with length 1000 at offset 500 and 600
// bytes written, the next pass writes 400 bytes at 1100.
FsStatus WriteFileData(VolumeContext* ctx, OpenFileRecord* r, const BYTE* data, DWORD length,
                       DWORD offset, DWORD* done) {
    const bool deferred = r->pendingFlush == 1;
    *done = 0;
    while (*done < length) {
        ObjectRef ref{r->file, SLOT_FILE_DATA};
        DWORD written = 0;
        DWORD at = offset + *done;
        FsStatus status = WriteObject(ctx, &ref, &r->data, data != nullptr ? data + *done : nullptr,
                                      length - *done, at, deferred ? r->treeSize : r->size,
                                      &written, &r->shapeBegun, &r->rootCommitted,
                                      deferred ? STORE_MODE_DEFERRED : STORE_MODE_IMMEDIATE, 1);
        // Progress is recorded before the status is examined, so bytes written by a call that also
        // reports an error still count in *done and the sizes.
        if (written != 0) {
            r->written = 1;
            FsStatus stamped = StampHandle(r, true);
            if (status == STATUS_SUCCESS) status = stamped;
            *done += written;
            at += written;
            if (deferred && at > r->treeSize) r->treeSize = at;
            if (at > r->size) r->size = at;
        }
        if (status == STATUS_METADATA_CHANGED) {
            ObjectId file = r->file;
            status = Settled(CompactObjectChain(ctx, &file, nullptr, COMPACT_HEADER_WALK));
        } else if (status == STATUS_SUCCESS && written == 0) {
            // Turning this into a failure keeps the loop from repeating the same request forever.
            status = STATUS_FAILURE;  // the store made no progress
        }
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

FsStatus CloseOpenFile(VolumeContext* ctx, OpenFileRecord* r) {
    FsStatus status = EngineReady(ctx);
    if (status == STATUS_SUCCESS) status = HandleCheck(ctx, r, SHARING_T_NONE);
    if (status != STATUS_SUCCESS) return status;
    // The record goes whatever the times cost: a kept record would hold the
    // file open for good.
    status = WriteHandleTimes(ctx, r);
    FsStatus freed = FreeOpenFileRecord(r);
    return status != STATUS_SUCCESS ? status : freed;
}

// A read that crosses the end still delivers data: at position 90 of a 100-byte file, a request
// for 30 gives 10 bytes, *count 10 and STATUS_END_OF_FILE. Callers must look at *count as well as
// the status.
FsStatus ReadOpenFile(VolumeContext* ctx, void* buffer, OpenFileRecord* r, DWORD* count,
                      BYTE slotType) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (count == nullptr) return STATUS_INVALID_ARGUMENT;
    if (slotType != OPEN_FILE_SLOT) return STATUS_BAD_SLOT_TYPE;
    status = HandleCheck(ctx, r, SHARING_T_READ);
    if (status != STATUS_SUCCESS) return status;
    if (*count == 0) return STATUS_SUCCESS;
    if (buffer == nullptr) return STATUS_INVALID_ARGUMENT;
    const DWORD position = Position(r).load();
    const DWORD size = r->size;
    if (size == 0 || position >= size) {
        *count = 0;
        return STATUS_END_OF_FILE;
    }
    DWORD n = *count;
    FsStatus final = STATUS_SUCCESS;
    // Comparing with size - position cannot wrap, since position < size holds by now; position + n
    // could.
    if (n > size - position) {
        n = size - position;
        final = STATUS_END_OF_FILE;
    }
    status = ReadObject(ctx, buffer, &r->data, &n, position, size, 1);
    if (status != STATUS_SUCCESS) {
        *count = 0;
        return status;
    }
    // From here the new position and *count stand even if stamping or syncing fails, because the
    // data is already in the buffer.
    Position(r).store(position + n);
    *count = n;
    status = StampHandle(r, false);
    if (status == STATUS_SUCCESS) status = SyncOpenFileRecords(r);
    return status != STATUS_SUCCESS ? status : final;
}

namespace {

// Fragments the write may need (N), or STATUS_MEDIUM_FULL when the volume cannot take
// it; reserved under the reservation mutex.
FsStatus Reserve(VolumeContext* ctx, DWORD size, DWORD position, DWORD count, DWORD* reserved) {
    *reserved = 0;
    StoreStatistics st{};
    FsStatus status = GetStoreStatistics(ctx, &st);
    if (status != STATUS_SUCCESS) return status;
    // The store counts reclaimable dirty fragments as free.
    const unsigned long long f = st.freeFragments;
    const unsigned long long h = Driver(ctx)->overheadPerUnit;
    DWORD n = 0, n1 = 0, n2 = 0;
    if (position == size) {
        status = CountFragmentsForWrite(ctx, &n, size, count, position, 1);
    } else if ((unsigned long long)position + count <= size) {
        status = CountFragmentsForWrite(ctx, &n, size, count, position, 1);
    } else {
        // A write across the end is counted as overwrite plus growth: size 1000, position 900 and
        // count 300 give n1 for 100 bytes at 900 and n2 for 200 bytes at 1000.
        status = CountFragmentsForWrite(ctx, &n1, size, size - position, position, 1);
        if (status == STATUS_SUCCESS)
            status = CountFragmentsForWrite(ctx, &n2, size, count - (size - position), size, 1);
    }
    if (status != STATUS_SUCCESS) return status;

    MetadataState* m = Meta(ctx);
    if (WaitForSingleObject(m->reservationMutex, INFINITE) != WAIT_OBJECT_0)
        return STATUS_MUTEX_WAIT_FAILED;
    const unsigned long long r = m->reservedFragments;
    unsigned long long take = 0;
    status = STATUS_SUCCESS;
    if (position == size) {
        take = n;
        // An append is trimmed rather than refused while anything is left: with f 10, r 4 and n 8,
        // take becomes 6. Only f at or below r means a full medium.
        if (f == 0 || f <= r) status = STATUS_MEDIUM_FULL;
        else if (take + r > f) take = f - r;
    } else if ((unsigned long long)position + count <= size) {
        take = n;
        // An overwrite may also draw on h: with f 2, h 3 and r 1, n 4 passes and n 5 is refused.
        // Testing take + r > h first keeps the unsigned subtraction from wrapping.
        if (take + r > h && take + r - h > f) status = STATUS_MEDIUM_FULL;
    } else {
        take = (unsigned long long)n1 + n2;
        if (n1 + r > h && n1 + r - h > f) status = STATUS_MEDIUM_FULL;
        // A write across the end is refused, not trimmed: f 10, r 4, n1 2 and n2 5 need 11.
        if (take + r > f) status = STATUS_MEDIUM_FULL;
    }
    if (status == STATUS_SUCCESS) {
        m->reservedFragments = DWORD(r + take);
        *reserved = DWORD(take);
    }
    if (!ReleaseMutex(m->reservationMutex)) {
        // WriteOpenFile releases nothing when Reserve fails, so the booking has to be taken back
        // here.
        if (*reserved != 0) m->reservedFragments -= *reserved;
        *reserved = 0;
        return STATUS_MUTEX_RELEASE_FAILED;
    }
    return status;
}

}  // namespace

FsStatus WriteOpenFile(VolumeContext* ctx, OpenFileRecord* r, const void* buffer, DWORD* count,
                       BYTE slotType) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (count == nullptr) return STATUS_INVALID_ARGUMENT;
    if (slotType != OPEN_FILE_SLOT) return STATUS_BAD_SLOT_TYPE;
    status = HandleCheck(ctx, r, SHARING_T_WRITE);
    if (status != STATUS_SUCCESS) return status;
    if (r->pendingFlush > 1) return STATUS_BAD_HANDLE;
    const DWORD wanted = *count;
    *count = 0;
    const bool deferred = r->pendingFlush == 1;

    // A position past the end: the gap is written first and reads as erased
    // flash. Cut short, the file keeps the size it reached and nothing of the
    // data is written.
    DWORD position = Position(r).load();
    // The file grows to the position even for a zero-byte write, as wanted is tested only
    // afterwards.
    if (r->size < position) {
        DWORD dummy = 0;
        status = SetOpenFileEnd(ctx, r, &dummy, slotType);
        if (status != STATUS_SUCCESS) return status;
        position = r->size;
    }
    if (wanted == 0) return STATUS_SUCCESS;
    if (buffer == nullptr) return STATUS_INVALID_ARGUMENT;

    DWORD reserved = 0;
    status = Reserve(ctx, deferred ? r->treeSize : r->size, position, wanted, &reserved);
    if (status != STATUS_SUCCESS) return status;

    DWORD done = 0;
    status = WriteFileData(ctx, r, static_cast<const BYTE*>(buffer), wanted, position, &done);
    // A partial write advances the position too, so the next write continues after the bytes
    // already stored.
    Position(r).store(position + done);
    *count = done;
    FsStatus released = ReleaseReservation(ctx, reserved);
    if (deferred) return status != STATUS_SUCCESS ? status : released;
    // Once bytes reached the flash every handle of the file sees them.
    FsStatus synced = done != 0 || status == STATUS_SUCCESS ? SyncOpenFileRecords(r) : STATUS_SUCCESS;
    if (done != 0) NudgeReclaim(ctx);
    // A write error outranks a sync error, which outranks a failed release; *count holds the
    // stored bytes in each case.
    if (status != STATUS_SUCCESS) return status;
    return synced != STATUS_SUCCESS ? synced : released;
}

FsStatus SeekOpenFile(VolumeContext* ctx, OpenFileRecord* r, DWORD distance, DWORD method,
                      BYTE slotType, DWORD* position) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (slotType != OPEN_FILE_SLOT) return STATUS_BAD_SLOT_TYPE;
    if (r == nullptr) return STATUS_BAD_HANDLE;
    if (method > SEEK_FROM_END) {
        status = HandleCheck(ctx, r, SHARING_T_NONE);
        return status != STATUS_SUCCESS ? status : STATUS_INVALID_ARGUMENT;
    }
    // Looked up, computed and stored in one hold of the open-files mutex,
    // which every change of the size takes too.
    MetadataState* m = Meta(ctx);
    if (WaitForSingleObject(m->openFilesMutex, INFINITE) != WAIT_OBJECT_0)
        return STATUS_MUTEX_WAIT_FAILED;
    // The walk only compares r as a pointer, so a handle no longer in the list yields
    // STATUS_BAD_HANDLE without its record being read.
    const OpenFileRecord* listed = m->openFiles;
    while (listed != nullptr && listed != r) listed = listed->next;
    status = STATUS_BAD_HANDLE;
    DWORD next = 0;
    if (listed != nullptr) {
        DWORD base = method == SEEK_FROM_BEGIN ? 0 : method == SEEK_FROM_CURRENT ? Position(r).load() : r->size;
        // The unsigned sum lets distance act as signed: base 10 plus 0xFFFFFFFC wraps to 6, while
        // base 2 gives 0xFFFFFFFE, negative as a LONG and refused. Results from 0x80000000 up are
        // refused alike.
        next = base + distance;
        status = LONG(next) < 0 ? STATUS_NEGATIVE_SEEK : STATUS_SUCCESS;
        if (status == STATUS_SUCCESS) Position(r).store(next);
    }
    if (!ReleaseMutex(m->openFilesMutex) && status == STATUS_SUCCESS)
        status = STATUS_MUTEX_RELEASE_FAILED;
    if (status == STATUS_SUCCESS && position != nullptr) *position = next;
    return status;
}
