// The disk control codes that the storage manager sends a block device.
#pragma once

#include "windows.h"

#define DISK_IOCTL_GETINFO 1u
#define DISK_IOCTL_INITIALIZED 4u
#define DISK_IOCTL_SETINFO 5u
#define DISK_IOCTL_FORMAT_MEDIA 6u
#define DISK_IOCTL_GETNAME 9u
