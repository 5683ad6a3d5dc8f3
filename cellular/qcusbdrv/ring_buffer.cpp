// The byte ring of a port.
#include "ring_buffer.h"

#include <cstring>

// A new ring has a lock but no storage; Resize must give it some before octets can go in.
RingBuffer::RingBuffer() { InitializeCriticalSection(&lock_); }

RingBuffer::~RingBuffer() {
    if (storage_ != nullptr) LocalFree(storage_);
    DeleteCriticalSection(&lock_);
}

int RingBuffer::Write(const BYTE* data, DWORD length) {
    EnterCriticalSection(&lock_);
    // Leaving here also keeps the modulo below from dividing by a size of 0.
    if (storage_ == nullptr) {
        LeaveCriticalSection(&lock_);
        return -1;
    }
    DWORD n = size_ - count_;
    if (length < n) n = length;
    // The copy splits at the end of storage: with size 8, position 6 and 5 octets, 2 go to the
    // end, 3 to the start, and the position becomes 3.
    const DWORD first = n < size_ - writePos_ ? n : size_ - writePos_;
    memcpy(storage_ + writePos_, data, first);
    memcpy(storage_, data + first, n - first);
    writePos_ = (writePos_ + n) % size_;
    count_ += n;
    LeaveCriticalSection(&lock_);
    return static_cast<int>(n);
}

// The lock is held over both test and copy, so no other writer can take the room in between.
BOOL RingBuffer::WriteWhole(const BYTE* data, DWORD length) {
    EnterCriticalSection(&lock_);
    const bool fits = storage_ != nullptr && size_ - count_ >= length;
    if (fits) Write(data, length);  // the lock is recursive
    LeaveCriticalSection(&lock_);
    return fits ? TRUE : FALSE;
}

int RingBuffer::Read(BYTE* data, DWORD length) {
    EnterCriticalSection(&lock_);
    if (storage_ == nullptr) {
        LeaveCriticalSection(&lock_);
        return -1;
    }
    DWORD n = count_ < length ? count_ : length;
    // The same split as in Write, on the reading side; either part may be 0 octets long.
    const DWORD first = n < size_ - readPos_ ? n : size_ - readPos_;
    memcpy(data, storage_ + readPos_, first);
    memcpy(data + first, storage_, n - first);
    readPos_ = (readPos_ + n) % size_;
    count_ -= n;
    LeaveCriticalSection(&lock_);
    return static_cast<int>(n);
}

BOOL RingBuffer::Resize(DWORD size) {
    EnterCriticalSection(&lock_);
    // Shrinking below the held octets is refused, so nothing is dropped.
    if (size < count_) {
        LeaveCriticalSection(&lock_);
        return FALSE;
    }
    BYTE* storage = nullptr;
    if (size > 0) {
        storage = static_cast<BYTE*>(LocalAlloc(LPTR, size));
        if (storage == nullptr) {
            LeaveCriticalSection(&lock_);
            return FALSE;
        }
        // Lays the octets out from index 0: with size 8, position 6 and 4 held, indices 6, 7, 0
        // and 1 become 0 to 3.
        for (DWORD i = 0; i < count_; ++i) storage[i] = storage_[(readPos_ + i) % size_];
    }
    // The old storage goes only now, so a failed allocation leaves the ring as it was.
    if (storage_ != nullptr) LocalFree(storage_);
    storage_ = storage;
    size_ = size;
    readPos_ = 0;
    // A ring filled exactly wraps to 0, equal to readPos_; count_ is what tells full from empty.
    writePos_ = size == 0 ? 0 : count_ % size;
    LeaveCriticalSection(&lock_);
    return TRUE;
}

void RingBuffer::Clear() {
    EnterCriticalSection(&lock_);
    // Only the bookkeeping is reset; storage and size stay.
    count_ = 0;
    readPos_ = writePos_ = 0;
    LeaveCriticalSection(&lock_);
}

DWORD RingBuffer::Size() {
    EnterCriticalSection(&lock_);
    const DWORD s = size_;
    LeaveCriticalSection(&lock_);
    return s;
}

DWORD RingBuffer::Count() {
    EnterCriticalSection(&lock_);
    const DWORD c = count_;
    LeaveCriticalSection(&lock_);
    return c;
}
