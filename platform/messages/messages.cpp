// Message queues of 32-bit window handles and PostMessageW.
#include "platform/messages.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace platform::messages {
namespace {

struct Queues {
    std::mutex mu;
    std::condition_variable posted;
    std::map<uintptr_t, std::deque<Message>> queues;
    uintptr_t next = 0x00010010;
};

Queues& Q() {
    static Queues* q = new Queues;
    return *q;
}

}  // namespace

HWND CreateQueue() {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    uintptr_t h = q.next;
    q.next += 4;
    q.queues[h];
    return reinterpret_cast<HWND>(h);
}

void DestroyQueue(HWND window) {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    q.queues.erase(reinterpret_cast<uintptr_t>(window));
}

std::vector<Message> Take(HWND window) {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    auto it = q.queues.find(reinterpret_cast<uintptr_t>(window));
    if (it == q.queues.end()) return {};
    std::vector<Message> out(it->second.begin(), it->second.end());
    it->second.clear();
    return out;
}

size_t Pending(HWND window) {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    auto it = q.queues.find(reinterpret_cast<uintptr_t>(window));
    return it == q.queues.end() ? 0 : it->second.size();
}

bool WaitPending(HWND window, size_t count, uint32_t realTimeoutMs) {
    Queues& q = Q();
    std::unique_lock lock(q.mu);
    return q.posted.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
        auto it = q.queues.find(reinterpret_cast<uintptr_t>(window));
        return it != q.queues.end() && it->second.size() >= count;
    });
}

void Reset() {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    q.queues.clear();
}

}  // namespace platform::messages

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto& q = platform::messages::Q();
    std::lock_guard lock(q.mu);
    auto it = q.queues.find(reinterpret_cast<uintptr_t>(window));
    if (it == q.queues.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    it->second.push_back({message, wParam, lParam});
    q.posted.notify_all();
    return TRUE;
}
