// A small volume made through the file calls (damaged_medium.h), with the
// input's byte changes anywhere in its image and in its records, then an
// application's work on it. A finding of the run traps: a write that
// succeeds and reads back wrong, a mount that succeeds followed by one that
// refuses, a file that read right at the first mount and changed or went
// missing though the work did not touch it, a listed name the path rules
// refuse, a mount that formats.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "damaged_medium.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    damaged_medium::Image();  // made once, the same bytes every run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const damaged_medium::Outcome outcome = damaged_medium::Run(damaged_medium::ChangesFromBytes(data, size));
    if (!outcome.finding.empty()) {
        std::fprintf(stderr, "fuzz_volume: %s\n", outcome.finding.c_str());
        __builtin_trap();
    }
    return 0;
}
