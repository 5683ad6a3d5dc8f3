// Inside the PC-card area: the socket's state, shared by the socket's
// models and the card services.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/pccard.h"

namespace platform::pccard {

struct SocketState {
    std::mutex mu;
    bool present = false;
    Card card;
    uint8_t config[16] = {};   // configuration registers from the base: option register first
    uint8_t latches[32] = {};  // I/O of a card without a chip
    uint32_t ioBase = 0;
    HANDLE device = nullptr;
    int chipCalls = 0;  // calls into the card's chip under way, without mu
    std::condition_variable chipIdle;
    // Holds mu.
    bool Answers(uint32_t port, int width) const;
};

SocketState& Socket();
// The I/O base of the table entry with this option byte.
void SelectConfiguration(uint8_t index);
// Runs the detection entries; the driver key name one of them gave, or "".
std::u16string RunDetection();
// Forgets the card without deactivating (the device manager resets apart).
// Like RemoveCard, it returns once no call into the card's chip is under way.
void ForgetCard();
void ResetCardServices();

}  // namespace platform::pccard
