// Fixture of the image tools' tests: a fresh platform on virtual time, the
// board library installed, the tool's process-wide state forgotten.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "board_detect.h"
#include "board_services.h"
#include "flash_layout.h"
#include "platform/board_profile.h"
#include "platform/clock.h"
#include "platform/flash_model.h"
#include "platform/hwsvc.h"
#include "platform/platform.h"
#include "tool_settings.h"

// Gives each image tool test a simulated board, plus helpers to start the tool on it, seed the
// flash and look at the result. A test picks a profile with Board16 or Board32 and hands it to
// Boot, while Fill and Chips go around the tool and reach the simulated chips directly. Tool and
// platform state outlive a test object, so both are cleared before and after each test.
class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        platform::clock::UseVirtualTime();
        platform::hwsvc::Install();
        ForgetTool();
        Settings().verbosity = 0;
    }

    void TearDown() override {
        ForgetTool();
        platform::Reset();
    }

    static void ForgetTool() {
        ResetFlashLayout();
        ReleaseBoardDetection();
        ResetBoardBindings();
        ResetSettings();
    }

    // The board as the tool starts on it: bound, detected, flash mapped.
    static BYTE* Boot(const platform::hw::BoardProfile& profile) {
        platform::hw::ApplyBoardProfile(profile);
        BindBoardEntries();
        // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and this
        // function must return a pointer. Mapping is therefore still tried after a failed
        // detection.
        EXPECT_NE(DetectBoard(), 0u);
        return MapFlash(1);
    }

    static platform::hw::BoardProfile Board16(uint16_t device) {
        platform::hw::BoardProfile p = platform::hw::Pxa27xProfile();
        // Both flags change together here; Board32 keeps the base profile's width and pairing and
        // swaps only the chip geometry.
        p.bootWidth16 = true;
        p.pair = false;
        p.chip = platform::hw::GeometryForDevice(device);
        return p;
    }

    static platform::hw::BoardProfile Board32(uint16_t device) {
        platform::hw::BoardProfile p = platform::hw::Pxa27xProfile();
        p.chip = platform::hw::GeometryForDevice(device);
        return p;
    }

    static std::vector<uint8_t> Chips(uint32_t offset, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        // The array is requested for the whole board flash, whatever the range, before the peek
        // reads from it.
        platform::flash::EnsureChipArray(platform::hw::BoardFlash().Size());
        EXPECT_TRUE(platform::flash::PeekChips(offset, bytes.data(), length));
        return bytes;
    }

    static void Fill(uint32_t offset, uint32_t length, uint8_t value) {
        std::vector<uint8_t> bytes(length, value);
        platform::flash::EnsureChipArray(platform::hw::BoardFlash().Size());
        ASSERT_TRUE(platform::flash::PokeChips(offset, bytes.data(), length));
    }

    static bool ChipsInReadArray() { return platform::hw::BoardFlash().InReadArray(); }

    // Bus writes whose command byte (low byte of each half) is `command`.
    static int CommandWrites(uint8_t command) {
        int n = 0;
        for (const auto& w : platform::hw::BoardFlash().Writes())
            if ((w.value & 0xFF00u) == 0xFF00u && (w.value & 0xFF) == command) ++n;
        return n;
    }
};
