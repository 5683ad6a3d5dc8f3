// Open, Close, Read, Write and Seek of "FGS1:".
#include <serial.h>

#include <cstring>

#include "fgs_device.h"
#include "fgs_queue.h"

namespace {

constexpr DWORD kHeaderBytes = 6;
// With a read length the driver writes into bytes 8 and 9, so the header must be followed by at
// least four sensor bytes.
constexpr DWORD kHeaderWithReadBytes = 10;

// The open device, or 0 with ERROR_INVALID_HANDLE.
SensorDevice* OpenDevice(DWORD_PTR open) {
    SensorDevice* d = reinterpret_cast<SensorDevice*>(open);
    if (d != TheSensorDevice() || d->instance == 0 || d->hardware == nullptr || d->hardware->openCount == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return d;
}

// Low byte first: 0x34, 0x12 gives 0x1234. Reading by bytes also works at odd addresses.
WORD U16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

// The read time-out for `count` bytes: 64-bit, saturating just below INFINITE.
DWORD ReadTimeout(const DWORD (&t)[5], DWORD count) {
    const DWORD interval = t[0], multiplier = t[1], constant = t[2];
    // The defaults set by FGS_Open take this path: a read waits 1000 ms, whatever its byte count.
    if (interval == INFINITE && multiplier == INFINITE && constant != INFINITE) return constant;
    // With interval 10, multiplier 2 and constant 100, a read of 50 bytes waits 2 * 50 + 100 + 10
    // = 210 ms. In 32 bits a large count could wrap to a short wait.
    const ULONGLONG total = ULONGLONG(multiplier) * count + constant + interval;
    return total >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(total);
}

}  // namespace

// Admits one opener at a time. The returned handle is the device pointer itself, which the other
// entry points compare with the one device record.
DWORD_PTR FGS_Open(DWORD_PTR context, DWORD access, DWORD) {
    SensorDevice* d = reinterpret_cast<SensorDevice*>(context);
    if (d != TheSensorDevice() || d->instance == 0 || d->hardware == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Tested and set under the lock: two racing opens cannot both pass.
    EnterCriticalSection(&d->lock);
    SensorHardware* hw = d->hardware;
    const bool free = hw->openCount == 0;
    if (free) {
        hw->openCount = 1;
        hw->openAccess = access;
        // Set afresh at each open, so a new opener does not inherit the time-outs of the last one.
        const DWORD defaults[5] = {INFINITE, INFINITE, 1000, 0, 0};
        std::memcpy(hw->readTimeouts, defaults, sizeof defaults);
    }
    LeaveCriticalSection(&d->lock);
    if (!free) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return 0;
    }
    return context;
}

BOOL FGS_Close(DWORD_PTR open) {
    SensorDevice* d = reinterpret_cast<SensorDevice*>(open);
    if (d != TheSensorDevice() || d->instance == 0 || d->hardware == nullptr) return TRUE;
    EnterCriticalSection(&d->lock);
    // Closing twice must not take the count below zero: it would wrap to a huge value, and later
    // opens would be refused.
    if (d->hardware->openCount != 0) d->hardware->openCount--;
    LeaveCriticalSection(&d->lock);
    return TRUE;
}

// Waits for the worker's memory event, marks the frame as held and copies it out. A time-out
// returns 0 bytes with ERROR_TIMEOUT; a refused call returns -1.
DWORD FGS_Read(DWORD_PTR open, LPVOID buffer, DWORD count) {
    SensorDevice* d = OpenDevice(open);
    if (d == nullptr) return DWORD(-1);
    if ((d->hardware->openAccess & GENERIC_READ) == 0) {
        SetLastError(ERROR_INVALID_ACCESS);
        return DWORD(-1);
    }
    // Zero and counts from 0x80000000 up, negative as LONG, read nothing and are no error.
    if (static_cast<LONG>(count) <= 0) return 0;
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return DWORD(-1);
    }
    DWORD timeouts[5];
    EnterCriticalSection(&d->lock);
    // A private copy, so the lock is not held during the wait and a change of time-outs applies
    // from the next read.
    std::memcpy(timeouts, d->hardware->readTimeouts, sizeof timeouts);
    LeaveCriticalSection(&d->lock);
    SetLastError(ERROR_SUCCESS);
    if (WaitForSingleObject(d->memoryEvent, ReadTimeout(timeouts, count)) != WAIT_OBJECT_0) {
        SetLastError(ERROR_TIMEOUT);
        return 0;
    }
    // Set before the copy, so the worker keeps later frames out of the memory. The hold ends with
    // the next write, release or command that posts a packet.
    InterlockedExchange(&d->frameFlag, 1);
    const DWORD n = count < d->sharedSize ? count : d->sharedSize;
    EnterCriticalSection(&d->lock);
    std::memcpy(buffer, d->view, n);
    LeaveCriticalSection(&d->lock);
    return n;
}

// Sends bytes to the sensor and, in the header form with a read length, first starts a DMA capture
// for the answer. The checks come before the old frame is given up, so a refused write leaves it
// readable.
DWORD FGS_Write(DWORD_PTR open, LPCVOID buffer, DWORD count) {
    SensorDevice* d = OpenDevice(open);
    if (d == nullptr) return DWORD(-1);
    if ((d->hardware->openAccess & GENERIC_WRITE) == 0) {
        SetLastError(ERROR_INVALID_ACCESS);
        return DWORD(-1);
    }
    if (static_cast<LONG>(count) <= 0) return 0;
    if (buffer == nullptr || count > kMaxWriteBytes || d->chip == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return DWORD(-1);
    }
    BYTE bytes[kMaxWriteBytes];
    // Worked on as a copy, because bytes 8 and 9 may be overwritten below and the caller's buffer
    // is const.
    std::memcpy(bytes, buffer, count);
    // A zero at offset 2 marks the header form: 6 bytes of header (a read
    // length at 4), then the sensor bytes. Under 4 bytes a write is plain.
    const bool header = count >= 4 && U16(bytes + 2) == 0;
    DWORD readLength = 0, fill = 0;
    if (header) {
        if (count < kHeaderBytes) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return DWORD(-1);
        }
        readLength = U16(bytes + 4);
        if (readLength != 0) {
            // Pads the read to a multiple of 8: a length of 13 gets 3 fill bytes and makes 16,
            // while 16 gets none.
            fill = (8 - readLength % 8) % 8;
            const SensorHardware* hw = d->hardware;
            // The first 16 bytes of a capture page belong to its descriptor, so a 4096-byte page
            // leaves 4080 for data, or less if the DMA maximum is lower. The test against 16 keeps
            // the unsigned subtraction from wrapping.
            const DWORD limit = hw->pageSize > 16 && hw->pageSize - 16 < kMaxDmaLength ? hw->pageSize - 16 : kMaxDmaLength;
            if (count < kHeaderWithReadBytes || readLength + fill > limit) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return DWORD(-1);
            }
            // Offsets 8 and 9 are the third and fourth sensor bytes once the six header bytes are
            // taken off.
            bytes[8] = d->chip->GetPadRegister();
            bytes[9] = static_cast<BYTE>(fill);
        }
    }
    // The reader's next wait is for what this write brings.
    if (d->workerQueue != nullptr && !PostViewReset(d->workerQueue, d->view)) return DWORD(-1);
    InterlockedExchange(&d->frameFlag, 0);
    ResetEvent(d->memoryEvent);
    const BYTE* send = header ? bytes + kHeaderBytes : bytes;
    const int sendCount = static_cast<int>(header ? count - kHeaderBytes : count);
    // The read length, the read start and the command go together.
    EnterCriticalSection(&d->lock);
    int result = 0;
    bool started = true;
    if (readLength != 0) {
        d->chip->SetReadLength(readLength);
        // The capture runs before the command goes out, so the sensor's answer finds the DMA
        // ready. If it cannot start, the command is not sent.
        started = StartDmaCapture(d, static_cast<WORD>(readLength + fill), 1) != nullptr;
    }
    if (started) result = WriteSensorCommand(d, send, sendCount);
    LeaveCriticalSection(&d->lock);
    if (!started) {
        SetLastError(ERROR_GEN_FAILURE);
        return DWORD(-1);
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(result);
}

// The stream has no position to move, so every seek fails.
DWORD FGS_Seek(DWORD_PTR, LONG, DWORD) { return DWORD(-1); }
