// The readers of stored templates as a verification drives them, without
// its capture: the flow's builder, one live template built the way a
// verification builds it (a swipe of the synthetic finger captured through
// "FGS1:", kind 0), its index entry prepared for the index score, and
// stored templates of the same print written and exported as the store
// holds them. For the tests and the fuzzing targets.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "captured_swipes.h"
#include "flows.h"
#include "index_score.h"
#include "print_templates.h"
#include "slide_match.h"

namespace verify_walk {

constexpr uint32_t kPrint = 41;         // the synthetic print of every template
constexpr int kLiveImpression = 1;      // the live swipe's impression of it
constexpr double kStoredTop = 140;      // print row of a stored template's first segment

class LiveTemplate {
public:
    LiveTemplate() {
        using namespace ridgemx;
        std::memset(&live_, 0, sizeof live_);
        InitIndexScratch(&scratch_);
        CreateFlowBuilder(&builder_);
        if (!sensor_.Ready()) return;
        ReconstructionSet set;
        if (InitReconstructionSet(&set) != FQ_OK) return;
        // A swipe fault still leaves strips to build from, as in a verification.
        sensor_.Capture(kPrint, kLiveImpression, &set);
        ready_ = set.slots.count != 0 &&
                 BuildLiveTemplate(&set, &builder_.swipe, 0, &live_, nullptr) == FQ_OK &&
                 BuildChainFeatureMaps(&live_, &entries_, 0, 1, 0) == FQ_OK && entries_.count != 0 &&
                 PrepareIndexScratch(&entries_.data[0], &scratch_) == FQ_OK;
        FreeReconstructionSet(&set);
    }
    ~LiveTemplate() {
        ridgemx::FreeIndexScratch(&scratch_);
        ridgemx::FreeIndexEntryList(&entries_);
        ridgemx::FreeSlideTemplate(&live_);
        ridgemx::FreeTemplateBuilder(&builder_);
    }
    LiveTemplate(const LiveTemplate&) = delete;
    LiveTemplate& operator=(const LiveTemplate&) = delete;

    bool Ready() const { return ready_; }
    ridgemx::SlideTemplate* Live() { return &live_; }
    ridgemx::MatcherConfig* Config() { return &builder_.swipe; }
    const ridgemx::IndexEntry* Entry() const { return &entries_.data[0]; }
    ridgemx::IndexScratch* Scratch() { return &scratch_; }
    captured::SwipeSensor& Sensor() { return sensor_; }

    // A record of `length` bytes read into a stored template of the flow's
    // configuration, as a verification loads it.
    ridgemx::FqStatus Read(const uint8_t* record, uint32_t length, ridgemx::SlideTemplate* stored) {
        using namespace ridgemx;
        std::memset(stored, 0, sizeof *stored);
        const FqStatus s = PrepareSlideTemplate(&builder_.swipe, 1, stored);
        return s != FQ_OK ? s : ReadSlideTemplate(record, length, stored, nullptr);
    }

    // A stored template of impression k of the print, `segments` segments,
    // written and exported; empty when a step failed.
    std::vector<uint8_t> Stored(int k, int segments) {
        ridgemx::SlideTemplate t;
        std::memset(&t, 0, sizeof t);
        std::vector<uint8_t> out;
        if (print_templates::MakePrintTemplate(&builder_.swipe, kPrint, k, kStoredTop, segments, &t))
            out = print_templates::ExportPrintTemplate(&t);
        ridgemx::FreeSlideTemplate(&t);
        return out;
    }

private:
    captured::SwipeSensor sensor_;
    ridgemx::TemplateBuilder builder_;
    ridgemx::SlideTemplate live_;
    ridgemx::IndexEntryList entries_{nullptr, 0, 0};
    ridgemx::IndexScratch scratch_;
    bool ready_ = false;
};

}  // namespace verify_walk
