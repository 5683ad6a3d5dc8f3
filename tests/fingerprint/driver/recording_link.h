// A HostLink that only records what a chip sends and which reads it starts.
#pragma once

#include <functional>
#include <vector>

#include "sensor_hardware.h"

// Records what a chip sends and which reads it starts.
class RecordingLink : public HostLinkBase {
public:
    int Send(const BYTE* bytes, int count) override {
        sends.emplace_back(bytes, bytes + count);
        return count;
    }
    int Reserved() override { return 0; }
    HANDLE StartRead(WORD bytesPerBlock, DWORD blocks, DWORD) override {
        reads.push_back({bytesPerBlock, blocks});
        if (onRead) onRead();
        return reinterpret_cast<HANDLE>(1);
    }
    SensorDevice* Owner() override { return nullptr; }

    struct Read {
        DWORD bytes, blocks;
        bool operator==(const Read&) const = default;
    };
    std::vector<std::vector<BYTE>> sends;
    std::vector<Read> reads;
    std::function<void()> onRead;  // called at each read the chip starts
};
