// The fault loop: refuse use n, then n + 1, until a run meets no refusal.
#include "support/fault_loop.h"

#include <gtest/gtest.h>

#include "support/leftovers.h"

namespace support {

using platform::faults::Point;
namespace faults = platform::faults;

// The names go into traces and problem lines, which tests compare as text. The switch has no
// default, so a compiler can warn about a new point without a case; Count or an unknown value
// gives "?".
const char* Name(Point point) {
    switch (point) {
        case Point::Alloc: return "Alloc";
        case Point::EventCreate: return "EventCreate";
        case Point::MutexCreate: return "MutexCreate";
        case Point::SemaphoreCreate: return "SemaphoreCreate";
        case Point::ThreadCreate: return "ThreadCreate";
        case Point::Wait: return "Wait";
        case Point::ReleaseMutex: return "ReleaseMutex";
        case Point::RegOpen: return "RegOpen";
        case Point::RegQuery: return "RegQuery";
        case Point::KernelIoControl: return "KernelIoControl";
        case Point::VirtualCopy: return "VirtualCopy";
        case Point::InterruptInitialize: return "InterruptInitialize";
        case Point::InterruptDone: return "InterruptDone";
        case Point::InterruptDisable: return "InterruptDisable";
        case Point::SetInterruptEvent: return "SetInterruptEvent";
        case Point::PhysicalMap: return "PhysicalMap";
        case Point::TimeConversion: return "TimeConversion";
        case Point::CloseHandle: return "CloseHandle";
        case Point::WsaStartup: return "WsaStartup";
        case Point::SocketCreate: return "SocketCreate";
        case Point::SocketBind: return "SocketBind";
        case Point::SocketAccept: return "SocketAccept";
        case Point::TranslateBus: return "TranslateBus";
        case Point::MapIoSpace: return "MapIoSpace";
        case Point::AllocPhysMem: return "AllocPhysMem";
        case Point::GdiCreate: return "GdiCreate";
        case Point::TrayAdd: return "TrayAdd";
        case Point::MsgQueueCreate: return "MsgQueueCreate";
        case Point::MsgQueueWrite: return "MsgQueueWrite";
        case Point::RamFileCreate: return "RamFileCreate";
        case Point::MappingCreate: return "MappingCreate";
        case Point::MapView: return "MapView";
        case Point::MapPtr: return "MapPtr";
        case Point::VolumeRegister: return "VolumeRegister";
        case Point::VolumeName: return "VolumeName";
        case Point::FsdHandle: return "FsdHandle";
        case Point::ThreadLibraryCalls: return "ThreadLibraryCalls";
        case Point::RegSet: return "RegSet";
        case Point::RegFlush: return "RegFlush";
        case Point::WindowCreate: return "WindowCreate";
        case Point::DeviceOpen: return "DeviceOpen";
        case Point::DeviceControl: return "DeviceControl";
        case Point::DeviceRead: return "DeviceRead";
        case Point::Count: break;
    }
    return "?";
}

const char* Name(FaultKind kind) { return kind == FaultKind::Transient ? "transient" : "persistent"; }

// Problems are collected in the result and don't fail the test by themselves; the caller must
// check Clean().
FaultLoopResult RunFaultLoop(const FaultLoop& loop) {
    FaultLoopResult result;
    result.point = loop.point;
    result.kind = loop.kind;
    // A switch left armed for this point would otherwise refuse uses during the first prep.
    faults::Disarm(loop.point);
    // Uses count from 1, and 0 is taken as 1; otherwise n - 1 below would wrap round.
    const uint32_t first = loop.first == 0 ? 1 : loop.first;
    // The limit counts runs, not use numbers: first 3 with limit 5 tries n = 3 to 7.
    for (uint32_t n = first; n - first < loop.limit; n++) {
        const std::string run = std::string(Name(loop.point)) + " refused at use " + std::to_string(n) + " (" +
                                Name(loop.kind) + ")";
        SCOPED_TRACE(run);
        result.runs = n;
        if (loop.prep) loop.prep();
        // Taken after prep, so what prep creates is not counted against the body.
        const Leftovers before = Leftovers::Now();
        FaultRun r;
        r.n = n;
        r.kind = loop.kind;
        // Lets n - 1 uses pass, then refuses one, or all that follow for -1. With n = 3 and
        // Transient, uses 1 and 2 pass, 3 is refused and 4 passes.
        faults::Arm(loop.point, n - 1, loop.kind == FaultKind::Transient ? 1 : -1);
        // After a fatal failure in prep the body is skipped, but the switch is still disarmed
        // below before the loop ends.
        if (!::testing::Test::HasFatalFailure()) r.ok = loop.body();
        r.refusals = faults::Hits(loop.point);
        const uint32_t elsewhere = faults::HitsOnOtherThreads(loop.point);
        // Disarmed before the check, so the check's own uses of the resource are not refused.
        faults::Disarm(loop.point);
        // The refusals include those on other threads. One refusal in all and one elsewhere means
        // that the body's thread met none.
        r.met = r.refusals > elsewhere;
        r.metElsewhere = elsewhere > 0;
        if (loop.check && !::testing::Test::HasFatalFailure()) loop.check(r);
        // This looks at the whole test, so a fatal failure from before the loop also ends it here
        // in the first run.
        if (::testing::Test::HasFatalFailure()) {
            result.problems.push_back(run + ": a fatal failure ended the loop");
            return result;
        }
        // Compared after the check, which is where the body's resources are closed. Each run has
        // its own starting point, so an old leftover is not reported again.
        const std::string left = Difference(before, Leftovers::Now());
        if (!left.empty()) result.problems.push_back(run + ": left over: " + left);
        // Any refusal, on whichever thread, keeps the loop going; only a run with none shows that
        // the uses are exhausted.
        if (r.refusals == 0) {
            if (!r.ok) result.problems.push_back(run + ": no use refused, yet the body failed");
            result.ranThrough = true;
            return result;
        }
        result.refused++;
        if (loop.last != 0 && n >= loop.last) return result;
    }
    // Reached only when each of the allowed runs met a refusal.
    result.problems.push_back(std::string(Name(loop.point)) + ": still refused after " +
                              std::to_string(loop.limit) + " runs");
    return result;
}

// The loop is taken by value because its point and kind are overwritten for each pair; the
// caller's copy stays as it was.
std::vector<FaultLoopResult> RunFaultLoops(FaultLoop loop, const std::vector<Point>& points,
                                           const std::vector<FaultKind>& kinds) {
    std::vector<FaultLoopResult> results;
    for (Point point : points) {
        for (FaultKind kind : kinds) {
            loop.point = point;
            loop.kind = kind;
            results.push_back(RunFaultLoop(loop));
            // After a fatal failure the list is shorter than points times kinds, so check its size
            // before indexing.
            if (::testing::Test::HasFatalFailure()) return results;
        }
    }
    return results;
}

std::ostream& operator<<(std::ostream& out, const FaultLoopResult& result) {
    out << Name(result.point) << " (" << Name(result.kind) << "): " << result.refused << " uses refused in "
        << result.runs << " runs" << (result.ranThrough ? "" : ", never ran through");
    for (const std::string& p : result.problems) out << "\n  " << p;
    return out;
}

}  // namespace support
