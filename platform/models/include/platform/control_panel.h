// The control panel stand-in: one applet library loaded on the panel's own
// window thread, its CPlApplet called there as the control panel calls it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <cpl.h>

namespace platform::control_panel {

class Panel {
public:
    Panel();
    ~Panel();  // Unload
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Loads `library` (the module table), binds "CPlApplet" and sends
    // CPL_INIT; false with the reason when any of it fails (nothing stays loaded).
    bool Load(const std::u16string& library, std::string* error);
    // CPlApplet's result for `message`, called on the panel's thread.
    LONG Send(UINT message, LPARAM lParam1, LPARAM lParam2);
    LONG Count() { return Send(CPL_GETCOUNT, 0, 0); }
    LONG Inquire(int index, NEWCPLINFOW* info) {
        return Send(CPL_NEWINQUIRE, index, reinterpret_cast<LPARAM>(info));
    }
    // CPL_DBLCLK for applet `index`; returns at once, as the applet's sheet
    // stays open modally on the panel's thread.
    void Open(int index);
    // Blocks (real time) until the panel's thread has nothing in hand (an
    // opened applet has closed).
    bool WaitDone(uint32_t realTimeoutMs = 60000);
    // CPL_STOP for each applet, CPL_EXIT, then the library is freed (after
    // an open applet has closed).
    void Unload();

private:
    void Run(std::function<void()> job);  // on the panel's thread, waiting
    void Post(std::function<void()> job);
    void Loop();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool ending_ = false;
    std::thread thread_;
    HMODULE module_ = nullptr;
    APPLET_PROC entry_ = nullptr;
};

}  // namespace platform::control_panel
