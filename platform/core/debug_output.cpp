// OutputDebugStringW, kept for tests to read.
#include "platform/debug_output.h"

#include <mutex>

#include <windows.h>

namespace platform::debug_output {
namespace {

std::mutex& Lock() {
    static std::mutex* mu = new std::mutex;
    return *mu;
}

std::vector<std::u16string>& Kept() {
    static auto* lines = new std::vector<std::u16string>;
    return *lines;
}

}  // namespace

std::vector<std::u16string> Lines() {
    std::lock_guard<std::mutex> hold(Lock());
    return Kept();
}

void Reset() {
    std::lock_guard<std::mutex> hold(Lock());
    Kept().clear();
}

}  // namespace platform::debug_output

void OutputDebugStringW(LPCWSTR text) {
    std::lock_guard<std::mutex> hold(platform::debug_output::Lock());
    platform::debug_output::Kept().emplace_back(text != nullptr ? text : u"");
}
