// Fixture of the board library tests: a fresh platform and board, and the
// library's windows released after each test (its state outlives a test, as
// a loaded DLL's would); what a test leaves mapped or reserved is judged by
// the leftovers snapshot.
#pragma once

#include <gtest/gtest.h>

#include "board_io.h"
#include "platform/board_models.h"
#include "platform/platform.h"
#include "support/leftovers.h"

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        i2c_buserr = 0;
        before_ = support::Leftovers::Now();
    }
    void TearDown() override {
        UnmapBoardRegs();
        i2c_Close();
        const support::Leftovers after = support::Leftovers::Now();
        EXPECT_EQ(after.windows, before_.windows) << support::Difference(before_, after);
        EXPECT_EQ(after.reservations, before_.reservations) << support::Difference(before_, after);
        platform::Reset();
    }

private:
    support::Leftovers before_;
};
