// Statuses the driver interface raises, beside those of the layers below
// (fs_status.h, meta_status.h).
#pragma once

#include "meta_status.h"

#define STATUS_END_OF_FILE 0xF002u          // a read reached the end (the count may be cut or 0)
#define STATUS_ALREADY_EXISTS 0xF004u       // create-new of an existing file, or a directory that exists
#define STATUS_NOT_OPEN 0xF006u             // no open record of the object (not a failure for callers)
#define STATUS_FILE_IS_OPEN 0xF007u         // a delete of a file that is open
#define STATUS_BAD_HANDLE 0xF00Bu           // record not in the open list, or the handle lacks the access
#define STATUS_NO_HANDLE_POINTER 0xF00Cu    // missing out-record pointer
#define STATUS_NEGATIVE_SEEK 0xF00Eu
#define STATUS_MISSING_PATH 0xF00Fu
#define STATUS_OPENED_EXISTING 0xF018u      // success: the object existed
#define STATUS_SHARING_VIOLATION 0xF01Bu
#define STATUS_TOO_MANY_OPEN_FILES 0xF01Cu
