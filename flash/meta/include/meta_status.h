// Statuses the metadata layer raises, beside the shared ones (fs_status.h).
#pragma once

#include "fs_status.h"

#define STATUS_FILE_CORRUPT 0xF003u         // a record on flash is damaged
#define STATUS_FILE_NOT_FOUND 0xF005u       // the last component of a path is missing
#define STATUS_NAME_TRUNCATED 0xF008u       // a stored name longer than the caller's record
#define STATUS_PATH_NOT_FOUND 0xF009u       // a component before the last is missing or a file
#define STATUS_NOT_A_DIRECTORY 0xF00Au      // a file named with a trailing separator
#define STATUS_NOT_IN_LIST 0xF00Bu          // a record to free is not in its list
#define STATUS_BAD_CHUNK_SIZE 0xF00Du       // metadata chunk below 512 bytes
#define STATUS_BAD_SHAPE_STEP 0xF010u
#define STATUS_BAD_SLOT_TYPE 0xF011u
#define STATUS_BAD_OBJECT_TYPE 0xF012u      // a header type byte neither 0 nor 1
#define STATUS_BAD_MARK_STEP 0xF013u
#define STATUS_NO_SUCH_ENTRY 0xF019u        // list full on add, nothing live on read, no match
#define STATUS_MUTEX_CREATE_FAILED 0xF021u
#define STATUS_MUTEX_CLOSE_FAILED 0xF022u
#define STATUS_MUTEX_WAIT_FAILED 0xF023u
#define STATUS_MUTEX_RELEASE_FAILED 0xF024u
