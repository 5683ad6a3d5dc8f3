// Names as headers store them: inline up to 128 bytes, else in a
// name-extension object whose id the header holds. The stored length comes
// from flash and is checked before any byte is copied.
#include "meta_io.h"
#include "names.h"
#include "object_header.h"

// Headers store the name length in bytes, two for each character, so the limit is converted to
// bytes as well.
#define NAME_BYTES_MAX (MAX_NAME_CHARACTERS * 2u)

FsStatus ReadObjectNameLength(VolumeContext* ctx, const ObjectId* header, WORD* length) {
    if (!MetaReady(ctx) || header == nullptr || length == nullptr) return STATUS_INVALID_ARGUMENT;
    WORD n = 0;
    FsStatus status = ChunkRead(ctx, &n, header, HEADER_OFFSET_NAME_LENGTH, 2);
    if (status != STATUS_SUCCESS) return status;
    // An odd length would end in the middle of a character. Zero passes here, so callers that need
    // a name must test for it; *length is written just on success.
    if ((n & 1) != 0 || n > NAME_BYTES_MAX) return STATUS_FILE_CORRUPT;
    *length = n;
    return STATUS_SUCCESS;
}

FsStatus ReadObjectName(VolumeContext* ctx, void* buffer, DWORD capacity, const ObjectId* header,
                        DWORD length) {
    if (!MetaReady(ctx) || buffer == nullptr || header == nullptr) return STATUS_INVALID_ARGUMENT;
    WORD stored = 0;
    FsStatus status = ReadObjectNameLength(ctx, header, &stored);
    if (status != STATUS_SUCCESS) return status;
    // Both lengths are in bytes, and the caller's must equal the stored one, normally as read by
    // ReadObjectNameLength. No terminator is added to the buffer.
    if (stored > capacity || stored != length) return STATUS_FILE_CORRUPT;
    if (stored <= OBJECT_NAME_FIELD)
        return ChunkRead(ctx, buffer, header, HEADER_OFFSET_NAME, stored);
    ObjectId extension;
    status = ChunkRead(ctx, &extension, header, HEADER_OFFSET_NAME, sizeof(extension));
    if (status != STATUS_SUCCESS) return status;
    return MetaRead(ctx, buffer, &extension, 0, stored, stored, 1);
}

// The length counts characters here, not bytes. "." and ".." are refused but "..." passes. The
// value 0xFFFF is also what erased flash reads as.
bool StoredNameUsable(const WCHAR* name, DWORD length) {
    if (name == nullptr || length == 0 || length > MAX_NAME_CHARACTERS) return false;
    if ((length == 1 && name[0] == u'.') || (length == 2 && name[0] == u'.' && name[1] == u'.')) return false;
    for (DWORD i = 0; i < length; i++) {
        const WCHAR c = name[i];
        if (c == 0 || c == u'\\' || c == u'/' || c == u'"' || c == u'*' || c == u':' || c == u'<' ||
            c == u'>' || c == u'?' || c == u'|' || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF)
            return false;
    }
    return true;
}

// Nothing here ties the new object to a header: on success the caller has to store the id from
// *out, or no header will lead to it.
FsStatus WriteNameExtension(VolumeContext* ctx, const WCHAR* name, DWORD length, ObjectId* out) {
    if (!MetaReady(ctx) || name == nullptr || out == nullptr || length == 0)
        return STATUS_INVALID_ARGUMENT;
    // Plain data under no header: the preset shape flag keeps the store
    // from calling back.
    ObjectRef ref{kNoObject, SLOT_FILE_DATA};
    FragmentAddress root = kNoObject;
    DWORD written = 0;
    BYTE shapeBegun = 1;
    BYTE rootCommitted = 0;
    FsStatus status = WriteObject(ctx, &ref, &root, name, length, 0, 0, &written, &shapeBegun,
                                  &rootCommitted, STORE_MODE_DEFERRED, 1);
    // A short write becomes a failure so that the branch below discards the partial object.
    if (status == STATUS_SUCCESS && written != length) status = STATUS_FAILURE;
    if (status != STATUS_SUCCESS) {
        if (!IsNone(root)) DiscardFragment(ctx, &root);
        return status;
    }
    *out = root;
    return STATUS_SUCCESS;
}

FsStatus ObjectNameHash(VolumeContext* ctx, const ObjectId* header, DWORD* hash) {
    if (!MetaReady(ctx) || header == nullptr || hash == nullptr) return STATUS_INVALID_ARGUMENT;
    WORD length = 0;
    FsStatus status = ReadObjectNameLength(ctx, header, &length);
    if (status != STATUS_SUCCESS) return status;
    // The extra character holds the terminator. ReadObjectNameLength caps the length, so the index
    // length / 2 is at most MAX_NAME_CHARACTERS: 10 bytes put the zero at name[5].
    WCHAR name[MAX_NAME_CHARACTERS + 1];
    status = ReadObjectName(ctx, name, sizeof(name), header, length);
    if (status != STATUS_SUCCESS) return status;
    name[length / 2] = 0;
    return HashName(name, length / 2u, hash);
}
