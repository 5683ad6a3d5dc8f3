// OutputDebugStringW, kept for tests to read.
#include "platform/debug_output.h"

#include <mutex>

#include "platform/recorder.h"

#include <windows.h>

namespace platform::debug_output {
namespace {

std::mutex& Lock() {
    static std::mutex* mu = new std::mutex;
    return *mu;
}

using Window = RecordWindow<std::u16string, kLineWindow>;

Window& Kept() {
    static auto* lines = new Window;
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
    std::u16string line(text != nullptr ? text : u"");
    if (line.size() > platform::debug_output::kLineLength) line.resize(platform::debug_output::kLineLength);
    platform::debug_output::Kept().push_back(std::move(line));
}
