// The adapter's bring-up and halt with each resource refused at every use:
// a refusal fails the registration or is survived, and either way nothing
// is left behind once the adapter is gone.
#include "lanbox_fixture.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"

namespace {

namespace ndis = platform::ndis;
using platform::faults::Point;

// One way of refusing a resource: which kind of call is refused, and how the refusal behaves over
// later calls.
struct FaultCase {
    Point point;
    support::FaultKind kind;
};

class LanboxFaults : public Lanbox, public ::testing::WithParamInterface<FaultCase> {};

// What the wrapper found left by Halt or a failed Initialize.
std::vector<std::string> Leaks() {
    // Picks out the resource problems by their wording and ignores the rest. The four phrases must
    // match the wrapper's messages; if those were reworded, the list would be empty and the checks
    // on it would pass without testing anything.
    std::vector<std::string> out;
    for (const std::string& p : ndis::Problems())
        if (p.find("not freed") != std::string::npos || p.find("never completed") != std::string::npos ||
            p.find("not deregistered") != std::string::npos || p.find("not released") != std::string::npos)
            out.push_back(p);
    return out;
}

TEST_P(LanboxFaults, RegistrationRefusedAtEachUseLeavesNothing) {
    // The keys are written before the loop starts, so the refusals fall on the registration and
    // not on the test's own registry set-up.
    WriteKeys();
    support::FaultLoop loop;
    loop.point = GetParam().point;
    loop.kind = GetParam().kind;
    // Problems of the previous run are dropped, so a leak is reported against the use that caused
    // it.
    loop.prep = [&] { ndis::ClearProblems(); };
    loop.body = [&] { return Register() == NDIS_STATUS_SUCCESS; };
    loop.check = [&](const support::FaultRun& run) {
        // A registration that survived its refusal still has to carry a frame and halt. Deregister
        // comes before the leak check because leaks are found when the adapter halts.
        if (registered) {
            const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            ndis::Send(kInstance, FrameTo(broadcast, 60));
            ndis::WaitSendsDone(kInstance, 5000);
            Deregister();
        }
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(Leaks().empty()) << "use " << run.n << ": " << Leaks().front();
    };
    const support::FaultLoopResult r = support::RunFaultLoop(loop);
    EXPECT_TRUE(r.Clean()) << r;
    // Guards against a hollow pass in which the refused call was never made.
    EXPECT_GT(r.refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Points, LanboxFaults,
    ::testing::Values(FaultCase{Point::Alloc, support::FaultKind::Transient},
                      FaultCase{Point::Alloc, support::FaultKind::Persistent},
                      FaultCase{Point::EventCreate, support::FaultKind::Transient},
                      FaultCase{Point::EventCreate, support::FaultKind::Persistent},
                      FaultCase{Point::ThreadCreate, support::FaultKind::Transient},
                      FaultCase{Point::ThreadCreate, support::FaultKind::Persistent},
                      FaultCase{Point::VirtualCopy, support::FaultKind::Transient},
                      FaultCase{Point::VirtualCopy, support::FaultKind::Persistent},
                      FaultCase{Point::InterruptInitialize, support::FaultKind::Transient},
                      FaultCase{Point::RegOpen, support::FaultKind::Persistent},
                      FaultCase{Point::RegQuery, support::FaultKind::Persistent}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
        // Test names must be unique within the suite, so each pair of point and kind may stand in
        // the list only once.
        return std::string(support::Name(info.param.point)) + support::Name(info.param.kind);
    });

}  // namespace
