// Fixture of the board library tests: a fresh platform and board, and the
// library's windows released after each test (its state outlives a test, as
// a loaded DLL's would).
#pragma once

#include <gtest/gtest.h>

#include "board_io.h"
#include "platform/board_models.h"
#include "platform/platform.h"

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        i2c_buserr = 0;
        windows_ = platform::hw::MappedWindows();
        reservations_ = platform::hw::Reservations();
    }
    void TearDown() override {
        UnmapBoardRegs();
        i2c_Close();
        EXPECT_EQ(platform::hw::MappedWindows(), windows_) << "windows left mapped";
        EXPECT_EQ(platform::hw::Reservations(), reservations_) << "reservations left";
        platform::Reset();
    }

private:
    int windows_ = 0;
    int reservations_ = 0;
};
