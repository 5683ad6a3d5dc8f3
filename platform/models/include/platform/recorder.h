// What the platform records of outside input (injected events, debug lines,
// message boxes, tray and power calls, FTP commands) is kept as a bounded
// window: the newest entries, oldest first, so that a flood of input leaves
// the process's memory flat. Tests read what they need of the window and
// how many entries were ever added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace platform {

template <typename T, size_t Capacity>
class RecordWindow {
public:
    static_assert(Capacity > 0);
    void push_back(T item) {
        if (items_.size() == Capacity) items_.pop_front();
        items_.push_back(std::move(item));
        ++added_;
    }
    template <typename... A>
    void emplace_back(A&&... args) {
        push_back(T(std::forward<A>(args)...));
    }
    void clear() {
        items_.clear();
        items_.shrink_to_fit();
        added_ = 0;
    }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const T& back() const { return items_.back(); }
    // Entries ever added since the last clear (the window may hold fewer).
    uint64_t added() const { return added_; }
    operator std::vector<T>() const { return std::vector<T>(items_.begin(), items_.end()); }
    static constexpr size_t capacity() { return Capacity; }

private:
    std::deque<T> items_;
    uint64_t added_ = 0;
};

}  // namespace platform
