// The image fuzzer's seeds (fuzz/seeds_image) through the same input as the
// fuzzer: each ok-* seed is burnt and its record holds, each bad-* seed is
// refused with nothing written, so the seeds reach the update's every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "image_fuzz_input.h"
#include "image_test_util.h"

namespace {

TEST(ImageFuzzSeeds, OkOnesAreBurntAndBadOnesWriteNothing) {
    image_fuzz::SetUp(image_test::TempPath("image_seed.img"));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(IMAGE_FUZZ_SEEDS))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    int ok = 0, bad = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const image_test::Bytes seed = image_test::ReadFile(std::string(IMAGE_FUZZ_SEEDS) + "/" + name);
        const image_fuzz::Outcome o = image_fuzz::Run(seed.data(), seed.size());
        EXPECT_TRUE(o.recordsHold);
        if (name.rfind("ok-", 0) == 0) {
            ++ok;
            EXPECT_EQ(o.code, EXIT_DONE);
            EXPECT_TRUE(o.wrote);
        } else {
            ++bad;
            EXPECT_NE(o.code, EXIT_DONE);
            EXPECT_FALSE(o.wrote);
        }
    }
    EXPECT_GE(ok, 5);
    EXPECT_GE(bad, 5);
    std::remove(image_test::TempPath("image_seed.img").c_str());
    platform::Reset();
}

}  // namespace
