// What the system wrote with OutputDebugStringW, oldest first.
#pragma once

#include <string>
#include <vector>

namespace platform::debug_output {

std::vector<std::u16string> Lines();
void Reset();

}  // namespace platform::debug_output
