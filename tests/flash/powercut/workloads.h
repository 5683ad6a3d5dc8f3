// The workloads the campaign knows, by name. Each layer adds its own here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "campaign.h"

namespace powercut {

// The full workloads, run by the whole campaign.
std::vector<std::string> FullWorkloads();
// The short ones, run with the tests.
std::vector<std::string> QuickWorkloads();
// Null for an unknown name.
std::unique_ptr<Workload> MakeWorkload(const std::string& name);

}  // namespace powercut
