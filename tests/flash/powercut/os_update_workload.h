// The image tool's OS update under power cuts: the tool writes a new system
// over the old one, and the cut falls at each of its chip operations. After
// the cut the boot loader must start the old system, none (it stays in its
// boot loader) or all of the new one; a rerun of the same update completes
// and the module then starts the new system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "campaign.h"

namespace powercut {

class OsUpdateWorkload : public Workload {
public:
    OsUpdateWorkload();
    ~OsUpdateWorkload() override;

    std::string Name() const override { return "os-update"; }
    Geometry FlashGeometry() const override;
    size_t StepCount() const override { return 1; }
    std::string DescribeStep(size_t) const override { return "update the OS"; }

    void Begin() override;
    uint32_t RunStep(size_t step) override;
    void Drop() override;
    uint32_t Recover(size_t cutStep) override;
    void Check(size_t cutStep, std::vector<std::string>* problems) override;
    void Close() override {}

private:
    enum class Found { Old, None, New, Other };
    Found WhatStarts(std::string* why) const;
    int Update() const;

    std::string image_;  // the new system as the tool reads it
    std::vector<uint8_t> oldOs_, newOs_, beyond_;
    Found afterCut_ = Found::Other;
    std::string why_;
};

}  // namespace powercut
