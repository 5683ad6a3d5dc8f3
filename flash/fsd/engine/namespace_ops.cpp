// Removal of an empty directory and the move of an object to a new name or
// parent. A move writes a new header beside the old one and changes the
// directory entries only by clearing bits, so that after a power loss the
// repair walk finds either the old entry or the new one in force.
#include <cstring>

#include "directory_entry.h"
#include "meta_io.h"
#include "names.h"
#include "namespace_ops.h"
#include "object_header.h"
#include "open_file_steps.h"
#include "path_parts.h"
#include "repair.h"
#include "unit_format.h"
#include "value_record.h"

namespace {

BYTE DataSlotOf(BYTE type) {
    return type == OBJECT_TYPE_DIRECTORY ? SLOT_DIRECTORY_DATA : SLOT_FILE_DATA;
}
BYTE RecordSlotOf(BYTE type) {
    return type == OBJECT_TYPE_DIRECTORY ? SLOT_DIRECTORY_RECORD : SLOT_FILE_RECORD;
}
FsStatus MustChange(FsStatus status) { return status == STATUS_SUCCESS ? STATUS_FAILURE : status; }

// The parent number a child of `parent` carries: the parent's own number
// (0 for the root).
FsStatus OwnNumber(VolumeContext* ctx, const ObjectId* object, DWORD* number) {
    *number = 0;
    if (SameId(*object, Meta(ctx)->rootId)) return STATUS_SUCCESS;
    return ReadHeaderBytes(ctx, number, object, HEADER_OFFSET_OWN_NUMBER, 4);
}

// The directory is closed to searches: they stay listed, ended, until
// their handles are closed.
FsStatus EndSearchesIn(VolumeContext* ctx, const ObjectId* directory) {
    MetadataState* m = Meta(ctx);
    if (WaitForSingleObject(m->searchMutex, INFINITE) != WAIT_OBJECT_0)
        return STATUS_MUTEX_WAIT_FAILED;
    for (SearchRecord* s = m->searches; s != nullptr; s = s->next)
        if (SameId(s->directory, *directory)) s->directory = kNoObject;
    return ReleaseMutex(m->searchMutex) ? STATUS_SUCCESS : STATUS_MUTEX_RELEASE_FAILED;
}

}  // namespace

FsStatus CarryHeaderSlots(VolumeContext* ctx, const ObjectId* from, const ObjectId* to, BYTE type) {
    for (BYTE slot : {DataSlotOf(type), RecordSlotOf(type)}) {
        ObjectId id;
        FsStatus status = ReadSlotEntry(ctx, &id, from, slot);
        if (status == STATUS_NO_SUCH_ENTRY) continue;
        if (status == STATUS_SUCCESS) status = WriteSlotEntry(ctx, to, &id, slot, TRUE);
        if (status != STATUS_METADATA_CHANGED) return MustChange(status);
    }
    return STATUS_SUCCESS;
}

bool SearchEnded(const SearchRecord* search) { return IsNone(search->directory); }

FsStatus RemoveDirectoryObject(VolumeContext* ctx, const WCHAR* path) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (path == nullptr) return STATUS_MISSING_PATH;
    ObjectId parent, object;
    status = PathToObject(ctx, path, &parent, &object);
    BYTE type = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectType(ctx, &type, &object);
    if (status != STATUS_SUCCESS) return status;
    if (type != OBJECT_TYPE_DIRECTORY) return STATUS_BAD_OBJECT_TYPE;
    if (SameId(object, Meta(ctx)->rootId)) return STATUS_MISSING_PATH;

    // Empty when a search for every name finds nothing.
    size_t n = wcslen(path);
    while (n > 0 && IsComponentEnd(path[n - 1])) n--;
    WCHAR* pattern = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (n + 5) * sizeof(WCHAR)));
    if (pattern == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(pattern, path, n * sizeof(WCHAR));
    std::memcpy(pattern + n, u"\\*.*", 5 * sizeof(WCHAR));
    SearchRecord* search = nullptr;
    auto* find = static_cast<FindData*>(LocalAlloc(LMEM_FIXED, sizeof(FindData)));
    status = find == nullptr ? STATUS_NO_MEMORY : FindFile(ctx, pattern, &search, find, FIND_FIRST);
    LocalFree(find);
    LocalFree(pattern);
    if (search != nullptr) CloseSearch(search);
    if (status == STATUS_SUCCESS) return STATUS_DIRECTORY_NOT_EMPTY;
    if (status != STATUS_FILE_NOT_FOUND) return status;
    status = EndSearchesIn(ctx, &object);
    if (status != STATUS_SUCCESS) return status;

    status = MarkHeaderDeleted(ctx, &object);
    ObjectId record = kNoObject;
    if (status == STATUS_SUCCESS) status = ReadValueRecordId(ctx, &record, &object);
    WORD lastBytes = 0;
    BYTE depth = 0;
    if (status == STATUS_SUCCESS) status = ReadRecordState(ctx, &lastBytes, &depth, &record);
    if (status == STATUS_SUCCESS) status = DeleteSlotObject(ctx, &object, depth, SLOT_DIRECTORY_DATA);
    if (status == STATUS_SUCCESS) status = DeleteSlotObject(ctx, &object, 0, SLOT_DIRECTORY_RECORD);
    if (status == STATUS_SUCCESS) status = UnlinkObject(ctx, &parent, &object);
    if (status == STATUS_METADATA_CHANGED) {
        DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 0};
        status = CompactObjectChain(ctx, &parent, &trim, COMPACT_DATA_WALK);
    }
    status = Settled(status);
    if (status == STATUS_SUCCESS) NudgeReclaim(ctx);
    return status;
}

FsStatus ReserveMoveFragments(VolumeContext* ctx, const ObjectId* object, DWORD nameCharacters,
                              DWORD* reserved) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (object == nullptr || reserved == nullptr) return STATUS_INVALID_ARGUMENT;
    BYTE type = 0;
    status = ReadObjectType(ctx, &type, object);
    if (status != STATUS_SUCCESS) return status;
    return ReserveFragments(ctx, nameCharacters, type == OBJECT_TYPE_DIRECTORY, reserved);
}

// The move with a reservation the caller may already hold (0: taken here);
// either way it is given back.
FsStatus MoveObjectHolding(VolumeContext* ctx, const ObjectId* oldParent, const ObjectId* newParent,
                           const ObjectId* object, ObjectId* newId, const WCHAR* newPath,
                           DWORD held) {
    FsStatus status = EngineReady(ctx);
    if (status == STATUS_SUCCESS && (oldParent == nullptr || newParent == nullptr ||
                                     object == nullptr || newId == nullptr || newPath == nullptr))
        status = STATUS_INVALID_ARGUMENT;
    DWORD characters = 0;
    const WCHAR* name = status == STATUS_SUCCESS ? LastPathComponent(newPath, &characters) : nullptr;
    if (status == STATUS_SUCCESS && (characters == 0 || characters > MAX_NAME_CHARACTERS))
        status = characters == 0 ? STATUS_INVALID_ARGUMENT : STATUS_NAME_TOO_LONG;
    BYTE type = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectType(ctx, &type, object);
    DWORD reserved = held;
    if (status == STATUS_SUCCESS && reserved == 0)
        status = ReserveFragments(ctx, characters, type == OBJECT_TYPE_DIRECTORY, &reserved);
    if (status != STATUS_SUCCESS) {
        ReleaseReservation(ctx, held);
        return status;
    }

    const WORD length = WORD(characters * sizeof(WCHAR));
    ObjectId extension = kNoObject;
    if (length > OBJECT_NAME_FIELD) status = WriteNameExtension(ctx, name, length, &extension);
    ObjectId header = kNoObject;
    if (status == STATUS_SUCCESS) {
        status = AllocateMetaFragment(ctx, &header, object, FRAGMENT_KIND_HEADER);
        if (status != STATUS_SUCCESS && !IsNone(extension)) DiscardFragment(ctx, &extension);
    }
    // Until the new entry is in, the new fragments are all there is to undo.
    bool undoFragments = status == STATUS_SUCCESS;

    ObjectHeader h;
    DWORD attributes = 0;
    if (status == STATUS_SUCCESS) status = ChunkRead(ctx, &h, object, 0, sizeof(h));
    if (status == STATUS_SUCCESS) status = ReadAttributes(ctx, &attributes, object);
    if (status == STATUS_SUCCESS && !SameId(*oldParent, *newParent))
        status = OwnNumber(ctx, newParent, &h.parentNumber);
    if (status == STATUS_SUCCESS && h.type != OBJECT_TYPE_FILE && h.type != OBJECT_TYPE_DIRECTORY)
        status = STATUS_BAD_OBJECT_TYPE;
    if (status == STATUS_SUCCESS) {
        h.attributeCounter = ATTRIBUTE_COUNTER_NEW;
        std::memset(h.attributes, 0xFF, sizeof(h.attributes));
        h.attributes[0] = attributes;
        h.nameLength = length;
        std::memset(h.name, 0xFF, sizeof(h.name));
        if (!IsNone(extension))
            std::memcpy(h.name, &extension, sizeof(extension));
        else
            std::memcpy(h.name, name, length);
        status = ChunkProgram(ctx, &h, &header, 0, sizeof(h));
    }
    if (status == STATUS_SUCCESS) status = CarryHeaderSlots(ctx, object, &header, type);

    // The old entry is marked moved, then the new one added.
    ObjectId oldData = kNoObject, newData = kNoObject;
    DWORD oldSize = 0, newSize = 0, index = 0;
    if (status == STATUS_SUCCESS) status = ReadDirectoryData(ctx, oldParent, &oldData, &oldSize);
    if (status == STATUS_SUCCESS) {
        WORD cached = 0;
        status = FindNameCacheEntry(ctx, object, &oldData, oldSize, &cached);
        if (status == STATUS_SUCCESS) {
            index = cached;
        } else if (status == STATUS_NO_SUCH_ENTRY) {
            index = 0;
            status = FindDirectoryEntry(ctx, object, nullptr, &index, &oldData, oldSize);
        }
    }
    DWORD hash = 0;
    if (status == STATUS_SUCCESS) status = HashPathComponent(name, &hash);
    if (status == STATUS_SUCCESS) status = ReadDirectoryData(ctx, newParent, &newData, &newSize);
    if (status == STATUS_SUCCESS) status = MarkDirectoryEntryMoved(ctx, &oldData, oldSize, index);
    // The new parent as it is now: a walk that makes room may rewrite it.
    const bool sameParent = SameId(*oldParent, *newParent);
    ObjectId parentNow = *newParent;
    if (status == STATUS_SUCCESS) {
        // From here the repair walk settles the move either way.
        undoFragments = false;
        status = AddDirectoryEntry(ctx, &newData, &header, hash, newSize);
        if (status == STATUS_NO_SUCH_ENTRY) {
            DirectoryDataStep room{DATA_STEP_MAKE_ROOM, {0, 0, 0}, 0};
            status = Settled(CompactObjectChain(ctx, &parentNow, &room, COMPACT_DATA_WALK));
            if (status == STATUS_SUCCESS)
                status = ReadDirectoryData(ctx, &parentNow, &newData, &newSize);
            if (status == STATUS_SUCCESS)
                status = AddDirectoryEntry(ctx, &newData, &header, hash, newSize);
            if (status == STATUS_NO_SUCH_ENTRY) status = STATUS_MEDIUM_FULL;
        }
        status = status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS : MustChange(status);
        // Within one directory the old entry is in the data just changed.
        if (status == STATUS_SUCCESS && sameParent)
            status = ReadDirectoryData(ctx, &parentNow, &oldData, &oldSize);
    }
    // The old entry goes before its header, as in a delete: no entry may
    // name a discarded fragment.
    if (status == STATUS_SUCCESS) status = Settled(RemoveDirectoryEntry(ctx, &oldData, object, oldSize));
    if (status == STATUS_SUCCESS) status = DiscardObjectHeader(ctx, object);
    if (status == STATUS_SUCCESS) status = CommitObjectHeader(ctx, &header, HEADER_ORDER_EXTENSION_FIRST);
    if (undoFragments) {
        DiscardFragment(ctx, &header);
        if (!IsNone(extension)) DiscardFragment(ctx, &extension);
    }
    if (status == STATUS_SUCCESS) {
        *newId = header;
        // The open records follow the object to its new header and parent
        // before the walks below rewrite any header in turn.
        const ObjectId oldId = *object;
        FsStatus replaced = ReplaceIdInOpenFiles(ctx, &header, &oldId, &parentNow);
        FsStatus searches = ReplaceIdInSearches(ctx, &header, &oldId);
        status = replaced != STATUS_SUCCESS ? replaced : searches;
        DirectoryDataStep room{DATA_STEP_MAKE_ROOM, {0, 0, 0}, 0};
        if (status == STATUS_SUCCESS)
            status = Settled(CompactObjectChain(ctx, &parentNow, &room, COMPACT_DATA_WALK));
        if (status == STATUS_SUCCESS && !sameParent) {
            ObjectId old = *oldParent;
            DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 0};
            status = Settled(CompactObjectChain(ctx, &old, &trim, COMPACT_DATA_WALK));
        }
    }
    FsStatus released = ReleaseReservation(ctx, reserved);
    if (status == STATUS_SUCCESS) {
        status = released;
        NudgeReclaim(ctx);
    }
    return status;
}

FsStatus MoveObject(VolumeContext* ctx, const ObjectId* oldParent, const ObjectId* newParent,
                    const ObjectId* object, ObjectId* newId, const WCHAR* newPath) {
    return MoveObjectHolding(ctx, oldParent, newParent, object, newId, newPath, 0);
}
