// The OS update workload: the tool runs in-process on the board's NOR chips,
// whose operations the campaign counts and cuts.
#include "os_update_workload.h"

#include <unistd.h>

#include <cstdio>

#include "board_detect.h"
#include "board_services.h"
#include "flash_layout.h"
#include "partition_ops.h"
#include "platform/board_profile.h"
#include "platform/boot_loader.h"
#include "platform/clock.h"
#include "platform/flash_model.h"
#include "platform/hwsvc.h"
#include "platform/system.h"
#include "romburn.h"
#include "tool_settings.h"

namespace powercut {
namespace {

namespace flash = platform::flash;

// 16 MB on a 16-bit bus, 128 KB blocks; the OS area starts at 0x60000.
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kOs = 0x60000;
// The new system spans two blocks; the block after them is not the tool's to touch.
constexpr uint32_t kSpan = 2 * kBlock;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> Pattern(uint32_t length, uint32_t seed) {
    std::vector<uint8_t> b(length);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

// A system behind its record: RAM offset 1 MB-aligned below 64 MB.
std::vector<uint8_t> OsImage(uint32_t length, uint32_t seed) {
    std::vector<uint8_t> b(20 + length);
    const uint32_t offset = (0x4000000u - length) & 0xFFF00000u;
    Put32(b, 4, 0x31415926u);
    Put32(b, 8, offset);
    Put32(b, 12, length);
    Put32(b, 16, 0x1000u + offset + 0xA0000000u);
    std::vector<uint8_t> data = Pattern(length, seed);
    std::copy(data.begin(), data.end(), b.begin() + 20);
    return b;
}

std::vector<uint8_t> Peek(uint32_t offset, size_t length) {
    std::vector<uint8_t> b(length);
    if (!flash::PeekChips(offset, b.data(), uint32_t(length))) b.clear();
    return b;
}

void Poke(uint32_t offset, const std::vector<uint8_t>& b) {
    flash::PokeChips(offset, b.data(), uint32_t(b.size()));
}

// The tool's process-wide state, as a new process has it.
void ForgetTool() {
    ResetFlashLayout();
    ReleaseBoardDetection();
    ResetBoardBindings();
    ResetSettings();
}

int RunTool(const std::string& line) {
    ForgetTool();
    std::u16string wide(line.begin(), line.end());
    const int code = platform::system::RunProgram([&] { return WinMain(nullptr, nullptr, wide.c_str(), 0); });
    ForgetTool();
    return code;
}

}  // namespace

OsUpdateWorkload::OsUpdateWorkload() {
    platform::clock::UseVirtualTime();
    platform::hwsvc::Install();
    platform::hw::BoardProfile p = platform::hw::Pxa27xProfile();
    p.bootWidth16 = true;
    p.pair = false;
    p.chip = platform::hw::GeometryForDevice(0x0018);
    p.chip.bufferExponent = 10;  // fewer chip commands per block
    platform::hw::ApplyBoardProfile(p);
    flash::EnsureChipArray(platform::hw::BoardFlash().Size());

    oldOs_ = OsImage(kBlock + 3000, 21);
    newOs_ = OsImage(kBlock + 5000, 22);
    beyond_ = Pattern(kBlock, 23);
    image_ = "/tmp/powercut-os-update-" + std::to_string(getpid()) + ".img";
    // The tool's own dump of the new system is the file it updates from.
    std::vector<uint8_t> blank(kSpan, 0xFF);
    Poke(kOs, blank);
    Poke(kOs, newOs_);
    if (RunTool("/DD /Q /V0 /F" + image_) != EXIT_DONE) image_.clear();
}

OsUpdateWorkload::~OsUpdateWorkload() {
    if (!image_.empty()) std::remove(image_.c_str());
}

Geometry OsUpdateWorkload::FlashGeometry() const {
    Geometry g;
    g.regionName = u"Unused";
    g.unitCount = 1;
    return g;
}

int OsUpdateWorkload::Update() const {
    if (image_.empty()) return -1;
    return RunTool("/UO /Q /V0 /F" + image_);
}

void OsUpdateWorkload::Begin() {
    // The boot loader's record at offset 0, the old system, the block after it.
    std::vector<uint8_t> loader(32, 0xFF);
    Put32(loader, 20, 0x31415926u);
    Put32(loader, 24, 0x00030001u);
    Poke(0, loader);
    Poke(kOs, std::vector<uint8_t>(kSpan, 0xFF));
    Poke(kOs, oldOs_);
    Poke(kOs + kSpan, beyond_);
    platform::hw::BoardFlash().PowerOn();
    afterCut_ = Found::Other;
    why_.clear();
}

uint32_t OsUpdateWorkload::RunStep(size_t) { return uint32_t(Update()); }

void OsUpdateWorkload::Drop() { ForgetTool(); }

OsUpdateWorkload::Found OsUpdateWorkload::WhatStarts(std::string* why) const {
    const platform::hw::BootChoice c = platform::hw::WhatTheModuleStarts(kOs, kBlock);
    if (!c.bootLoader) {
        *why = "the boot loader's record is gone";
        return Found::Other;
    }
    if (Peek(kOs + kSpan, kBlock) != beyond_) {
        *why = "the block after the system changed";
        return Found::Other;
    }
    if (!c.os) return Found::None;
    if (c.bitmap || c.osRecord != kOs) {
        *why = "a system record appears at " + std::to_string(c.osRecord);
        return Found::Other;
    }
    if (Peek(kOs, newOs_.size()) == newOs_) return Found::New;
    if (Peek(kOs, oldOs_.size()) == oldOs_) return Found::Old;
    *why = "the module starts a system that is neither the old nor the new one";
    return Found::Other;
}

uint32_t OsUpdateWorkload::Recover(size_t) {
    // The power is back: the chips leave any command they were in, and the
    // boot loader decides what starts.
    platform::hw::BoardFlash().PowerOn();
    afterCut_ = WhatStarts(&why_);
    return 0;
}

void OsUpdateWorkload::Check(size_t, std::vector<std::string>* problems) {
    if (afterCut_ == Found::Other) problems->push_back(why_);
    const int code = Update();
    if (code != EXIT_DONE) {
        problems->push_back("the rerun of the update ends with " + std::to_string(code));
        return;
    }
    std::string why;
    if (WhatStarts(&why) != Found::New)
        problems->push_back("after the rerun the new system does not start" + (why.empty() ? "" : ": " + why));
}

}  // namespace powercut
