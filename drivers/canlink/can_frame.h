// The frame record that applications exchange with Canlink, the driver's
// control codes and its result and status codes.
#pragma once

#include <windows.h>

#pragma pack(push, 1)
struct CanFrame {
    DWORD format;      // CAN_FORMAT_*
    DWORD identifier;  // right-aligned
    DWORD remote;      // nonzero: remote transmission request
    WORD length;       // data bytes, 0 to 8
    WORD slot;         // reply slot 0 to 15
    DWORD timeStamp;   // tick count when read or made
    DWORD status;      // status frames: interrupt flags or a status code
    BYTE data[8];
};
#pragma pack(pop)
static_assert(sizeof(CanFrame) == 32, "CanFrame is 32 bytes");

#define CAN_FORMAT_STANDARD 0u
#define CAN_FORMAT_EXTENDED 1u
#define CAN_FORMAT_STATUS 192u

#define CAN_STATUS_IDENTIFIER 0xFFFFFFF8u   // status frames; identifiers from here are not queued
#define CAN_TIMEOUT_IDENTIFIER 0xFFFFFFFFu  // the answer of a receive that timed out

// Result codes (last error, transmit answer).
#define CAN_ERROR_TX_BUSY 0xC0070038u
#define CAN_ERROR_TX_TIMEOUT 0xC0070043u
#define CAN_ERROR_BAD_FORMAT 0xC0070044u
#define CAN_ERROR_ALREADY_OPEN 0xC0070013u
#define CAN_ERROR_BUFFER_SIZE 0xC0070015u
#define CAN_ERROR_INVALID_PARAMETER 0xC000000Du

// Status codes of the controller.
#define CAN_STATUS_OK 0u
#define CAN_STATUS_ERROR_ACTIVE 0x40070022u   // error status, transmit errors below 128
#define CAN_STATUS_ERROR_PASSIVE 0x40070023u  // error status, transmit errors 128 or more
#define CAN_STATUS_BUS_OFF 0x40070025u
#define CAN_STATUS_TX_TIMEOUT 0x40070041u

// The message posted to the notification window per received frame.
#define CAN_NOTIFY_MESSAGE 0xBFF0u

// Control codes (device type 0x9C40, buffered).
#define IOCTL_CAN_TRANSMIT 0x9C402000u
#define IOCTL_CAN_GET_STATUS_BLOCK 0x9C402008u
#define IOCTL_CAN_RESET 0x9C40200Cu
#define IOCTL_CAN_SET_BITRATE 0x9C402010u
#define IOCTL_CAN_WRITE_REGISTER 0x9C402014u
#define IOCTL_CAN_READ_REGISTER 0x9C402018u
#define IOCTL_CAN_SET_ACCEPTANCE 0x9C40201Cu
#define IOCTL_CAN_GET_ACCEPTANCE 0x9C402020u
#define IOCTL_CAN_SET_REPLY_SLOT 0x9C402024u
#define IOCTL_CAN_GET_BITRATE 0x9C402028u
#define IOCTL_CAN_RECEIVE 0x9C402048u
#define IOCTL_CAN_SET_NOTIFY_WINDOW 0x9C402080u
#define IOCTL_CAN_CLEAR_NOTIFY_WINDOW 0x9C402084u
#define IOCTL_CAN_SET_TIMEOUTS 0x9C40209Cu
#define IOCTL_CAN_RELEASE_WAITERS 0x9C4020A0u
#define IOCTL_CAN_FLUSH 0x9C4020A4u
