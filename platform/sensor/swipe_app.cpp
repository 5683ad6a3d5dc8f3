// The application on the sensor board: its store, its events, its swipes.
#include "platform/swipe_app.h"

#include <algorithm>
#include <cstring>

namespace platform::sensor {

// A null buffer only asks for the stored size; a short one gets the leading bytes that fit.
uint32_t SwipeApp::ReadStore(void* buffer, uint32_t size) {
    std::lock_guard lock(mu);
    if (buffer == nullptr) return static_cast<uint32_t>(store.size());
    const uint32_t copied = static_cast<uint32_t>(std::min<size_t>(size, store.size()));
    std::memcpy(buffer, store.data(), copied);
    return copied;
}

// Each attempt is logged in written, but a zero writeResult leaves the store's old contents in
// place.
uint32_t SwipeApp::WriteStore(const void* bytes, uint32_t size) {
    std::lock_guard lock(mu);
    const auto* b = static_cast<const uint8_t*>(bytes);
    written.emplace_back(b, b + size);
    if (writeResult != 0) store.assign(b, b + size);
    return writeResult;
}

void SwipeApp::OnStatus(uint32_t code) {
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard lock(mu);
        events.push_back(code);
        if (code == kCaptureStartEvent || code == kSwipeAgainEvent) {
            if (swipes.empty()) {
                unserved++;
            } else {
                // SetScenario restarts the model's image count, so contactAt counts from this
                // event.
                if (model != nullptr) model->SetScenario(swipes.front());
                swipes.pop_front();
            }
        }
        hook = onEvent;
    }
    // Runs after mu is released, so the hook can call ReadStore or WriteStore without deadlocking.
    if (hook) hook(code);
}

}  // namespace platform::sensor
