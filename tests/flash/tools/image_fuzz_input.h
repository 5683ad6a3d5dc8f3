// One input of the image update fuzzer (fuzz/fuzz_image.cpp) and of its
// seeds' replay: a byte that picks the update (bits 0-1: partition C, D, P
// or R; bit 2: the board-parameter check /C7E), then the image file. Every
// input finds the same board: 16 MB on a 16-bit bus, a boot bitmap installed
// at the start of the OS area.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_detect.h"
#include "board_services.h"
#include "flash_layout.h"
#include "partition_ops.h"
#include "platform/board_profile.h"
#include "platform/clock.h"
#include "platform/flash_model.h"
#include "platform/hwsvc.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "romburn.h"
#include "tool_settings.h"

namespace image_fuzz {

// The board's areas (boot loader below the OS).
constexpr uint32_t kBlock = 0x20000, kOs = 0x60000, kFs = 0xA00000, kReg = 0xF80000;
// The installed bitmap: no table, this many data bytes.
constexpr uint32_t kBitmapLength = 1000;

struct Outcome {
    int code = -1;
    bool wrote = false;        // a chip program or erase reached the flash
    bool recordsHold = true;   // the record written claims no more than the file holds
};

struct Board {
    std::string path;
    std::vector<uint8_t> flash;  // as every input finds it
};

inline Board& TheBoard() {
    static Board board;
    return board;
}

inline uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

inline uint64_t ChipOps() {
    const auto c = platform::flash::GetChipCounters();
    return c.programs + c.erases;
}

// Once, before the first input; `path` is the image file's host path.
inline void SetUp(const std::string& path) {
    platform::Reset();
    platform::clock::UseVirtualTime();
    platform::hwsvc::Install();
    ResetFlashLayout();
    ReleaseBoardDetection();
    ResetBoardBindings();
    ResetSettings();
    platform::hw::BoardProfile p = platform::hw::Pxa27xProfile();
    p.bootWidth16 = true;
    p.pair = false;
    p.chip = platform::hw::GeometryForDevice(0x0018);
    p.chip.bufferExponent = 10;
    platform::hw::ApplyBoardProfile(p);
    const uint32_t size = platform::hw::BoardFlash().Size();
    platform::flash::EnsureChipArray(size);
    platform::system::SetResetEndsProgram(true);
    Board& b = TheBoard();
    b.path = path;
    b.flash.assign(size, 0xFF);
    const uint32_t record[6] = {0, 0x31415927u, 0xA0100000u, kBitmapLength, 0xA0100000u, 0};
    std::memcpy(b.flash.data() + kOs, record, sizeof record);
    for (uint32_t i = 0; i < kBitmapLength; ++i) b.flash[kOs + 24 + i] = uint8_t(i * 7);
    platform::flash::PokeChips(0, b.flash.data(), size);
}

// The record the update put in front of a header's data names no more data
// than the file holds.
inline bool RecordsHold(uint32_t start, const uint8_t* file, size_t size) {
    if (size < 512 || std::memcmp(file, "BELKORBOOTBLOCK", 15) != 0) return true;
    const int kind = (file[284] | file[285] << 8) & 0x1F;
    const uint32_t length = Get32(file + 28);
    uint32_t at = start;
    uint32_t magic = 0x31415927u;
    uint64_t data = size >= 516 ? size - 516 : 0;
    if (kind == 3) {
        magic = 0x31415926u;
        data = size - 512;
        if ((file[36] & 1) != 0 && start == kOs) at += (kBitmapLength + 24) / kBlock * kBlock + kBlock;
    } else if (kind != 7) {
        return true;
    }
    uint8_t record[20];
    if (!platform::flash::PeekChips(at, record, sizeof record)) return false;
    return Get32(record + 4) == magic && Get32(record + 12) == length && length <= data;
}

inline Outcome Run(const uint8_t* data, size_t size) {
    Outcome o;
    if (size == 0) return o;
    Board& b = TheBoard();
    FILE* f = std::fopen(b.path.c_str(), "wb");
    if (f == nullptr) return o;
    const bool written = std::fwrite(data + 1, 1, size - 1, f) == size - 1;
    if (std::fclose(f) != 0 || !written) return o;
    static const char* const kUpdates[] = {"/UC", "/UD", "/UP", "/UR"};
    static const uint32_t kStarts[] = {kOs, kOs, kFs, kReg};
    const std::string line =
        std::string(kUpdates[data[0] & 3]) + ((data[0] & 4) != 0 ? " /C7E" : "") + " /Q /V0 /F" + b.path;
    const std::u16string wide(line.begin(), line.end());
    const uint64_t before = ChipOps();
    o.code = platform::system::RunProgram([&] { return WinMain(nullptr, nullptr, wide.c_str(), 0); });
    o.wrote = ChipOps() != before;
    if (o.code == EXIT_DONE && o.wrote) o.recordsHold = RecordsHold(kStarts[data[0] & 3], data + 1, size - 1);
    if (o.wrote) platform::flash::PokeChips(0, b.flash.data(), uint32_t(b.flash.size()));
    return o;
}

}  // namespace image_fuzz
