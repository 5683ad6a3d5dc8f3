// The workloads by name.
#include "workloads.h"

#include "medium_workload.h"

namespace powercut {

std::vector<std::string> FullWorkloads() {
    return {"medium"};
}

std::vector<std::string> QuickWorkloads() {
    return {"medium-quick"};
}

std::unique_ptr<Workload> MakeWorkload(const std::string& name) {
    if (name == "medium") return std::make_unique<MediumWorkload>(false);
    if (name == "medium-quick") return std::make_unique<MediumWorkload>(true);
    return nullptr;
}

}  // namespace powercut
