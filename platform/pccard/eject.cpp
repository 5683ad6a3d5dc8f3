// The socket driver's eject event.
#include "platform/pccard.h"

#include <mutex>
#include <thread>

#include "socket_state.h"
#include "windows.h"

namespace platform::pccard {
namespace {

// Creates the named eject event of socket 0 and runs a thread that logs the data of its signals
// and, if a delay was given, acknowledges them by setting a flag in that data. InstallEjectEvent
// begins with Reset, which ends the earlier thread and also empties the socket and the card
// services. One mutex guards the shared state.
struct State {
    std::mutex mu;
    HANDLE event = nullptr;
    HANDLE stopEvent = nullptr;
    std::thread listener;
    bool stop = false;
    std::vector<uint32_t> requests;
    uint32_t acks = 0;
};

State& S() {
    static State* s = new State;
    return *s;
}

void Listen(HANDLE event, HANDLE stop, std::optional<uint32_t> delayMs) {
    const HANDLE both[2] = {event, stop};
    for (;;) {
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        const DWORD data = GetEventData(event);
        {
            std::lock_guard lock(S().mu);
            // With both events signalled the wait reports the first, so the flag is needed to
            // notice a stop.
            if (S().stop) return;
            S().requests.push_back(data);
        }
        if (!delayMs) continue;
        // Waiting on stop instead of sleeping lets Reset cut the delay short; that request then
        // stays unacknowledged.
        if (WaitForSingleObject(stop, *delayMs) != WAIT_TIMEOUT) return;
        SetEventData(event, data | kEjectAcknowledged);
        std::lock_guard lock(S().mu);
        ++S().acks;
    }
}

}  // namespace

void InstallEjectEvent(std::optional<uint32_t> ackDelayMs) {
    Reset();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"FORCE_EJECT_SOCK_0");
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::lock_guard lock(S().mu);
    S().event = event;
    S().stopEvent = stop;
    S().stop = false;
    if (event != nullptr && stop != nullptr) S().listener = std::thread(Listen, event, stop, ackDelayMs);
}

std::vector<uint32_t> EjectRequests() {
    std::lock_guard lock(S().mu);
    return S().requests;
}

uint32_t EjectAcknowledgements() {
    std::lock_guard lock(S().mu);
    return S().acks;
}

void Reset() {
    std::thread listener;
    HANDLE event, stop;
    {
        std::lock_guard lock(S().mu);
        S().stop = true;
        // Moved out so the join runs without mu, which Listen may need before it can finish.
        listener = std::move(S().listener);
        event = S().event;
        stop = S().stopEvent;
        S().event = S().stopEvent = nullptr;
        S().requests.clear();
        S().acks = 0;
    }
    if (stop != nullptr) SetEvent(stop);
    // Joined before the handles are closed, because the thread waits on them.
    if (listener.joinable()) listener.join();
    if (event != nullptr) CloseHandle(event);
    if (stop != nullptr) CloseHandle(stop);
    ForgetCard();
    ResetCardServices();
    DetachSpaces();
}

}  // namespace platform::pccard
