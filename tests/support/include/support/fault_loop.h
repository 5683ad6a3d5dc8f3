// One fault loop for every deliverable's tests. Each run refuses use n of one
// resource (n = 1, 2, 3 ...) through the platform's fault switches
// (platform/faults.h), until a run meets no refusal; the leftovers after each
// run (support/leftovers.h) must equal those taken before its body.
//
//   support::FaultLoop loop;
//   loop.point = platform::faults::Point::Alloc;
//   loop.kind = support::FaultKind::Persistent;  // or Transient (the default)
//   loop.prep = [&] { LoadDriverKeys(); };       // fresh state for a run
//   loop.body = [&] { context = XXX_Init(key); return context != 0; };
//   loop.check = [&](const support::FaultRun& run) {
//       if (run.met) EXPECT_EQ(context, 0u);     // the refusal is reported
//       if (context != 0) XXX_Deinit(context);   // close what the body opened
//   };
//   const support::FaultLoopResult result = support::RunFaultLoop(loop);
//   EXPECT_TRUE(result.Clean()) << result;
//   EXPECT_GT(result.refused, 0u) << "the body never uses the resource";
//
// A run: prep, leftovers taken, use n armed, body, switch disarmed, check,
// leftovers compared. Failures inside prep, body and check carry the trace
// "Alloc refused at use 3 (transient)"; a fatal one ends the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/faults.h"

namespace support {

enum class FaultKind {
    Transient,   // use n alone is refused; later uses pass
    Persistent,  // every use from n on is refused
};

constexpr FaultKind kFaultKinds[] = {FaultKind::Transient, FaultKind::Persistent};

// What one run saw, handed to the check.
struct FaultRun {
    uint32_t n = 0;           // the first use refused
    FaultKind kind = FaultKind::Transient;
    bool ok = false;          // what the body returned
    uint32_t refusals = 0;    // uses refused in the run
    bool met = false;         // a use on the body's own thread was refused
    bool metElsewhere = false;  // a use on another thread (a thread the body started) was refused
};

struct FaultLoop {
    platform::faults::Point point = platform::faults::Point::Alloc;
    FaultKind kind = FaultKind::Transient;
    std::function<void()> prep;                    // optional: before the leftovers are taken
    std::function<bool()> body;                    // the code under test: true on success
    std::function<void(const FaultRun&)> check;    // optional: judge the run, close what the body opened
    uint32_t limit = 10000;                        // runs before the loop gives up
    // A long campaign split into cases: the loop refuses uses first, first +
    // 1 ... and, when last is set, ends without a problem after use last.
    uint32_t first = 1;
    uint32_t last = 0;
};

struct FaultLoopResult {
    platform::faults::Point point = platform::faults::Point::Alloc;
    FaultKind kind = FaultKind::Transient;
    uint32_t runs = 0;     // runs made, the last one meeting no refusal when ranThrough
    uint32_t refused = 0;  // runs in which a use was refused: the uses found
    bool ranThrough = false;
    // One line per fault found: leftovers that differ, a body that failed
    // with no refusal met, a fatal failure in a callback.
    std::vector<std::string> problems;

    bool Clean() const { return ranThrough && problems.empty(); }
};

FaultLoopResult RunFaultLoop(const FaultLoop& loop);

// The loop once per point and kind, results in that order.
std::vector<FaultLoopResult> RunFaultLoops(FaultLoop loop, const std::vector<platform::faults::Point>& points,
                                           const std::vector<FaultKind>& kinds = {FaultKind::Transient,
                                                                                     FaultKind::Persistent});

const char* Name(platform::faults::Point point);
const char* Name(FaultKind kind);

std::ostream& operator<<(std::ostream& out, const FaultLoopResult& result);

}  // namespace support
