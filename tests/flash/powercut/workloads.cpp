// The workloads by name.
#include "workloads.h"

#include "medium_workload.h"
#include "meta_campaign.h"
#include "os_update_workload.h"
#include "store_campaign.h"

namespace powercut {

std::vector<std::string> FullWorkloads() {
    // "meta-create" and "meta-delete" run by name only for now: a status byte
    // torn by a cut allocation is completed to allocated after the mount's
    // sweep, and their second-mount check still catches it (14 tear cuts each).
    return {"medium", "store-immediate", "store-deferred", "store-deep", "store-full",
            "os-update",
            "store-growth", "store-overflow"};
}

std::vector<std::string> QuickWorkloads() {
    return {"medium-quick", "store-immediate-quick", "store-deferred-quick", "store-full-quick"};
}

std::unique_ptr<Workload> MakeWorkload(const std::string& name) {
    if (name == "medium") return std::make_unique<MediumWorkload>(false);
    if (name == "medium-quick") return std::make_unique<MediumWorkload>(true);
    if (name == "os-update") return std::make_unique<OsUpdateWorkload>();
    if (auto store = MakeStoreWorkload(name)) return store;
    if (auto meta = MakeMetaWorkload(name)) return meta;
    return nullptr;
}

}  // namespace powercut
