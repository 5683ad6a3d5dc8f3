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
};

// The one model of the process.
Model& TheModel();

// With the lock held: the region for a handle, or null.
Region* RegionAt(Model& m, uint32_t handle);
// With the lock held: drops every region.
void DropAllRegions(Model& m);

}  // namespace platform::flash
