// Each resource the platform can refuse, refused at its first use in a
// scenario over the store (format with the watchdog kicker, writes and
// overwrites in both modes, a close and a mount, a reclaim of every unit, a
// delete, the close), then at its second use, and so on until the scenario
// runs through without meeting the refusal. At each use: the call that met
// it fails with an error status; once closed, no handle, thread or
// allocation is left over; and a later mount and the walk over the records
// find every file as before the failed call or after it, every fragment
// accounted for, the unit table as the status bytes count it and the trees
// sound, after which the files go on being used.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver_state.h"
#include "medium_audit.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "store_campaign.h"
#include "support/leftovers.h"
#include "watchdog_kicker.h"

namespace {

namespace flash = platform::flash;
namespace faults = platform::faults;
using Point = faults::Point;

struct FaultKind {
    const char* name;
    Point point;
};

void PrintTo(const FaultKind& kind, std::ostream* out) { *out << kind.name; }

const FaultKind kKinds[] = {
    {"Allocation", Point::Alloc},
    {"MutexCreation", Point::MutexCreate},
    {"EventCreation", Point::EventCreate},
    {"SemaphoreCreation", Point::SemaphoreCreate},
    {"Wait", Point::Wait},
    {"MutexRelease", Point::ReleaseMutex},
    {"ThreadCreation", Point::ThreadCreate},
    {"RegistryOpen", Point::RegOpen},
    {"RegistryRead", Point::RegQuery},
    {"KernelFlashCall", Point::KernelIoControl},
};

// The steps that may carry on over a refusal and succeed, and then must
// leave everything as without it: the format's watchdog kicker is optional
// (its settings, its event and its thread); a reclaim finishes a transfer
// that failed part-way in place when the failure was passing; a join
// whose wait fails watches the thread's exit code instead; and a refused
// flash call may be the read-back of a program that reached the flash,
// which proves nothing against it (the checks after the step still hold).
bool MayCarryOn(const std::string& step, Point point) {
    return step == "format" || step == "reclaim of every unit" ||
           (step == "close" && point == Point::Wait) || point == Point::KernelIoControl;
}

using support::Leftovers;

class StoreFaultLoop : public ::testing::TestWithParam<FaultKind> {
protected:
    void SetUp() override {
        platform::Reset();
        DriverStateReset();
        platform::clock::UseVirtualTime();
    }
    void TearDown() override {
        faults::DisarmAll();
        platform::registry::Clear();
        DriverStateReset();
    }

    uint32_t MakeRegion(const StoreCampaign& workload) {
        powercut::Geometry g = workload.FlashGeometry();
        flash::RegionConfig config;
        config.name = g.regionName;
        config.unitSize = g.unitSize;
        config.unitCount = g.unitCount;
        config.splitStride = g.splitStride;
        return flash::CreateRegion(config);
    }

    // The kicker's settings, and one kicker run: the board library keeps the
    // handle it makes at its first use for good.
    void ConfigureKicker() {
        std::string error;
        ASSERT_TRUE(platform::registry::LoadText("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol]\n"
                                                 "\"WatchdogGPIO\"=dword:11\n"
                                                 "\"WatchdogInterval\"=dword:c8\n"
                                                 "\"WatchdogTimeout\"=dword:3e8\n",
                                                 &error))
            << error;
        WatchdogKicker k;
        StartWatchdogKicker(&k);
        StopWatchdogKicker(&k);
    }
};

TEST_P(StoreFaultLoop, EachUseRefusedInTurn) {
    const FaultKind& kind = GetParam();
    StoreCampaign workload(StoreCampaign::Script::Faults);
    const uint32_t region = MakeRegion(workload);
    ASSERT_NE(region, KFLASH_NO_REGION);
    ConfigureKicker();
    flash::Snapshot start;
    flash::TakeSnapshot(&start);
    const size_t steps = workload.StepCount();
    uint32_t met = 0;
    for (uint32_t n = 1;; n++) {
        SCOPED_TRACE(std::string(kind.name) + " refused at use " + std::to_string(n));
        ASSERT_LT(n, 100000u) << "the scenario never ran through";
        ASSERT_TRUE(flash::RestoreSnapshot(start));
        const Leftovers before = Leftovers::Now();
        workload.Begin();
        faults::Arm(kind.point, n - 1, 1);
        size_t failed = steps, metIn = steps;
        uint32_t status = 0;
        for (size_t s = 0; s < steps; s++) {
            status = workload.RunStep(s);
            if (metIn == steps && faults::Hits(kind.point) > faults::HitsOnOtherThreads(kind.point))
                metIn = s;
            if (status != 0) {
                failed = s;
                break;
            }
        }
        const uint32_t hits = faults::Hits(kind.point);
        const bool refused = hits != 0;
        faults::Disarm(kind.point);
        if (!refused) {
            ASSERT_EQ(failed, steps) << workload.DescribeStep(failed) << " fails with 0x" << std::hex
                                     << status << " without a refusal";
        } else if (metIn == steps) {
            // Met by a background thread only: the reclaim thread ends on a
            // failed wait for its release and the next kick starts it again,
            // the kicker stops kicking. No call has to fail; all below holds.
        } else if (failed == steps) {
            EXPECT_TRUE(MayCarryOn(workload.DescribeStep(metIn), kind.point))
                << "refused in " << workload.DescribeStep(metIn) << ", yet every call succeeded";
        } else {
            EXPECT_EQ(metIn, failed) << "refused in " << workload.DescribeStep(metIn)
                                     << ", reported by " << workload.DescribeStep(failed);
        }
        if (refused) met++;
        // What the failed call took from the unit table it gave back, or
        // the status bytes show it taken.
        if (workload.IsOpen()) {
            std::vector<std::string> problems;
            powercut::AuditUnitTable(workload.Context(), region, &problems);
            for (const std::string& p : problems) ADD_FAILURE() << "before the close: " << p;
        }

        workload.Close();
        EXPECT_EQ(Leftovers::Now(), before) << "left over once closed";
        std::vector<std::string> problems;
        status = workload.Recover(failed);
        if (status != 0) problems.push_back("the mount after it fails: " + std::to_string(status));
        else workload.Check(failed, &problems);
        workload.Close();
        for (const std::string& p : problems)
            ADD_FAILURE() << (failed < steps ? workload.DescribeStep(failed) : "no step")
                          << " failed: " << p;
        EXPECT_EQ(Leftovers::Now(), before) << "left over after the mount and the checks";
        if (HasFailure()) return;
        if (!refused) break;
    }
    RecordProperty("refusals", int(met));
    EXPECT_GT(met, 0u) << "the scenario never uses the resource";
}

INSTANTIATE_TEST_SUITE_P(Resources, StoreFaultLoop, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<FaultKind>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
