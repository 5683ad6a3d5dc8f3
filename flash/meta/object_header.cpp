// Object headers: written once in one program step, afterwards changed only
// by clearing bits (an attribute appended, a delete marked).
#include "fragment_state.h"
#include "meta_io.h"
#include "names.h"
#include "object_header.h"
#include "repair.h"

// Builds an object's header on flash, commits it, and later finds, changes and discards it.
// WriteObjectHeader leaves the header, and a separate extension when the name is too long for the
// header's name field, allocated; the commit functions then make them valid, and the scan by
// number looks at valid headers alone. Commit and discard reach the extension through the id
// stored in the name field, so a header has to stay readable until its extension has been dealt
// with. Arguments are checked before flash is touched.
FsStatus ReadHeaderBytes(VolumeContext* ctx, void* buffer, const ObjectId* header, DWORD offset,
                         DWORD length) {
    if (!MetaReady(ctx) || buffer == nullptr || header == nullptr) return STATUS_INVALID_ARGUMENT;
    return ChunkRead(ctx, buffer, header, offset, length);
}

// The name extension a header names, or none for an inline name.
static FsStatus NameExtension(VolumeContext* ctx, const ObjectId* header, ObjectId* extension) {
    *extension = kNoObject;
    WORD length = 0;
    FsStatus status = ReadObjectNameLength(ctx, header, &length);
    // The length is in bytes, and a name of exactly OBJECT_NAME_FIELD bytes is still inline; only
    // above that do the first bytes of the name field hold an ObjectId. An inline name returns
    // success with *extension at kNoObject, so its characters are not taken for an id.
    if (status != STATUS_SUCCESS || length <= OBJECT_NAME_FIELD) return status;
    return ChunkRead(ctx, extension, header, HEADER_OFFSET_NAME, sizeof(*extension));
}

FsStatus WriteObjectHeader(VolumeContext* ctx, const WCHAR* name, ObjectId* out,
                           const FILETIME* creationTime, DWORD ownNumber, DWORD parentNumber,
                           DWORD attributes, BYTE type) {
    if (!MetaReady(ctx) || name == nullptr || out == nullptr || creationTime == nullptr)
        return STATUS_INVALID_ARGUMENT;
    size_t characters = wcsnlen(name, MAX_NAME_CHARACTERS + 1);
    if (characters > MAX_NAME_CHARACTERS) return STATUS_NAME_TOO_LONG;
    ObjectHeader h;
    // Bytes not set below stay 0xFF, the erased state, so later programs can still clear bits in
    // the unused attribute slots.
    std::memset(&h, 0xFF, sizeof(h));
    h.magic = OBJECT_HEADER_MAGIC;
    h.type = type;
    h.deleteMark = 0xFF;
    PutFileTime(h.creationTime, *creationTime);
    h.ownNumber = ownNumber;
    // Number 0 is the root, which is its own parent whatever the caller passes.
    h.parentNumber = ownNumber == 0 ? 0 : parentNumber;
    h.attributeCounter = ATTRIBUTE_COUNTER_NEW;
    h.attributes[0] = attributes;
    // Counted in bytes without a terminator: 5 characters give 10.
    h.nameLength = WORD(characters * 2);

    ObjectId extension = kNoObject;
    if (h.nameLength > OBJECT_NAME_FIELD) {
        FsStatus status = WriteNameExtension(ctx, name, h.nameLength, &extension);
        if (status != STATUS_SUCCESS) return status;
        std::memcpy(h.name, &extension, sizeof(extension));
    } else {
        std::memcpy(h.name, name, h.nameLength);
    }
    ObjectId header;
    BYTE kind = ownNumber == 0 ? FRAGMENT_KIND_ROOT : FRAGMENT_KIND_HEADER;
    FsStatus status = AllocateMetaFragment(ctx, &header, nullptr, kind);
    if (status == STATUS_SUCCESS) {
        status = ChunkProgram(ctx, &h, &header, 0, sizeof(h));
        if (status != STATUS_SUCCESS) DiscardFragment(ctx, &header);
    }
    // Without its header the extension would have nothing naming it, so a failure gives it up
    // here. *out is set only on success.
    if (status != STATUS_SUCCESS) {
        if (!IsNone(extension)) DiscardFragment(ctx, &extension);
        return status;
    }
    *out = header;
    return STATUS_SUCCESS;
}

// Commits one fragment, or with `onlyAllocated` only while it is allocated.
static FsStatus CommitHeaderFragment(VolumeContext* ctx, const ObjectId* id, bool onlyAllocated) {
    // A fragment in another state is passed over with success, so a repeated commit leaves one
    // that is already valid alone.
    if (onlyAllocated) {
        BYTE kind = 0, state = 0;
        FsStatus status = GetFragmentStatus(ctx, id, &kind, &state);
        if (status != STATUS_SUCCESS || !StateAllocated(state)) return status;
    }
    return CommitFragment(ctx, id);
}

// The order decides what a power cut between the two commits leaves: with
// HEADER_ORDER_HEADER_FIRST a valid header whose extension is still allocated, otherwise a valid
// extension whose header is still allocated. Any other order value counts as extension first.
static FsStatus CommitHeaderInOrder(VolumeContext* ctx, const ObjectId* header, BYTE order,
                                    bool onlyAllocated) {
    ObjectId extension;
    FsStatus status = NameExtension(ctx, header, &extension);
    if (status != STATUS_SUCCESS) return status;
    const bool hasExtension = !IsNone(extension);
    if (order == HEADER_ORDER_HEADER_FIRST) {
        status = CommitHeaderFragment(ctx, header, onlyAllocated);
        if (status == STATUS_SUCCESS && hasExtension)
            status = CommitHeaderFragment(ctx, &extension, onlyAllocated);
        return status;
    }
    if (hasExtension) {
        status = CommitHeaderFragment(ctx, &extension, onlyAllocated);
        if (status != STATUS_SUCCESS) return status;
    }
    return CommitHeaderFragment(ctx, header, onlyAllocated);
}

FsStatus CommitObjectHeader(VolumeContext* ctx, const ObjectId* header, BYTE order) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    return CommitHeaderInOrder(ctx, header, order, false);
}

FsStatus CommitHeaderIfAllocated(VolumeContext* ctx, const ObjectId* header, BOOL root) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    const BYTE order = root ? HEADER_ORDER_HEADER_FIRST : HEADER_ORDER_EXTENSION_FIRST;
    return CommitHeaderInOrder(ctx, header, order, true);
}

// The extension goes before the header because its id is read from the header. A cut in between
// leaves a header naming a discarded extension, a state CheckMovedEntry recognises and finishes.
FsStatus DiscardObjectHeader(VolumeContext* ctx, const ObjectId* header) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    ObjectId extension;
    FsStatus status = NameExtension(ctx, header, &extension);
    if (status != STATUS_SUCCESS) return status;
    if (!IsNone(extension)) {
        status = DiscardFragment(ctx, &extension);
        if (status != STATUS_SUCCESS) return status;
    }
    return DiscardFragment(ctx, header);
}

FsStatus FinishHeaderDiscard(VolumeContext* ctx, const ObjectId* header) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    ObjectId extension;
    FsStatus status = NameExtension(ctx, header, &extension);
    if (status == STATUS_SUCCESS && !IsNone(extension))
        status = DiscardIfInUse(ctx, &extension, FRAGMENT_KIND_STORE);
    if (status != STATUS_SUCCESS) return status;
    return DiscardIfInUse(ctx, header, FRAGMENT_KIND_HEADER);
}

// Highest used attribute slot, or -1.
static int HighestAttribute(WORD counter) {
    // Slot k owns bits 2k and 2k + 1 of the counter and counts as used once the upper one is
    // clear. For 0xFFF0 the slots above 1 find their bit set, slot 1 finds bit 3 clear, and 1 is
    // returned.
    for (int k = OBJECT_ATTRIBUTE_SLOTS - 1; k >= 0; k--)
        if ((counter & (2u << (2 * k))) == 0) return k;
    return -1;
}

// The value is programmed before the counter, so a cut in between leaves the old attributes in
// force. Success is reported as STATUS_METADATA_CHANGED, and a header with no slot left gives
// STATUS_NO_SUCH_ENTRY.
FsStatus AppendAttributes(VolumeContext* ctx, const ObjectId* header, DWORD attributes) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    BYTE head[HEADER_OFFSET_NAME];
    FsStatus status = ChunkRead(ctx, head, header, 0, sizeof(head));
    if (status != STATUS_SUCCESS) return status;
    WORD counter;
    std::memcpy(&counter, head + HEADER_OFFSET_COUNTER, 2);
    int slot = HighestAttribute(counter) + 1;
    // A value programmed before a cut stopped the counter update is skipped.
    for (; slot < int(OBJECT_ATTRIBUTE_SLOTS); slot++) {
        DWORD value;
        std::memcpy(&value, head + HEADER_OFFSET_ATTRIBUTES + 4 * slot, 4);
        if (value == 0xFFFFFFFFu) break;
    }
    if (slot >= int(OBJECT_ATTRIBUTE_SLOTS)) return STATUS_NO_SUCH_ENTRY;
    status = ChunkProgram(ctx, &attributes, header, HEADER_OFFSET_ATTRIBUTES + 4 * slot, 4);
    if (status != STATUS_SUCCESS) return status;
    // Clears the bits of this slot and of all lower ones, so skipped slots count as used too: slot
    // 2 gives 0xFFFF << 6, cut to 0xFFC0.
    WORD used = WORD(0xFFFFu << (2 * (slot + 1)));
    status = ProgramWord(ctx, header, HEADER_OFFSET_COUNTER, used);
    return status == STATUS_SUCCESS ? STATUS_METADATA_CHANGED : status;
}

FsStatus ReadAttributes(VolumeContext* ctx, DWORD* attributes, const ObjectId* header) {
    if (!MetaReady(ctx) || attributes == nullptr || header == nullptr)
        return STATUS_INVALID_ARGUMENT;
    BYTE head[HEADER_OFFSET_NAME];
    FsStatus status = ChunkRead(ctx, head, header, 0, sizeof(head));
    if (status != STATUS_SUCCESS) return status;
    WORD counter;
    std::memcpy(&counter, head + HEADER_OFFSET_COUNTER, 2);
    int slot = HighestAttribute(counter);
    if (slot < 0) return STATUS_NO_SUCH_ENTRY;
    std::memcpy(attributes, head + HEADER_OFFSET_ATTRIBUTES + 4 * slot, 4);
    return STATUS_SUCCESS;
}

FsStatus MarkHeaderDeleted(VolumeContext* ctx, const ObjectId* header) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    return ProgramByte(ctx, header, HEADER_OFFSET_DELETE_MARK, 0);
}

// Any value other than DELETE_MARK_ALIVE counts, so a mark cut halfway through programming reads
// as begun. *begun is also false when the read fails, so the status has to be looked at first.
FsStatus ReadDeleteBegun(VolumeContext* ctx, const ObjectId* header, bool* begun) {
    if (!MetaReady(ctx) || header == nullptr || begun == nullptr) return STATUS_INVALID_ARGUMENT;
    BYTE mark = DELETE_MARK_ALIVE;
    FsStatus status = ChunkRead(ctx, &mark, header, HEADER_OFFSET_DELETE_MARK, 1);
    *begun = status == STATUS_SUCCESS && mark != DELETE_MARK_ALIVE;
    return status;
}

FsStatus FindHeaderByNumber(VolumeContext* ctx, ObjectId* out, DWORD number) {
    if (!MetaReady(ctx) || out == nullptr) return STATUS_INVALID_ARGUMENT;
    if (number == 0) {
        *out = Meta(ctx)->rootId;
        return STATUS_SUCCESS;
    }
    return FindNextHeaderByNumber(ctx, out, nullptr, number);
}

FsStatus ReadObjectNumber(VolumeContext* ctx, const ObjectId* header, DWORD* number) {
    if (!MetaReady(ctx) || header == nullptr || number == nullptr) return STATUS_INVALID_ARGUMENT;
    return ChunkRead(ctx, number, header, HEADER_OFFSET_OWN_NUMBER, 4);
}

// Scans on from `after`, or from the start when it is null, so passing the previous result back
// finds further headers with the same number; ResolvePendingEntry detects two headers of one
// object this way. When the enumeration ends, its status is returned and *out stays as it was.
FsStatus FindNextHeaderByNumber(VolumeContext* ctx, ObjectId* out, const ObjectId* after,
                                DWORD number) {
    if (!MetaReady(ctx) || out == nullptr) return STATUS_INVALID_ARGUMENT;
    FragmentAddress at = after != nullptr ? *after : kNoObject;
    for (;;) {
        FragmentAddress next;
        FsStatus status = EnumerateFragments(ctx, &at, &next, FRAGMENT_KIND_HEADER, FRAGMENT_VALID);
        if (status != STATUS_SUCCESS) return status;
        DWORD own = 0;
        status = ChunkRead(ctx, &own, &next, HEADER_OFFSET_OWN_NUMBER, 4);
        if (status != STATUS_SUCCESS) return status;
        if (own == number) {
            *out = next;
            return STATUS_SUCCESS;
        }
        at = next;
    }
}

FsStatus ReadObjectType(VolumeContext* ctx, BYTE* type, const ObjectId* header) {
    if (!MetaReady(ctx) || type == nullptr || header == nullptr) return STATUS_INVALID_ARGUMENT;
    BYTE t = 0;
    FsStatus status = ChunkRead(ctx, &t, header, HEADER_OFFSET_TYPE, 1);
    if (status != STATUS_SUCCESS) return status;
    if (t != OBJECT_TYPE_FILE && t != OBJECT_TYPE_DIRECTORY) return STATUS_BAD_OBJECT_TYPE;
    *type = t;
    return STATUS_SUCCESS;
}
