// A callback that one thread sets and others call: a model's hook into a
// test or a scene. Replacing it waits until no call of the old one is under
// way, so whatever the old one captured may go as soon as Set returns (never
// Set from inside a call).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform {

template <typename... Args>
class CallbackSlot {
public:
    using Function = std::function<void(Args...)>;

    void Set(Function f) {
        std::unique_lock lock(mu_);
        f_ = std::move(f);
        idle_.wait(lock, [&] { return calls_ == 0; });
    }

    // Calls it without the slot's lock held; false when none is set.
    bool Call(Args... args) {
        Function f;
        {
            std::lock_guard lock(mu_);
            if (!f_) return false;
            f = f_;
            calls_++;
        }
        f(args...);
        std::lock_guard lock(mu_);
        if (--calls_ == 0) idle_.notify_all();
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable idle_;
    Function f_;
    int calls_ = 0;
};

}  // namespace platform
