// The stand-in keyboard driver's thread: woken by "OemKeyEvent", it takes a
// pending key word from the driver-globals page.
#include "platform/keyboard.h"

#include <chrono>

#include "platform/board_models.h"

namespace platform::keyboard {

TestKeyboard::TestKeyboard(bool takesKeys)
    : takes_(takesKeys), event_(CreateEventW(nullptr, FALSE, FALSE, u"OemKeyEvent")) {
    // Started in the body, after the event exists, because Run waits on it at once.
    thread_ = std::thread([this] { Run(); });
}

TestKeyboard::~TestKeyboard() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    // Set after stop_, so the woken thread sees the flag; the handle is closed only after the join
    // because Run waits on it.
    SetEvent(event_);
    thread_.join();
    CloseHandle(event_);
}

void TestKeyboard::Run() {
    hw::MemoryPageModel& page = hw::DriverGlobals();
    for (;;) {
        WaitForSingleObject(event_, INFINITE);
        std::lock_guard lock(mu_);
        // Checked before the page is read, so a key still pending at shutdown stays there.
        if (stop_) return;
        uint32_t word = page.Word(kKeyWordOffset);
        if (!takes_ || (word & kKeyPending) == 0) continue;
        // The key is recorded, without its pending bit, only if the exchange succeeds.
        if (page.ExchangeWord(kKeyWordOffset, word, word & ~kKeyPending)) keys_.push_back(word & ~kKeyPending);
    }
}

std::vector<uint32_t> TestKeyboard::Keys() {
    std::lock_guard lock(mu_);
    return keys_;
}

// Polls for a total since construction, not for new keys; a zero timeout returns false without
// looking.
bool TestKeyboard::WaitForKeys(size_t count, uint32_t realTimeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mu_);
            if (keys_.size() >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

}  // namespace platform::keyboard
