// The control panel: loads an applet library, calls CPlApplet on the
// panel's window thread (which the applet's modal sheet then occupies), and
// frees the library when done.
#include "platform/control_panel.h"

#include <chrono>

#include <windows.h>

namespace platform::control_panel {

// Runs an applet library's calls on one thread of its own, fed by a job queue. Run waits for its
// job and Post does not; loading, messages and unloading use Run, while opening an applet uses
// Post because its sheet may stay up. The library handle and entry point are touched only inside
// jobs, and the mutex guards the queue and its flags.
Panel::Panel() : thread_([this] { Loop(); }) {}

// Unload comes first because it needs the thread still taking jobs.
Panel::~Panel() {
    Unload();
    {
        std::lock_guard lock(mu_);
        ending_ = true;
        cv_.notify_all();
    }
    thread_.join();
}

void Panel::Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
        // Reached with an empty queue only when ending, so jobs already posted still run.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set before the mutex is released, so WaitDone cannot mistake a job just taken for an
        // idle panel.
        busy_ = true;
        lock.unlock();
        job();
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

void Panel::Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
}

// Must not be called from a job: the panel thread would wait for work only it can do. Waiting here
// keeps the captured locals alive.
void Panel::Run(std::function<void()> job) {
    bool done = false;
    Post([&] {
        job();
        std::lock_guard lock(mu_);
        done = true;
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done; });
}

// The old applet goes first, so a failed load leaves none loaded.
bool Panel::Load(const std::u16string& library, std::string* error) {
    Unload();
    bool ok = false;
    Run([&] {
        HMODULE module = LoadLibraryW(library.c_str());
        if (module == nullptr) {
            *error = "cannot load " + platform::ToUtf8(library);
            return;
        }
        auto entry = reinterpret_cast<APPLET_PROC>(GetProcAddressW(module, u"CPlApplet"));
        if (entry == nullptr) {
            *error = platform::ToUtf8(library) + " has no CPlApplet";
            FreeLibrary(module);
            return;
        }
        if (entry(nullptr, CPL_INIT, 0, 0) == 0) {
            *error = platform::ToUtf8(library) + " refused CPL_INIT";
            FreeLibrary(module);
            return;
        }
        module_ = module;
        entry_ = entry;
        ok = true;
    });
    return ok;
}

// Queues behind an open sheet, and gives 0 when no applet is loaded.
LONG Panel::Send(UINT message, LPARAM lParam1, LPARAM lParam2) {
    LONG result = 0;
    Run([&] {
        if (entry_ != nullptr) result = entry_(nullptr, message, lParam1, lParam2);
    });
    return result;
}

void Panel::Open(int index) {
    Post([this, index] {
        if (entry_ != nullptr) entry_(nullptr, CPL_DBLCLK, index, 0);
    });
}

bool Panel::WaitDone(uint32_t realTimeoutMs) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] { return jobs_.empty() && !busy_; });
}

// Stops the applets one by one, then sends CPL_EXIT, and only then frees the code. A null entry_
// makes a second call harmless.
void Panel::Unload() {
    Run([&] {
        if (entry_ == nullptr) return;
        const LONG count = entry_(nullptr, CPL_GETCOUNT, 0, 0);
        for (LONG i = 0; i < count; ++i) entry_(nullptr, CPL_STOP, i, 0);
        entry_(nullptr, CPL_EXIT, 0, 0);
        FreeLibrary(module_);
        module_ = nullptr;
        entry_ = nullptr;
    });
}

}  // namespace platform::control_panel
