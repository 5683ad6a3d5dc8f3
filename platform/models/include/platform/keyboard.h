// A stand-in for the board's keyboard driver, which lives outside the
// package: on "OemKeyEvent" it takes the key word at offset 0x364 of the
// driver-globals page and clears its bit 31 (or, told so, never takes it).
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>

namespace platform::keyboard {

constexpr uint32_t kKeyWordOffset = 0x364;
constexpr uint32_t kKeyPending = 0x80000000u;

class TestKeyboard {
public:
    explicit TestKeyboard(bool takesKeys = true);
    ~TestKeyboard();
    TestKeyboard(const TestKeyboard&) = delete;
    TestKeyboard& operator=(const TestKeyboard&) = delete;

    // The key words taken (bit 31 cleared), oldest first.
    std::vector<uint32_t> Keys();
    // Blocks (real time) until `count` keys were taken.
    bool WaitForKeys(size_t count, uint32_t realTimeoutMs = 5000);

private:
    void Run();

    bool takes_;
    HANDLE event_;
    std::mutex mu_;
    std::vector<uint32_t> keys_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace platform::keyboard
