// Models the flash array's life as a whole: its knobs, power, counters, log,
// and the reset that puts it back to its first state.
#include "model_state.h"

#include "../core/kernel_lock.h"

namespace platform::flash {

namespace {

void SetKnobs(Model& m, const Knobs& knobs) {
    m.knobs = knobs;
    m.callFaultSeen = 0;
    m.cutSeen = 0;
    m.askHolder.store(knobs.log || knobs.requireFlashControl, std::memory_order_relaxed);
}

}  // namespace

Model& TheModel() {
    // Never destroyed: tests and programs may reach the service while other
    // statics are torn down. Its lock spins before it sleeps: the callers'
    // threads hold it a few hundred nanoseconds at a time.
    static Model* model = [] {
        auto* m = new Model;
        internal::MakeAdaptive(m->lock);
        return m;
    }();
    return *model;
}

void Configure(const Knobs& knobs) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    SetKnobs(m, knobs);
}

Knobs CurrentKnobs() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.knobs;
}

void RequireFlashControl(bool required) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    m.knobs.requireFlashControl = required;
    m.askHolder.store(m.knobs.log || required, std::memory_order_relaxed);
}

bool PowerIsOn() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.powered;
}

void PowerOn() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    m.powered = true;
    m.knobs.cutMode = CutMode::None;
    m.cutSeen = 0;
    for (auto& slot : m.slots) {
        if (slot) slot->opens = 0;
    }
}

Counters GetCounters() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.counters;
}

void ClearCounters() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    m.counters = Counters{};
}

std::vector<LogEntry> Log() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.log;
}

void ClearLog() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    m.log.clear();
    m.nextSeq = 1;
    m.counters.logDropped = 0;
}

void Reset() {
    {
        Model& m = TheModel();
        std::lock_guard<std::mutex> guard(m.lock);
        DropAllRegions(m);
        DropChipArray(m);
        m.chipsOutOfReadArray.store(false, std::memory_order_relaxed);
        m.chipCounters = ChipCounters{};
        SetKnobs(m, Knobs{});
        m.powered = true;
        m.counters = Counters{};
        m.log.clear();
        m.nextSeq = 1;
        m.bitSetReports = 0;
    }
    Install();
}

}  // namespace platform::flash
