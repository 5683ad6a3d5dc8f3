// A byte ring with its own lock: the receive and transmit queues of a port.
#pragma once

#include <windows.h>

class RingBuffer {
public:
    RingBuffer();
    ~RingBuffer();
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Copies min(length, free space) octets in; -1 without storage.
    int Write(const BYTE* data, DWORD length);
    // Copies all `length` octets in or none: FALSE when they do not fit.
    BOOL WriteWhole(const BYTE* data, DWORD length);
    // Copies min(length, held) octets out; -1 without storage.
    int Read(BYTE* data, DWORD length);
    // New storage of `size` octets (0 frees it), keeping the held octets in
    // order; FALSE when they would not fit or the allocation fails.
    BOOL Resize(DWORD size);
    void Clear();
    DWORD Size();
    DWORD Count();

private:
    CRITICAL_SECTION lock_;
    DWORD size_ = 0;
    DWORD count_ = 0;
    BYTE* storage_ = nullptr;
    DWORD readPos_ = 0;
    DWORD writePos_ = 0;
};
