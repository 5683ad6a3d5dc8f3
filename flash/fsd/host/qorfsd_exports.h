// The file-system entries in the module table, each as QORFSD_ and qorfsd_.
#pragma once

#include <vector>

#include "platform/modules.h"

void AddQorfsdEntryExports(std::vector<platform::modules::Export>* exports);
