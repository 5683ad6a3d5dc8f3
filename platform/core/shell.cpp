// The shell stand-in: the tray, its readiness, the programs' icons.
#include "platform/recorder.h"
#include "platform/shell.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/faults.h"

namespace platform::shell {
namespace {

// Keeps a simulated notification tray behind one mutex: a map from window and id to icon, a vector
// of the same keys in the order they were added, and a record of the calls made. Shell_NotifyIconW
// changes these while the ready flag allows it, and LoadImageW fills a separate table that leads
// from an icon handle back to its resource number. `shown` and `order` must gain and lose keys
// together, because TrayIcons looks up each ordered key with at(), which throws on a missing one.
struct State {
    std::mutex mu;
    bool ready = true;
    int readyQueries = 0;
    RecordWindow<TrayCall, 1024> history;
    std::map<std::pair<HWND, UINT>, HICON> shown;
    std::vector<std::pair<HWND, UINT>> order;  // of `shown`, oldest first
    std::function<void()> listener;
    std::map<HICON, int> icons;  // handle -> resource
    uintptr_t nextIcon = 0x5100;
};

State& S() {
    static State state;
    return state;
}

}  // namespace

void SetReady(bool ready) {
    std::lock_guard<std::mutex> hold(S().mu);
    S().ready = ready;
}

int ReadyQueries() {
    std::lock_guard<std::mutex> hold(S().mu);
    return S().readyQueries;
}

std::vector<TrayCall> History() {
    std::lock_guard<std::mutex> hold(S().mu);
    return S().history;
}

// Null means either that no such entry exists or that it was added without NIF_ICON.
HICON Shown(HWND window, UINT id) {
    std::lock_guard<std::mutex> hold(S().mu);
    auto it = S().shown.find({window, id});
    return it == S().shown.end() ? nullptr : it->second;
}

int ShownCount() {
    std::lock_guard<std::mutex> hold(S().mu);
    return static_cast<int>(S().shown.size());
}

std::vector<HICON> TrayIcons() {
    std::lock_guard<std::mutex> hold(S().mu);
    std::vector<HICON> icons;
    for (const auto& key : S().order) icons.push_back(S().shown.at(key));
    return icons;
}

void SetTrayListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> hold(S().mu);
    S().listener = std::move(listener);
}

// 0 marks an unknown handle; it cannot clash with a real number, since LoadImageW refuses id 0.
int IconResource(HICON icon) {
    std::lock_guard<std::mutex> hold(S().mu);
    auto it = S().icons.find(icon);
    return it == S().icons.end() ? 0 : it->second;
}

// The icon table and the handle counter are kept, so handles loaded before a reset still resolve
// and are not given out again.
void Reset() {
    std::lock_guard<std::mutex> hold(S().mu);
    S().ready = true;
    S().readyQueries = 0;
    S().history.clear();
    S().shown.clear();
    S().order.clear();
    S().listener = nullptr;
}

}  // namespace platform::shell

namespace sh = platform::shell;

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
    if (data == nullptr || data->cbSize != NOTIFYICONDATAW_DEVICE_SIZE) return FALSE;
    // The fault point is asked only for NIM_ADD, even if the add would be refused anyway.
    const bool failAdd = message == NIM_ADD && platform::faults::ShouldFail(platform::faults::Point::TrayAdd);
    std::unique_lock<std::mutex> hold(sh::S().mu);
    const std::pair<HWND, UINT> key{data->hWnd, data->uID};
    const bool present = sh::S().shown.count(key) != 0;
    const HICON icon = (data->uFlags & NIF_ICON) != 0 ? data->hIcon : nullptr;
    BOOL result = FALSE;
    if (!sh::S().ready) {
        result = FALSE;
    } else if (message == NIM_ADD) {
        result = !present && !failAdd;
        if (result) {
            sh::S().shown[key] = icon;
            sh::S().order.push_back(key);
        }
    } else if (message == NIM_MODIFY) {
        result = present;
        // A modify without an icon still succeeds and keeps the icon shown before.
        if (result && icon != nullptr) sh::S().shown[key] = icon;
    } else if (message == NIM_DELETE) {
        result = present;
        sh::S().shown.erase(key);
        std::erase(sh::S().order, key);
    }
    // Refused calls are recorded too, with their FALSE result.
    sh::S().history.push_back({message, data->hWnd, data->uID, icon, result});
    // The listener is copied and called after the unlock, so it may call TrayIcons or the like
    // without locking this non-recursive mutex twice.
    const std::function<void()> listener = result ? sh::S().listener : nullptr;
    hold.unlock();
    if (listener) listener();
    return result;
}

BOOL IsAPIReady(DWORD api) {
    if (api != SH_SHELL) return FALSE;
    std::lock_guard<std::mutex> hold(sh::S().mu);
    ++sh::S().readyQueries;
    return sh::S().ready ? TRUE : FALSE;
}

// Icons by resource number only; each load gives a handle of its own.
HANDLE LoadImageW(HINSTANCE, LPCWSTR name, UINT type, int, int, UINT) {
    const uintptr_t id = reinterpret_cast<uintptr_t>(name);
    // A resource number travels as the pointer's value, so anything above 0xFFFF is a real string
    // and is refused.
    if (type != IMAGE_ICON || id == 0 || id > 0xFFFF) return nullptr;
    std::lock_guard<std::mutex> hold(sh::S().mu);
    HICON icon = reinterpret_cast<HICON>(sh::S().nextIcon++);
    sh::S().icons[icon] = static_cast<int>(id);
    return icon;
}
