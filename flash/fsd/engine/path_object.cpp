// A path to its object: through the name cache, else by scanning the
// directories on the way.
#include "open_files.h"

#include "names.h"
#include "path_parts.h"


FsStatus PathToObject(VolumeContext* ctx, const WCHAR* path, ObjectId* parent, ObjectId* object) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (path == nullptr) return STATUS_MISSING_PATH;
    status = ResolvePath(ctx, path, parent, object);
    if (status == STATUS_SUCCESS || status == STATUS_FILE_NOT_FOUND ||
        status == STATUS_PATH_NOT_FOUND || status == STATUS_NOT_A_DIRECTORY)
        return status;

    // The cache could not answer: walk the directories' entries.
    ObjectId dir = kNoObject, found = kNoObject;
    if (parent != nullptr) *parent = kNoObject;
    if (object != nullptr) *object = kNoObject;
    status = ScanPath(ctx, &dir, path, &Meta(ctx)->rootId, SCAN_PATH_PARENT);
    if (status == STATUS_FILE_NOT_FOUND) status = STATUS_PATH_NOT_FOUND;
    if (status != STATUS_SUCCESS) return status;
    if (parent != nullptr) *parent = dir;
    DWORD length = 0;
    const WCHAR* last = LastPathComponent(path, &length);
    for (DWORD i = 0; i < length; i++)
        if (last[i] == u'*' || last[i] == u'?') return STATUS_NOT_A_DIRECTORY;
    status = ScanPath(ctx, &found, last, &dir, SCAN_PATH_OBJECT);
    if (status == STATUS_SUCCESS && object != nullptr) *object = found;
    return status;
}
