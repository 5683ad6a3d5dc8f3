// The workloads by name.
#include "workloads.h"

#include "files_workload.h"
#include "medium_workload.h"
#include "meta_campaign.h"
#include "os_update_workload.h"
#include "store_campaign.h"

namespace powercut {

// Lists the workload names of the full and the quick runs and builds a workload from such a name.
// A listed name is only a string here, so a new one works once MakeWorkload, or the store or meta
// factory it asks, accepts it too. No quick form is listed for store-deep, store-growth,
// store-overflow or os-update.
std::vector<std::string> FullWorkloads() {
    return {"medium",         "store-immediate",      "store-deferred",      "store-deep",
            "store-full",     "store-growth",         "store-overflow",      "meta-create",
            "meta-delete",    "meta-write-immediate", "meta-write-deferred", "meta-move",
            "meta-compact",   "files",                "files-small",         "files-full",
            "os-update"};
}

std::vector<std::string> QuickWorkloads() {
    return {"medium-quick",
            "store-immediate-quick",
            "store-deferred-quick",
            "store-full-quick",
            "meta-create-quick",
            "meta-delete-quick",
            "meta-write-immediate-quick",
            "meta-write-deferred-quick",
            "meta-move-quick",
            "meta-compact-quick",
            "files-quick",
            "files-small-quick",
            "files-full-quick"};
}

std::unique_ptr<Workload> MakeWorkload(const std::string& name) {
    if (name == "medium") return std::make_unique<MediumWorkload>(false);
    if (name == "medium-quick") return std::make_unique<MediumWorkload>(true);
    if (name == "files" || name == "files-quick") return std::make_unique<FilesWorkload>(name == "files-quick");
    // The comparison becomes the first argument: files-small gives (false, true) and
    // files-small-quick gives (true, true).
    if (name == "files-small" || name == "files-small-quick")
        return std::make_unique<FilesWorkload>(name == "files-small-quick", true);
    if (name == "files-full" || name == "files-full-quick")
        return std::make_unique<FilesWorkload>(name == "files-full-quick", true, true);
    if (name == "os-update") return std::make_unique<OsUpdateWorkload>();
    // A non-null result ends the search here, so the store factory has to return null for a meta
    // name to reach the second factory.
    if (auto store = MakeStoreWorkload(name)) return store;
    if (auto meta = MakeMetaWorkload(name)) return meta;
    return nullptr;
}

}  // namespace powercut
