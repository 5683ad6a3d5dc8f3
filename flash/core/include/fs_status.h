// Status codes of the flash file system. Every engine and store operation
// returns one; the driver interface alone turns them into Win32 errors.
#pragma once

#include <wintypes.h>

typedef DWORD FsStatus;

// Small values shared by every layer.
#define STATUS_SUCCESS 0x0000u
#define STATUS_NOT_FOUND 0x0001u           // not found, or nothing more in an enumeration
#define STATUS_INVALID_ARGUMENT 0x0002u    // bad argument or refused state change
#define STATUS_NO_MEMORY 0x0003u
#define STATUS_FAILURE 0x0004u             // service call failed, or unmapped device status
#define STATUS_METADATA_CHANGED 0x0005u
#define STATUS_MUTEX_FAILED 0x0006u
#define STATUS_SEMAPHORE_FAILED 0x0007u
#define STATUS_THREAD_FAILED 0x0008u
#define STATUS_COPIED_BY_RECLAIM 0x0009u   // fragment already copied by a running transfer
#define STATUS_NAME_TOO_LONG 0x000Au
#define STATUS_BAD_PATH 0x000Bu

// Device statuses of the kernel flash service, mapped into 0x8900..0x891E.
#define STATUS_DEVICE_READ_FAULT 0x8900u
#define STATUS_DEVICE_WRITE_FAULT 0x8901u
#define STATUS_DEVICE_BAD_HANDLE 0x8903u
#define STATUS_DEVICE_FIRST 0x8900u
#define STATUS_DEVICE_LAST 0x891Eu
#define STATUS_POWER_FAIL_SIMULATED 0x890Bu  // never from the service itself

// Medium and unit table.
#define STATUS_MEDIUM_UNRECOGNISED 0xBA00u
#define STATUS_UNIT_ONLY_DIRTY 0xBA01u        // no usable free fragment, but reclaimable dirty ones
#define STATUS_MEDIUM_FULL 0xBA02u
#define STATUS_BAD_UNIT_HEADER 0xBA03u
#define STATUS_TOO_MANY_VOLUME_STATES 0xBA04u
#define STATUS_TOO_MANY_ROOTS 0xBA05u
#define STATUS_BAD_FRAGMENT_ADDRESS 0xBA06u

// Volume and locks.
#define STATUS_NOT_MOUNTED 0xF01Au
#define STATUS_FLASH_CONTROL_WAIT_FAILED 0xF023u
#define STATUS_FLASH_CONTROL_RELEASE_FAILED 0xF024u
