// The least window manager: windows with message queues behind 32-bit
// handles, classes, message loops, posted and sent messages.
#include "platform/messages.h"

#include "window_table.h"
#include "platform/clock.h"
#include "platform/faults.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace platform::messages {
namespace {

// A message sent from another thread, waiting for the window's thread.
struct Sent {
    // The Sent object lives on the sender's stack inside SendMessageW. The window's thread may
    // touch it only until it has set done and let go of the lock.
    Message message;
    LRESULT result = 0;
    // Written under Queues::mu after result, so a sender that sees it true also sees the finished
    // result.
    bool done = false;
};

// One entry serves real windows and bare queues alike. A null proc marks the bare queue, and the
// window functions treat such a handle as no window.
struct Window {
    std::deque<Message> posted;
    // Borrowed pointers to blocked senders' stack objects; popping or erasing one frees nothing.
    std::deque<Sent*> sent;
    WNDPROC proc = nullptr;  // none for a bare queue
    // Left at the default id for a bare queue. That id matches no running thread, so no message
    // loop drains such a queue.
    std::thread::id owner;
    std::u16string className;
    std::u16string title;
};

// One mutex guards all of it. Window procedures must be called with the mutex free, since they
// call back into functions that lock it.
struct Queues {
    std::mutex mu;
    // Shared by message loops, waiting senders and WaitPending. Wakers therefore use notify_all,
    // and each waiter checks its own condition again.
    std::condition_variable posted;
    // Ordered by handle, so scans meet older windows first.
    std::map<uintptr_t, Window> queues;
    std::map<std::u16string, WNDCLASSW> classes;
    std::map<std::thread::id, int> quits;  // PostQuitMessage's exit codes
    std::map<std::thread::id, int> waiting;  // threads blocked in GetMessageW
    // Handles go up by 4 and are not reused: 0x00010010, then 0x00010014. Reset leaves this alone
    // too, so a stale handle does not come to name a newer window.
    uintptr_t next = 0x00010010;
};

Queues& Q() {
    // Never deleted, so threads still running at exit can go on using it.
    static Queues* q = new Queues;
    return *q;
}

uintptr_t Key(HWND window) { return reinterpret_cast<uintptr_t>(window); }

// The caller must hold q.mu. The new entry starts as a bare queue; callers that want a window fill
// in proc and owner under the same lock.
HWND NewWindow(Queues& q) {
    uintptr_t h = q.next;
    q.next += 4;
    q.queues[h];
    return reinterpret_cast<HWND>(h);
}

// Returns a copy of the pointer so that the caller can run the procedure after the lock is
// released. Null means an unknown handle or a bare queue.
WNDPROC ProcOf(HWND window) {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    auto it = q.queues.find(Key(window));
    return it == q.queues.end() ? nullptr : it->second.proc;
}

}  // namespace

namespace internal {

// Makes a window without a registered class and sends no WM_CREATE. The calling thread becomes the
// owner, so it must be the one that runs the message loop.
HWND NewWindow(WNDPROC proc, const std::u16string& title) {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    HWND handle = messages::NewWindow(q);
    Window& w = q.queues[Key(handle)];
    w.proc = proc;
    w.owner = std::this_thread::get_id();
    w.title = title;
    return handle;
}

bool HasWindow(HWND window) { return ProcOf(window) != nullptr; }

std::optional<std::thread::id> OwnerOf(HWND window) {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    auto it = q.queues.find(Key(window));
    if (it == q.queues.end() || it->second.proc == nullptr) return std::nullopt;
    return it->second.owner;
}

// Taking the lock keeps the wake from falling between a loop's last check and its wait, where it
// would be lost.
void WakeMessageLoops() {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    q.posted.notify_all();
}

}  // namespace internal

HWND CreateQueue() {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    return NewWindow(q);
}

void DestroyQueue(HWND window) {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    q.queues.erase(Key(window));
}

// Empties the queue in posting order. Messages in sent stay, because their senders are still
// waiting for an answer.
std::vector<Message> Take(HWND window) {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    auto it = q.queues.find(Key(window));
    if (it == q.queues.end()) return {};
    std::vector<Message> out(it->second.posted.begin(), it->second.posted.end());
    it->second.posted.clear();
    return out;
}

size_t Pending(HWND window) {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    auto it = q.queues.find(Key(window));
    return it == q.queues.end() ? 0 : it->second.posted.size();
}

bool WaitPending(HWND window, size_t count, uint32_t realTimeoutMs) {
    Queues& q = Q();
    std::unique_lock lock(q.mu);
    // A missing queue counts as not ready rather than as an error, so even a count of 0 waits for
    // the handle to exist. False means the time ran out.
    return q.posted.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
        auto it = q.queues.find(Key(window));
        return it != q.queues.end() && it->second.posted.size() >= count;
    });
}

size_t WindowCount() {
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    size_t count = 0;
    for (const auto& [handle, window] : q.queues) count += window.proc != nullptr;
    return count;
}

void Reset() {
    // These run before mu is taken here. The waiting counts are not cleared below: a thread still
    // blocked in GetMessageW lowers its own count when it wakes.
    internal::ResetDialogs();
    internal::ResetModal();
    internal::ResetSheets();
    internal::ResetFocus();
    internal::ResetTimers();
    Queues& q = Q();
    std::lock_guard lock(q.mu);
    q.queues.clear();
    q.classes.clear();
    q.quits.clear();
}

}  // namespace platform::messages

namespace pm = platform::messages;

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto& q = pm::Q();
    std::lock_guard lock(q.mu);
    auto it = q.queues.find(pm::Key(window));
    if (it == q.queues.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    it->second.posted.push_back({message, wParam, lParam});
    q.posted.notify_all();
    return TRUE;
}

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
    // A class without a procedure is refused, as its windows would pass for bare queues.
    if (windowClass == nullptr || windowClass->lpszClassName == nullptr || windowClass->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& q = pm::Q();
    std::lock_guard lock(q.mu);
    std::u16string name(windowClass->lpszClassName);
    if (q.classes.count(name) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Only the key is a copy of the name; pointers inside the stored structure are still the
    // caller's.
    q.classes[name] = *windowClass;
    return static_cast<ATOM>(0xC000 + q.classes.size());
}

// Existing windows hold their own copy of the procedure and go on working without the class.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    auto& q = pm::Q();
    std::lock_guard lock(q.mu);
    return className != nullptr && q.classes.erase(className) != 0;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR title) {
    auto& q = pm::Q();
    std::lock_guard lock(q.mu);
    // A null class name or title matches anything. When several windows fit, the one with the
    // lowest handle wins.
    for (const auto& [handle, window] : q.queues) {
        if (window.proc == nullptr) continue;
        if (className != nullptr && window.className != className) continue;
        if (title != nullptr && window.title != title) continue;
        return reinterpret_cast<HWND>(handle);
    }
    return nullptr;
}

HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR title, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                     LPVOID) {
    // Asked before anything is made, so an injected failure leaves no window behind.
    if (platform::faults::ShouldFail(platform::faults::Point::WindowCreate)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto& q = pm::Q();
    HWND handle;
    WNDPROC proc;
    {
        std::lock_guard lock(q.mu);
        auto it = className == nullptr ? q.classes.end() : q.classes.find(className);
        if (it == q.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        proc = it->second.lpfnWndProc;
        handle = pm::NewWindow(q);
        pm::Window& w = q.queues[pm::Key(handle)];
        w.proc = proc;
        w.owner = std::this_thread::get_id();
        w.className = className;
        w.title = title == nullptr ? u"" : title;
    }
    // The window is already in the table and mu is free, so the procedure can post to or look up
    // its own handle. An answer of -1 removes the entry without a WM_DESTROY.
    if (proc(handle, WM_CREATE, 0, 0) == -1) {
        std::lock_guard lock(q.mu);
        q.queues.erase(pm::Key(handle));
        return nullptr;
    }
    return handle;
}

BOOL ShowWindow(HWND window, int) { return pm::ProcOf(window) != nullptr; }

BOOL DestroyWindow(HWND window) {
    WNDPROC proc = pm::ProcOf(window);
    if (proc == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Sent while the handle is still valid, so the procedure can use it during cleanup.
    proc(window, WM_DESTROY, 0, 0);
    pm::internal::WindowDestroyed(window);
    pm::internal::DropTimers(window);
    auto& q = pm::Q();
    std::lock_guard lock(q.mu);
    // Looked up afresh, since the procedure may itself have destroyed the window.
    auto it = q.queues.find(pm::Key(window));
    if (it != q.queues.end()) {
        // Senders still waiting get 0.
        for (pm::Sent* s : it->second.sent) s->done = true;
        q.queues.erase(it);
        q.posted.notify_all();
    }
    return TRUE;
}

// WM_CLOSE destroys the window; the rest is taken as handled.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
    if (message == WM_CLOSE) DestroyWindow(window);
    return 0;
}

// Serves only windows of the calling thread and ignores the filter arguments. The order is sent
// messages, posted messages, quit, then timers, and it blocks when there are none.
BOOL GetMessageW(LPMSG message, HWND, UINT, UINT) {
    auto& q = pm::Q();
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(q.mu);
    for (;;) {
        bool ran = false;
        for (auto& [handle, window] : q.queues) {
            if (window.owner != self || window.sent.empty()) continue;
            pm::Sent* s = window.sent.front();
            // Taken off before the unlock, so a nested message loop cannot run it twice and
            // DestroyWindow cannot release the sender while its message is being handled.
            window.sent.pop_front();
            WNDPROC proc = window.proc;
            HWND h = reinterpret_cast<HWND>(handle);
            lock.unlock();
            LRESULT result = proc(h, s->message.message, s->message.wParam, s->message.lParam);
            lock.lock();
            s->result = result;
            s->done = true;
            q.posted.notify_all();
            ran = true;
            break;  // the map may have changed meanwhile
        }
        // Starts over, so that further sent messages go ahead of posted ones.
        if (ran) continue;
        for (auto& [handle, window] : q.queues) {
            if (window.owner != self || window.proc == nullptr || window.posted.empty()) continue;
            const pm::Message m = window.posted.front();
            window.posted.pop_front();
            *message = MSG{reinterpret_cast<HWND>(handle), m.message, m.wParam, m.lParam, 0, {0, 0}};
            return TRUE;
        }
        // Reached only when no posted message is left, so work queued before PostQuitMessage is
        // still delivered. The code is erased on delivery; a nested loop must post it again for
        // the loop outside.
        auto quit = q.quits.find(self);
        if (quit != q.quits.end()) {
            *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quit->second), 0, 0, {0, 0}};
            q.quits.erase(quit);
            return FALSE;
        }
        if (pm::internal::TakeDueTimer(self, message)) return TRUE;
        // Counted under the same lock that the wait releases, so ProgramWaits cannot see a thread
        // as waiting before it has checked its queues.
        ++q.waiting[self];
        // A timer's tick wakes the loop: by the host's clock when real, by
        // Advance (which wakes every loop) when virtual.
        const uint64_t due = pm::internal::NextTimerDue(self);
        // UINT64_MAX means no timer, so only a notification ends the wait.
        if (due == UINT64_MAX || platform::clock::IsVirtual()) {
            q.posted.wait(lock);
        } else {
            const uint64_t now = platform::clock::NowMicroseconds();
            // A due time already past gives a zero wait. With due 5000 and now 7000, the unsigned
            // difference would otherwise be enormous.
            q.posted.wait_for(lock, std::chrono::microseconds(due > now ? due - now : 0));
        }
        // Erased at zero because ProgramWaits tests for the key and not for its value.
        if (--q.waiting[self] == 0) q.waiting.erase(self);
    }
}

namespace platform::messages::internal {

bool ProgramWaits(HWND window) {
    auto& q = Q();
    std::lock_guard lock(q.mu);
    auto it = q.queues.find(Key(window));
    if (it == q.queues.end()) return true;  // gone: nothing more comes of it
    const auto owner = it->second.owner;
    // Looks at all the owner's windows, since one loop serves them all.
    for (const auto& [handle, w] : q.queues)
        if (w.owner == owner && (!w.posted.empty() || !w.sent.empty())) return false;
    // A thread that was notified but has not run yet still counts as waiting, which is why queues
    // and timers are checked as well.
    return q.waiting.count(owner) != 0 && !TimerDue(owner);
}

}  // namespace platform::messages::internal

// Makes no characters: DeliverKey already posts WM_CHAR right after WM_KEYDOWN.
BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* message) {
    if (message == nullptr) return 0;
    // A timer with a callback carries it in lParam. It is called directly, without looking up a
    // window.
    if (message->message == WM_TIMER && message->lParam != 0) {
        reinterpret_cast<TIMERPROC>(message->lParam)(message->hwnd, WM_TIMER, message->wParam, message->time);
        return 0;
    }
    WNDPROC proc = pm::ProcOf(message->hwnd);
    // A window destroyed after its message was fetched gives 0.
    return proc == nullptr ? 0 : proc(message->hwnd, message->message, message->wParam, message->lParam);
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT controlResult = 0;
    // Controls get the first chance, before mu is taken.
    if (pm::internal::ControlMessage(window, message, wParam, lParam, &controlResult)) return controlResult;
    auto& q = pm::Q();
    std::unique_lock lock(q.mu);
    auto it = q.queues.find(pm::Key(window));
    if (it == q.queues.end() || it->second.proc == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A window of the same thread is called directly; queuing the message would leave the thread
    // waiting for itself.
    if (it->second.owner == std::this_thread::get_id()) {
        WNDPROC proc = it->second.proc;
        lock.unlock();
        return proc(window, message, wParam, lParam);
    }
    pm::Sent sent;
    sent.message = {message, wParam, lParam};
    it->second.sent.push_back(&sent);
    q.posted.notify_all();
    // There is no timeout. The wait ends when the owner handles the message in GetMessageW or the
    // window is destroyed.
    q.posted.wait(lock, [&] { return sent.done; });
    return sent.result;
}

void PostQuitMessage(int exitCode) {
    auto& q = pm::Q();
    std::lock_guard lock(q.mu);
    // Kept for each thread; a second call before delivery replaces the exit code.
    q.quits[std::this_thread::get_id()] = exitCode;
    q.posted.notify_all();
}

HBRUSH GetSysColorBrush(int index) {
    // The handle is only a number made from the index, such as 0xB5 for index 5.
    return index >= 0 && index < 31 ? reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(0x00B0 + index)) : nullptr;
}
