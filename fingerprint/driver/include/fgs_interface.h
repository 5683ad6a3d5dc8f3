// The contract of "FGS1:" with the fingerprint library: its control codes,
// the 144-byte command packet and the shared frame memory's size and name.
// Little-endian; the driver and the library include this one header.
#pragma once

#include <windows.h>

#include <serial.h>  // IOCTL_SERIAL_SET_TIMEOUTS, IOCTL_SERIAL_GET_TIMEOUTS, COMMTIMEOUTS

#include <cstddef>

constexpr DWORD IOCTL_FGS_COMMAND = 0x2220A8;
constexpr DWORD IOCTL_FGS_ACQUIRE = 0x22219C;
constexpr DWORD IOCTL_FGS_RELEASE = 0x2221A0;
constexpr DWORD IOCTL_FGS_POWER_OFF = 0xFACE2000;
constexpr DWORD IOCTL_FGS_POWER_ON = 0xFACE2004;
constexpr DWORD IOCTL_FGS_GET_SHARED_SIZE = 0xFACE2008;
constexpr DWORD IOCTL_FGS_GET_SHARED_NAME = 0xFACE200C;
constexpr DWORD IOCTL_FGS_GET_FRAME = 0xFACE2010;

// SharedFrameMemory: the driver's named file mapping of this size; its
// name is 16 UTF-16 units (32 bytes) as IOCTL_FGS_GET_SHARED_NAME returns it.
constexpr DWORD kSharedFrameBytes = 0x18000;
constexpr DWORD kSharedNameBytes = 32;

constexpr BYTE kPacketModeCommand = 1;
constexpr BYTE kPacketTableLoad = 3;

// Mode arguments from packet byte 128 on.
struct SensorModeArguments {
    BYTE captureVariant;  // 1: a capture made for a verification
    BYTE zero1[3];
    DWORD patternWord;
    signed char settings[5];  // click release, hold, move limit, x curve, y curve
    BYTE zero13[3];
};
static_assert(sizeof(SensorModeArguments) == 16, "mode arguments are 16 bytes");

// The library fills size 144, kind 1, the mode (0 idle, 2 capture, 5 finger
// detection) and 'P' in the low byte of the options.
struct SensorCommandPacket {
    WORD size;  // 144
    BYTE kind;
    BYTE mode;
    DWORD options;
    BYTE zero8[120];
    SensorModeArguments arguments;
};
static_assert(sizeof(SensorCommandPacket) == 144, "command packet is 144 bytes");
static_assert(offsetof(SensorCommandPacket, options) == 4 && offsetof(SensorCommandPacket, arguments) == 128,
              "command packet layout");
