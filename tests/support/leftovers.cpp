// The leftovers snapshot over the platform's own counts.
#include "support/leftovers.h"

#include "platform/kobjects.h"
#include "platform/memory.h"
#include "platform/registry.h"

namespace support {
namespace {

struct Field {
    const char* one;
    const char* many;
    size_t Leftovers::*count;
};

// The row order is the word order of Describe and Difference, whose results the tests compare as
// whole strings. A counter added to Leftovers needs a row here as well: operator== would see it
// without one, and Difference would then return an empty string for two unequal snapshots.
constexpr Field kFields[] = {
    {"handle", "handles", &Leftovers::handles},
    {"thread", "threads", &Leftovers::threads},
    {"allocation", "allocations", &Leftovers::allocations},
    {"view", "views", &Leftovers::views},
    {"RAM file", "RAM files", &Leftovers::ramFiles},
    {"registry key", "registry keys", &Leftovers::registryKeys},
};

std::string Count(size_t n, const Field& f) { return std::to_string(n) + " " + (n == 1 ? f.one : f.many); }

}  // namespace

// The counts are read one after another, not as one atomic picture, so a thread starting or ending
// meanwhile may show in some of them and not in others.
Leftovers Leftovers::Now() {
    Leftovers l;
    l.handles = platform::kobjects::OpenHandles();
    l.threads = platform::kobjects::RunningThreads();
    l.allocations = platform::memory::LiveAllocations();
    l.views = platform::kobjects::LiveViews();
    l.ramFiles = platform::kobjects::LiveRamFiles();
    l.registryKeys = platform::registry::OpenKeys();
    return l;
}

std::string Describe(const Leftovers& l) {
    std::string out;
    for (const Field& f : kFields) {
        if (!out.empty()) out += ", ";
        out += Count(l.*f.count, f);
    }
    return out;
}

std::string Difference(const Leftovers& before, const Leftovers& after) {
    std::string out;
    for (const Field& f : kFields) {
        const size_t b = before.*f.count, a = after.*f.count;
        if (a == b) continue;
        if (!out.empty()) out += ", ";
        // The counts are unsigned, so the smaller is always taken from the larger: 2 before and 0
        // after gives "2 handles fewer", not a wrapped number.
        out += a > b ? Count(a - b, f) + " more" : Count(b - a, f) + " fewer";
    }
    return out;
}

void PrintTo(const Leftovers& l, std::ostream* out) { *out << Describe(l); }

}  // namespace support
