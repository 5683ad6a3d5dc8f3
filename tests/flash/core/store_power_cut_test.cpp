// The object store under the power-cut campaign: a cut at every flash
// operation of the store workload, and cuts inside the recovery.
#include <gtest/gtest.h>

#include "campaign.h"
#include "driver_state.h"
#include "platform/platform.h"
#include "store_workload.h"

namespace {

class StorePowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        DriverStateReset();
    }
    void TearDown() override { DriverStateReset(); }

    void Run(StoreWorkload::Script script, bool nested) {
        StoreWorkload workload(script);
        powercut::Options options;
        options.nested = nested;
        options.nestedEvery = 5;
        powercut::Result result = powercut::RunCampaign(workload, options);
        EXPECT_GT(result.operations, 100u);
        for (const powercut::Failure& f : result.failures)
            ADD_FAILURE() << powercut::Describe(workload, f);
    }
};

TEST_F(StorePowerCut, GrowthReadsAsBeforeOrAfterEachStep) {
    Run(StoreWorkload::Script::Growth, true);
}

TEST_F(StorePowerCut, OverwritesUntilTheRootIsCopied) {
    Run(StoreWorkload::Script::Overflow, false);
}

}  // namespace
