// Creating operations of the library run through the fault loop: each
// allocation refused in turn, every run clean.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/faults.h"
#include "support/fault_loop.h"

namespace fplib_test {

// One creating operation: the body makes it, the check judges the run and
// gives back what the body made, so that each run starts from the same heap.
struct Creation {
    const char* name;
    std::function<bool()> body;
    std::function<void(const support::FaultRun&)> check;
};

inline void RunAll(const std::vector<Creation>& creations) {
    using platform::faults::Point;
    for (const Creation& c : creations) {
        SCOPED_TRACE(c.name);
        support::FaultLoop loop;
        loop.point = Point::Alloc;
        loop.body = c.body;
        loop.check = c.check;
        for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {Point::Alloc})) {
            EXPECT_TRUE(r.Clean()) << c.name << ": " << r;
            EXPECT_GT(r.refused, 0u) << c.name << " never allocates";
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace fplib_test
