// Fixture of the hardware-model tests: a fresh platform and board each test.
#pragma once

#include <gtest/gtest.h>

#include "platform/board_models.h"
#include "platform/platform.h"

class HwTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
    }
    void TearDown() override { platform::Reset(); }
};
