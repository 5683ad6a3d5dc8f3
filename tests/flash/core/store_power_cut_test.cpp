// The object store under the power-cut campaign: a cut at every flash
// operation of a file grown until its tree gains a level and of one
// overwritten until its root is copied, with cuts inside the recovery; the
// nearly full medium's workload reclaims under trees; and many cuts in a
// row on one medium leave no space lost.
#include <gtest/gtest.h>

#include "campaign.h"
#include "driver_state.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "store_campaign.h"

namespace {

namespace flash = platform::flash;

class StorePowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        DriverStateReset();
    }
    void TearDown() override { DriverStateReset(); }

    // A sample of the cuts: `make powercut` makes every one.
    void Run(StoreCampaign::Script script, bool nested, uint32_t cutEvery) {
        StoreCampaign workload(script);
        powercut::Options options;
        options.nested = nested;
        options.nestedEvery = 15;
        options.cutEvery = cutEvery;
        options.workers = 4;
        powercut::Result result = powercut::RunCampaign(workload, options);
        EXPECT_GT(result.operations, 100u);
        for (const powercut::Failure& f : result.failures)
            ADD_FAILURE() << powercut::Describe(workload, f);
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
};

TEST_F(StorePowerCut, GrowthReadsAsBeforeOrAfterEachStep) {
    Run(StoreCampaign::Script::Growth, true, 2);
}

TEST_F(StorePowerCut, OverwritesUntilTheRootIsCopied) {
    Run(StoreCampaign::Script::Overflow, false, 3);
}

// Without reclaims under the trees the campaign on the full medium would
// cut no transfer that moves index nodes or a transaction's fragments.
TEST_F(StorePowerCut, TheFullMediumReclaimsUnderTheTrees) {
    for (auto script : {StoreCampaign::Script::FullQuick, StoreCampaign::Script::Full}) {
        StoreCampaign workload(script);
        ASSERT_NE(MakeRegion(workload), KFLASH_NO_REGION);
        workload.Begin();
        for (size_t s = 0; s < workload.StepCount(); s++)
            ASSERT_EQ(workload.RunStep(s), 0u) << workload.DescribeStep(s);
        workload.Close();
        EXPECT_GE(workload.ForegroundErases(), 1u) << workload.Name();
        EXPECT_GT(workload.ErasesInSteps(), workload.ForegroundErases()) << workload.Name();
        platform::Reset();
        DriverStateReset();
    }
}

TEST_F(StorePowerCut, ManyCutsInARowLoseNoSpace) {
    StoreCampaign workload(StoreCampaign::Script::FullQuick);
    ASSERT_NE(MakeRegion(workload), KFLASH_NO_REGION);
    std::vector<std::string> problems;
    workload.CutMountCycles(200, 7, &problems);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
