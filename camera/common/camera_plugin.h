// The camera plug-in interface: the one record and the two control codes
// that the camera driver and every sensor plug-in share, and the types of
// the four exports the camera driver binds by name.
#pragma once

#include <cstddef>

#include <windows.h>

struct CameraControlRecord {
    DWORD size;    // 16 in replies
    DWORD type;    // CAMERA_TYPE_*
    DWORD param1;  // width, register or option
    DWORD param2;  // height or value
};
static_assert(sizeof(CameraControlRecord) == 16);
static_assert(offsetof(CameraControlRecord, type) == 4);
static_assert(offsetof(CameraControlRecord, param1) == 8);
static_assert(offsetof(CameraControlRecord, param2) == 12);

constexpr DWORD IOCTL_CAMERA_SET = 0xB0022400;
constexpr DWORD IOCTL_CAMERA_GET = 0xB0022404;  // the reply goes into the input record

constexpr DWORD CAMERA_TYPE_RESOLUTION = 1;
constexpr DWORD CAMERA_TYPE_REGISTER = 2;

typedef BOOL (*PFN_ATM_DLLENTRY)(HINSTANCE instance, DWORD reason, LPVOID reserved);
typedef DWORD (*PFN_INIT_CAMERA)();
typedef BOOL (*PFN_IOCTL_CAMERA)(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                                 PDWORD returned);
typedef DWORD (*PFN_DEINIT_CAMERA)();
