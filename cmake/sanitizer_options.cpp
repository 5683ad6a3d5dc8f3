// Linked into every executable of a sanitizer build (tests, programs,
// benchmarks, fuzz targets), so that a program a test starts as a process
// reports what the test itself would. ASAN_OPTIONS and UBSAN_OPTIONS given in
// the environment still override these, flag by flag.
//
// A pointer to a local handed to a model, a cable or a thread that outlives
// the frame is reported at its first use after the return, not when the
// stack slot is taken over by another frame (which may crash far away or
// not at all).
extern "C" const char* __asan_default_options() {
    return "detect_stack_use_after_return=1:detect_stack_use_after_scope=1";
}

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
