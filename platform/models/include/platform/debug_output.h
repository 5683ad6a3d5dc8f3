// What the system wrote with OutputDebugStringW, oldest first: the newest
// kLineWindow lines, each cut to kLineLength characters.
#pragma once

#include <string>
#include <vector>

namespace platform::debug_output {

constexpr size_t kLineWindow = 4096;
constexpr size_t kLineLength = 1024;
std::vector<std::u16string> Lines();
void Reset();

}  // namespace platform::debug_output
