// The 07.10 deframer, versions 3 and 4: any octets from the module, in any
// pieces, with work and ticks between, leave the engine sound: no sanitizer
// report, fills within ring sizes, every message buffer in exactly one place.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "deframer_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = mux_test::RunDeframer(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "engine unsound: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
