// A chip object on the capture hardware against the sensor chip model, fed
// as the driver's worker feeds it in library mode: every page the DMA fills
// goes to TakeBlock block by block, until a block completes the view.
// Virtual time throughout; the link records what the chip sends and reads.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "capture_fixture.h"
#include "platform/clock.h"
#include "platform/sensor_chip_model.h"
#include "sensor_chip.h"

namespace chip_run {

using namespace capture_test;
namespace sensor = platform::sensor;

constexpr DWORD kSharedBytes = 0x18000;

// The driver's HostLink, recording what passes through it. A read that the
// chip starts brings the DMA back to page 0.
class RecordingHostLink : public HostLinkBase {
public:
    RecordingHostLink(SensorDevice* device, int* page) : real_(device), page_(page) {}
    int Send(const BYTE* bytes, int count) override {
        sends.emplace_back(bytes, bytes + count);
        return real_.Send(bytes, count);
    }
    int Reserved() override { return 0; }
    HANDLE StartRead(WORD bytesPerBlock, DWORD blocks, DWORD unused) override {
        reads.emplace_back(bytesPerBlock, blocks);
        *page_ = 0;
        return real_.StartRead(bytesPerBlock, blocks, unused);
    }
    SensorDevice* Owner() override { return real_.Owner(); }

    std::vector<std::vector<BYTE>> sends;
    std::vector<std::pair<DWORD, DWORD>> reads;

private:
    HostLink real_;
    int* page_;
};

struct Outcome {
    bool complete = false;  // a block completed the view
    int copied = 0;         // CopyFrameToView's result
    uint64_t pages = 0;     // pages handed to the chip
};

class ChipRun : public CaptureHardware {
protected:
    void SetUp() override {
        CaptureHardware::SetUp();
        StartUp();
        platform::clock::UseVirtualTime();
        link_ = std::make_unique<RecordingHostLink>(&device_, &page_);
        device_.link = nullptr;
        shared_.reset(new DWORD[kSharedBytes / 4 + 4]());
        view_ = reinterpret_cast<BYTE*>(shared_.get());
    }
    void TearDown() override {
        chip_.reset();
        model_.reset();
        link_.reset();
        CaptureHardware::TearDown();
    }

    sensor::SensorChipModel& Model(const sensor::ChipModelConfig& base, const sensor::FingerScenario& s = {}) {
        sensor::ChipModelConfig config = base;
        config.port = PortIndex();
        model_.reset();
        model_ = std::make_unique<sensor::SensorChipModel>(config);
        model_->SetScenario(s);
        return *model_;
    }

    template <typename Chip>
    Chip& MakeChip() {
        auto chip = std::make_unique<Chip>(link_.get());
        Chip& c = *chip;
        chip_ = std::move(chip);
        chip_->SetSharedSize(kSharedBytes);
        return c;
    }

    // A command packet as the library sends it.
    int Command(int mode, DWORD options, DWORD pattern = 0, BYTE variant = 0) {
        SensorCommandPacket p{};
        p.size = sizeof(p);
        p.kind = kPacketModeCommand;
        p.mode = static_cast<BYTE>(mode);
        p.options = options;
        p.arguments.patternWord = pattern;
        p.arguments.captureVariant = variant;
        chip_->ResetView(view_);
        return chip_->RunCommandPacket(&p);
    }

    // Pages to the chip until a block completes the view (then the view is
    // handed over as the worker does), `limitUs` pass, or `stop` says so.
    Outcome Run(uint64_t limitUs, uint64_t stepUs = 50, const std::function<bool()>& stop = nullptr) {
        Outcome o;
        for (uint64_t t = 0; t <= limitUs; t += stepUs) {
            if (WaitForSingleObject(device_.dmaEvent, 0) == WAIT_OBJECT_0) {
                // Acknowledge the channel's end and error bits, then the
                // interrupt, as the capture thread does.
                hw::Dma().Write(4 * device_.dmaChannel, hw::DmaModel::kRun | hw::DmaModel::kEndIntr | hw::DmaModel::kBusErrIntr, 4);
                InterruptDone(TheSensorBoard().dmaSysIntr);
                BYTE* page = hw_.captureMemory + (page_ % 2) * hw_.pageSize + 16;
                page_++;
                o.pages++;
                const DWORD size = hw_.bytesPerBlock, blocks = hw_.blocksPerPage;
                if (size != 0 && size == chip_->GetBlockSize()) {
                    for (DWORD i = 0; i < blocks; i++) {
                        if (chip_->TakeBlock(view_, page + i * size, size) != 0) {
                            o.complete = true;
                            o.copied = chip_->CopyFrameToView(view_, view_, kSharedBytes);
                            return o;
                        }
                        if (chip_->GetBlockSize() != size) break;  // a new read began
                    }
                }
            }
            if (stop && stop()) return o;
            model_->Advance(stepUs);
        }
        return o;
    }

    FrameViewHeader* Header() { return reinterpret_cast<FrameViewHeader*>(view_); }
    BYTE* Slot(DWORD frameSize, int i) { return view_ + kViewHeaderBytes + i * frameSize; }

    std::unique_ptr<RecordingHostLink> link_;
    std::unique_ptr<sensor::SensorChipModel> model_;
    std::unique_ptr<SensorChip> chip_;
    std::unique_ptr<DWORD[]> shared_;
    BYTE* view_ = nullptr;
    int page_ = 0;
};

inline sensor::ChipModelConfig FamilyB() {
    sensor::ChipModelConfig c;
    c.family = 'B';
    c.id9D = 11;
    c.id9F = 0x11;
    return c;
}

inline sensor::ChipModelConfig FamilyA(int chip) {
    sensor::ChipModelConfig c;
    c.family = 'A';
    c.id9D = 10;
    c.id9F = chip == 5 ? 0x00 : 0x10;
    return c;
}

}  // namespace chip_run
