// Serial ports "COMn:": the device's state block and its get and set calls.
#pragma once

#include "windows.h"

// Lays out the records and codes that programs and serial drivers exchange, with the comm calls at
// the end as the caller's side. Line settings travel in a DCB, timeouts in COMMTIMEOUTS, and queue
// state and errors in SERIAL_DEV_STATUS. Since a driver reads these buffers as raw bytes, field
// order and size are part of the contract, and the size assertions stop the build when a layout
// shifts.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    // Fills the flag word: the fields above take 15 bits, so 17 more make 32. A new flag must take
    // its width from here.
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    // Counts free room, whereas XonLim counts queued bytes. With a 2048-byte input queue and
    // XoffLim 512, XOFF is due once about 1536 bytes are waiting.
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
typedef DCB* LPDCB;

static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");

#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

#define CBR_9600 9600u
#define CBR_38400 38400u
#define CBR_57600 57600u
#define CBR_115200 115200u
#define NOPARITY 0
// A value for DCB.StopBits, not a capability bit: one stop bit is 0 here but STOPBITS_10 (1) in
// COMMPROP.
#define ONESTOPBIT 0
#define DTR_CONTROL_DISABLE 0
#define DTR_CONTROL_ENABLE 1
#define DTR_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_DISABLE 0
#define RTS_CONTROL_ENABLE 1
#define RTS_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_TOGGLE 3

// Times are in milliseconds. A read's total limit is multiplier * bytes + constant: with 2 and
// 100, a 50-byte read may take 200 ms. An interval of MAXDWORD with both read totals 0 makes a
// read return at once with what is queued.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
typedef COMMTIMEOUTS* LPCOMMTIMEOUTS;
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS is 20 bytes");

struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};
typedef COMSTAT* LPCOMSTAT;
static_assert(sizeof(COMSTAT) == 12, "COMSTAT is 12 bytes");

// IOCTL_SERIAL_GET_COMMSTATUS's output: the error word, then the COMSTAT.
struct SERIAL_DEV_STATUS {
    DWORD Errors;
    COMSTAT ComStat;
};
static_assert(sizeof(SERIAL_DEV_STATUS) == 16, "the comm status is 16 bytes");

// IOCTL_SERIAL_SET_QUEUE_SIZE's input.
struct SERIAL_QUEUE_SIZES {
    DWORD InSize;
    DWORD OutSize;
};
static_assert(sizeof(SERIAL_QUEUE_SIZES) == 8, "the queue sizes are 8 bytes");

// The fields end at byte 62 with a 16-bit WCHAR; two bytes of tail padding make the asserted 64.
struct COMMPROP {
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    WCHAR wcProvChar[1];
};
typedef COMMPROP* LPCOMMPROP;
static_assert(sizeof(COMMPROP) == 64, "COMMPROP is 64 bytes");

#define SP_SERIALCOMM 0x00000001u
#define PST_RS232 0x00000001u
#define BAUD_USER 0x10000000u
#define PCF_DTRDSR 0x0001u
#define PCF_RTSCTS 0x0002u
#define PCF_RLSD 0x0004u
#define PCF_TOTALTIMEOUTS 0x0040u
#define PCF_INTTIMEOUTS 0x0080u
// Belongs in dwSettableParams, although SP_SERIALCOMM shares its prefix and is a dwServiceMask
// bit.
#define SP_HANDSHAKING 0x0010u
#define SP_RLSD 0x0040u
#define DATABITS_5 0x0001u
#define DATABITS_6 0x0002u
#define DATABITS_7 0x0004u
#define DATABITS_8 0x0008u
// Stop-bit and parity flags share wSettableStopParity, low byte and high byte: STOPBITS_10 |
// PARITY_NONE | PARITY_EVEN is 0x0501.
#define STOPBITS_10 0x0001u
#define STOPBITS_15 0x0002u
#define STOPBITS_20 0x0004u
#define PARITY_NONE 0x0100u
#define PARITY_ODD 0x0200u
#define PARITY_EVEN 0x0400u
#define PARITY_MARK 0x0800u
#define PARITY_SPACE 0x1000u

// Comm events (SetCommMask, WaitCommEvent).
#define EV_RXCHAR 0x0001u
// Raised when the DCB's EvtChar arrives, while EV_RXCHAR stands for any received character.
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u

// Modem status (GetCommModemStatus).
#define MS_CTS_ON 0x0010u
// Not interchangeable with the event bits: 0x0020 is DSR here but EV_RLSD in an event mask.
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

// Line errors (ClearCommError).
#define CE_RXOVER 0x0001u
#define CE_OVERRUN 0x0002u
#define CE_FRAME 0x0008u

// PurgeComm.
#define PURGE_TXABORT 0x0001u
// The abort bits end pending calls and the clear bits discard queued bytes; all four together are
// 0x000F.
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

// EscapeCommFunction.
#define SETXOFF 1
// These are plain numbers, not bits, so one call carries one function.
#define SETXON 2
#define SETRTS 3
#define CLRRTS 4
#define SETDTR 5
#define CLRDTR 6
#define SETBREAK 8
#define CLRBREAK 9
#define SETIR 10
#define CLRIR 11

// The serial driver contract: every serial stream driver ("COMn:", the
// multiplexer's and the modem driver's virtual ports) answers these codes.
#define IOCTL_SERIAL_SET_BREAK_ON 0x001B0004u
// Codes advance by 4 because the low two bits hold the transfer method: 0x001B0008 is device type
// 0x1B, function 2, method 0.
#define IOCTL_SERIAL_SET_BREAK_OFF 0x001B0008u
#define IOCTL_SERIAL_SET_DTR 0x001B000Cu
#define IOCTL_SERIAL_CLR_DTR 0x001B0010u
#define IOCTL_SERIAL_SET_RTS 0x001B0014u
#define IOCTL_SERIAL_CLR_RTS 0x001B0018u
#define IOCTL_SERIAL_SET_XOFF 0x001B001Cu
#define IOCTL_SERIAL_SET_XON 0x001B0020u
#define IOCTL_SERIAL_GET_WAIT_MASK 0x001B0024u
#define IOCTL_SERIAL_SET_WAIT_MASK 0x001B0028u
#define IOCTL_SERIAL_WAIT_ON_MASK 0x001B002Cu
#define IOCTL_SERIAL_GET_COMMSTATUS 0x001B0030u
#define IOCTL_SERIAL_GET_MODEMSTATUS 0x001B0034u
#define IOCTL_SERIAL_GET_PROPERTIES 0x001B0038u
#define IOCTL_SERIAL_SET_TIMEOUTS 0x001B003Cu
#define IOCTL_SERIAL_GET_TIMEOUTS 0x001B0040u
#define IOCTL_SERIAL_PURGE 0x001B0044u
#define IOCTL_SERIAL_SET_QUEUE_SIZE 0x001B0048u
#define IOCTL_SERIAL_IMMEDIATE_CHAR 0x001B004Cu
#define IOCTL_SERIAL_GET_DCB 0x001B0050u
#define IOCTL_SERIAL_SET_DCB 0x001B0054u
#define IOCTL_SERIAL_ENABLE_IR 0x001B0058u
#define IOCTL_SERIAL_DISABLE_IR 0x001B005Cu

// The comm API: each call sends its serial code on any device handle.
BOOL GetCommState(HANDLE file, LPDCB dcb);
// Replaces the whole block, so callers normally start from GetCommState and change only the fields
// they need.
BOOL SetCommState(HANDLE file, LPDCB dcb);
BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
// Input size comes first, as in SERIAL_QUEUE_SIZES; COMMPROP lists transmit before receive.
BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
BOOL PurgeComm(HANDLE file, DWORD flags);
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat);
BOOL EscapeCommFunction(HANDLE file, DWORD function);
BOOL GetCommModemStatus(HANDLE file, LPDWORD status);
BOOL GetCommProperties(HANDLE file, LPCOMMPROP properties);
BOOL SetCommMask(HANDLE file, DWORD mask);
BOOL GetCommMask(HANDLE file, LPDWORD mask);
BOOL WaitCommEvent(HANDLE file, LPDWORD mask, LPOVERLAPPED overlapped);
