// Point-to-point message queues: bounded queues of byte messages between the
// read ends and the write ends opened on one name.
#include <msgqueue.h>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "kobjects_internal.h"
#include "platform/faults.h"

namespace platform::internal {
namespace {

// Messages wait as byte vectors in a deque shared by the ends opened on one queue, and each handle
// is a QueueEnd that either reads or writes. CreateMsgQueue finds or makes the Queue, then
// ReadMsgQueue and WriteMsgQueue wait under the one kernel mutex for a message, for room or for a
// break. Changes to the messages or the end counts are followed by notify_all, so that waiters
// test their condition again. Ends own the queue through shared_ptr and the name table holds only
// weak_ptr, so a queue dies with its last user.
struct Queue {
    std::u16string name;
    DWORD flags = 0;
    // Zero means no limit; see Full.
    DWORD maxMessages = 0;
    DWORD maxBytes = 0;
    std::deque<std::vector<BYTE>> messages;
    int readers = 0, writers = 0;
    // Once set these stay set: they tell "nobody has come yet" from "everybody has left", which a
    // count of zero alone cannot.
    bool readerSeen = false, writerSeen = false;
};

// An expired entry stays until a create on the same name overwrites it.
std::map<std::u16string, std::weak_ptr<Queue>>& QueueNames() {
    static auto* names = new std::map<std::u16string, std::weak_ptr<Queue>>;
    return *names;
}

struct QueueEnd : KObject {
    QueueEnd(std::shared_ptr<Queue> q, bool read) : KObject(Kind::MsgQueue), queue(std::move(q)), reader(read) {}
    // Takes the kernel mutex itself, so it must be called without that mutex held.
    BOOL Closed() override {
        std::lock_guard<std::mutex> lock(KernelMutex());
        (reader ? queue->readers : queue->writers)--;
        // Waiters on the other end see the queue broken.
        KernelCondition().notify_all();
        return TRUE;
    }
    // A write end is never signaled, even when there is room, and a break alone does not signal a
    // read end.
    bool Signaled() const override { return reader && !queue->messages.empty(); }
    std::shared_ptr<Queue> queue;
    const bool reader;
};

// Under the kernel lock.
QueueEnd* EndOf(HANDLE h) {
    auto object = LookupHandle(h);
    if (!object || object->kind != KObject::Kind::MsgQueue) return nullptr;
    return static_cast<QueueEnd*>(object.get());
}

bool Full(const Queue& q) { return q.maxMessages != 0 && q.messages.size() >= q.maxMessages; }

}  // namespace
}  // namespace platform::internal

using namespace platform::internal;

HANDLE CreateMsgQueue(LPCWSTR name, LPMSGQUEUEOPTIONS options) {
    if (options == nullptr || options->dwSize != sizeof(MSGQUEUEOPTIONS) || options->cbMaxMessage == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (platform::faults::ShouldFail(platform::faults::Point::MsgQueueCreate)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(KernelMutex());
    std::shared_ptr<Queue> q;
    bool existed = false;
    if (name != nullptr && name[0] != 0) {
        auto it = QueueNames().find(name);
        // lock() gives null once the last end is gone, so the name then starts a fresh queue.
        if (it != QueueNames().end()) q = it->second.lock();
        existed = q != nullptr;
    }
    if (!q) {
        q = std::make_shared<Queue>();
        // Flags and limits come from whoever creates the queue; later openers' values are ignored.
        q->flags = options->dwFlags;
        q->maxMessages = options->dwMaxMessages;
        q->maxBytes = options->cbMaxMessage;
        if (name != nullptr && name[0] != 0) {
            q->name = name;
            QueueNames()[q->name] = q;
        }
    }
    const bool reader = options->bReadAccess != FALSE;
    if (reader) {
        q->readers++;
        q->readerSeen = true;
    } else {
        q->writers++;
        q->writerSeen = true;
    }
    KernelCondition().notify_all();
    // Joining an existing queue still succeeds; the last error is how the caller learns of it.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return InsertHandle(std::make_shared<QueueEnd>(q, reader));
}

BOOL ReadMsgQueue(HANDLE h, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, DWORD timeoutMs, DWORD* flags) {
    std::unique_lock<std::mutex> lock(KernelMutex());
    QueueEnd* end = EndOf(h);
    if (end == nullptr || !end->reader || buffer == nullptr || bytesRead == nullptr) {
        SetLastError(end == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The wait releases the mutex and the handle may be closed meanwhile, so the queue is held by
    // its own reference and `end` is not used again.
    std::shared_ptr<Queue> q = end->queue;
    // A reader that opens before any writer waits instead of failing.
    auto broken = [&] { return q->writerSeen && q->writers == 0; };
    if (!WaitWithTimeout(lock, timeoutMs, [&] { return !q->messages.empty() || broken(); })) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    // Messages go before the break: what departed writers left is still delivered, and the error
    // comes once the queue is empty.
    if (q->messages.empty()) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return FALSE;
    }
    const std::vector<BYTE>& m = q->messages.front();
    // The message stays at the front, so the caller can retry with a larger buffer.
    if (m.size() > bufferSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (!m.empty()) std::memcpy(buffer, m.data(), m.size());
    *bytesRead = static_cast<DWORD>(m.size());
    if (flags != nullptr) *flags = 0;
    // `m` refers into the deque, so the pop must come after the copy.
    q->messages.pop_front();
    KernelCondition().notify_all();
    return TRUE;
}

BOOL WriteMsgQueue(HANDLE h, LPVOID data, DWORD size, DWORD timeoutMs, DWORD) {
    std::unique_lock<std::mutex> lock(KernelMutex());
    QueueEnd* end = EndOf(h);
    if (end == nullptr || end->reader || (data == nullptr && size != 0)) {
        SetLastError(end == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (platform::faults::ShouldFail(platform::faults::Point::MsgQueueWrite)) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    std::shared_ptr<Queue> q = end->queue;
    if (size > q->maxBytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Without MSGQUEUE_ALLOW_BROKEN a write fails while no reader is open. With it, messages may
    // queue up before the first reader, but once readers have come and all left the queue is
    // broken just the same.
    auto broken = [&] {
        return q->readers == 0 && (q->readerSeen || (q->flags & MSGQUEUE_ALLOW_BROKEN) == 0);
    };
    if (!WaitWithTimeout(lock, timeoutMs, [&] { return !Full(*q) || broken(); })) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    // The wait also ends on a break, and here the break wins even if there is room.
    if (broken()) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return FALSE;
    }
    const BYTE* bytes = static_cast<const BYTE*>(data);
    // Size 0 queues an empty message, which takes a slot like any other.
    q->messages.emplace_back(bytes, bytes + size);
    KernelCondition().notify_all();
    return TRUE;
}

BOOL CloseMsgQueue(HANDLE h) {
    {
        // The lock ends with this block because QueueEnd::Closed locks the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> lock(KernelMutex());
        if (EndOf(h) == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    return CloseHandle(h);
}

LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(const_cast<LONG*>(target), value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    LONG expected = comparand;
    __atomic_compare_exchange_n(const_cast<LONG*>(target), &expected, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    // This is the value found in either case. With comparand 5 and exchange 9, a target of 5
    // becomes 9 and 5 is returned; a target of 7 stays and 7 is returned.
    return expected;
}

LONG InterlockedIncrement(LONG volatile* target) {
    // Returns the new value, unlike the exchanges, which return the old one.
    return __atomic_add_fetch(const_cast<LONG*>(target), 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile* target) {
    return __atomic_sub_fetch(const_cast<LONG*>(target), 1, __ATOMIC_SEQ_CST);
}
