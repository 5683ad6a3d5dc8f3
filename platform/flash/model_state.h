// Models the state of the whole flash array: its regions and the knobs,
// counters and log of the service in front of it. Internal to platform_flash.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/flash_model.h"

namespace platform::flash {

struct Region {
    RegionConfig config;
    uint32_t size = 0;
    uint8_t* bytes = nullptr;           // the array: `memory` or the file mapping
    std::unique_ptr<uint8_t[]> memory;  // in-memory array
    bool mapped = false;                // `bytes` maps the image file
    std::vector<uint32_t> eraseCounts;  // per unit
    uint32_t opens = 0;                 // opens minus closes; 0 = handle not usable
    bool onChips = false;               // `bytes` points into the chips' array
};

// The cells of the board's NOR chips (flash_model.h, "The chips' array").
struct ChipArray {
    uint32_t size = 0;
    uint8_t* bytes = nullptr;
    std::unique_ptr<uint8_t[]> memory;
    bool mapped = false;
};

struct Model {
    // Read without the lock: whether a program or erase must ask who holds
    // "Flash Control" (the log or the knob wants it).
    std::atomic<bool> askHolder{true};
    std::mutex lock;  // guards everything below
    std::vector<std::unique_ptr<Region>> slots;  // index = region handle
    Knobs knobs;
    uint32_t callFaultSeen = 0;  // matching calls since Configure
    uint32_t cutSeen = 0;        // counted ops since Configure
    bool powered = true;
    Counters counters;
    std::vector<LogEntry> log;
    uint64_t nextSeq = 1;
    uint32_t bitSetReports = 0;  // stderr lines written; they stop after a few
    ChipArray chips;
    std::atomic<bool> chipsOutOfReadArray{false};
    ChipCounters chipCounters;
};

// The one model of the process.
Model& TheModel();

// With the lock held: the region for a handle, or null.
Region* RegionAt(Model& m, uint32_t handle);
// With the lock held: drops every region.
void DropAllRegions(Model& m);
// With the lock held: drops the chips' array and the regions placed on it.
void DropChipArray(Model& m);

// Maps a host image file of `size` bytes shared, creating it erased when it is
// missing or empty.
bool MapImageFile(const std::string& path, uint32_t size, uint8_t** bytes, std::string* error);

// With the lock held: counts a program or erase that passed its checks; true
// when it is the one the armed cut takes.
bool CountAndCut(Model& m);

}  // namespace platform::flash
