// The entries of the storage manager's file calls, by name.
#include "qorfsd_entries.h"
#include "qorfsd_exports.h"

#include <string>

// Appends the file-call entries to a caller's export list, pairing a bare name with its function
// and emitting it under both prefixes. InstallQorfsd calls this after adding the mount and volume
// entries and before it moves the list into Register, so an entry has to be in the list by then to
// be registered with the module.
void AddQorfsdEntryExports(std::vector<platform::modules::Export>* exports) {
    using platform::modules::Proc;
    // Names stand here without a prefix. Proc reduces the functions to one pointer type, so the
    // compiler cannot tell when a name is paired with the wrong function.
    const std::pair<const char*, FARPROC> entries[] = {
        {"CreateDirectoryW", Proc(QORFSD_CreateDirectoryW)},
        {"RemoveDirectoryW", Proc(QORFSD_RemoveDirectoryW)},
        {"CreateFileW", Proc(QORFSD_CreateFileW)},
        {"CloseFile", Proc(QORFSD_CloseFile)},
        {"ReadFile", Proc(QORFSD_ReadFile)},
        {"ReadFileWithSeek", Proc(QORFSD_ReadFileWithSeek)},
        {"WriteFile", Proc(QORFSD_WriteFile)},
        {"WriteFileWithSeek", Proc(QORFSD_WriteFileWithSeek)},
        {"GetFileInformationByHandle", Proc(QORFSD_GetFileInformationByHandle)},
        {"GetFileSize", Proc(QORFSD_GetFileSize)},
        {"SetFilePointer", Proc(QORFSD_SetFilePointer)},
        {"SetEndOfFile", Proc(QORFSD_SetEndOfFile)},
        {"GetFileTime", Proc(QORFSD_GetFileTime)},
        {"SetFileTime", Proc(QORFSD_SetFileTime)},
        {"GetFileAttributesW", Proc(QORFSD_GetFileAttributesW)},
        {"SetFileAttributesW", Proc(QORFSD_SetFileAttributesW)},
        {"MoveFileW", Proc(QORFSD_MoveFileW)},
        {"DeleteFileW", Proc(QORFSD_DeleteFileW)},
        {"DeleteAndRenameFileW", Proc(QORFSD_DeleteAndRenameFileW)},
        {"FlushFileBuffers", Proc(QORFSD_FlushFileBuffers)},
        {"FindFirstFileW", Proc(QORFSD_FindFirstFileW)},
        {"FindNextFileW", Proc(QORFSD_FindNextFileW)},
        {"FindClose", Proc(QORFSD_FindClose)},
        {"RegisterFileSystemFunction", Proc(QORFSD_RegisterFileSystemFunction)},
        {"Notify", Proc(QORFSD_Notify)},
        {"DeviceIoControl", Proc(QORFSD_DeviceIoControl)},
    };
    // The 26 pairs become 52 exports, two names on one address.
    for (const auto& [name, proc] : entries) {
        exports->push_back({std::string("QORFSD_") + name, proc});
        exports->push_back({std::string("qorfsd_") + name, proc});
    }
}
