# Build, run and test the board-support package on the host.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
BUILD_PACKAGES = cmake make g++ libgtest-dev libgmock-dev zlib1g-dev libvncserver-dev python3-pyftpdlib vsftpd tshark iputils-ping
BENCH_PACKAGES = libbenchmark-dev
FUZZ_PACKAGES = clang libclang-rt-14-dev
FUZZ_SECONDS ?= 60

.PHONY: all deps test release run bench fuzz powercut clean

all: test

deps:
	@scripts/install-deps.sh $(BUILD_PACKAGES)

# Everything, with AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DBSP_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest -j $(JOBS) --output-on-failure

# Every target once in Release without the sanitizers (the programs, the
# tests, the power-cut campaign and the benchmarks), built, not run: GCC 12
# reports some warnings only with the optimiser on.
release: deps
	@scripts/install-deps.sh $(BENCH_PACKAGES)
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBSP_SANITIZE=OFF -DBSP_BENCH=ON
	cmake --build build/release -j $(JOBS)

# Builds every host program into build/run/bin and boots the simulated
# module from the default board state, on a copy in the build folder: the
# flash images made there persist from run to run, the registry and region
# list are the checkout's.
run: deps
	cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBSP_TESTS=OFF
	cmake --build build/run -j $(JOBS) --target programs
	mkdir -p build/run/boardstate
	cp boardstate/registry.reg boardstate/regions.txt build/run/boardstate/
	@echo "run: the host programs are in build/run/bin: $$(cd build/run/bin && LC_ALL=C ls | tr '\n' ' ')"
	build/run/bin/module build/run/boardstate

bench: deps
	@scripts/install-deps.sh $(BENCH_PACKAGES)
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DBSP_TESTS=OFF -DBSP_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# Every libFuzzer target, with the sanitizers, for a bounded time each; one
# line per target: "fuzz: N runs, 0 crashes (TARGET)". An entry is
# TARGET:SEEDS or TARGET:SEEDS:MAX_LEN (the largest input; 4096 bytes).
FUZZ_TARGETS = fuzz_messages:fuzz/seeds fuzz_mux_frames:fuzz/seeds_mux_frames fuzz_ini:fuzz/seeds-ini \
    fuzz_import:fuzz/seeds-ini fuzz_templates:fuzz/seeds_templates:8192 fuzz_store:fuzz/seeds_store:16384 \
    fuzz_image:fuzz/seeds_image:8192 fuzz_volume:fuzz/seeds_volume:256
fuzz: deps
	@scripts/install-deps.sh $(FUZZ_PACKAGES)
	cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBSP_TESTS=OFF -DBSP_SANITIZE=ON -DBSP_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target $(foreach t,$(FUZZ_TARGETS),$(firstword $(subst :, ,$(t))))
	@status=0; for t in $(FUZZ_TARGETS); do name=$${t%%:*}; rest=$${t#*:}; seeds=$${rest%%:*}; \
	    maxlen=$$(echo $$rest | sed -n 's/^[^:]*://p'); \
	    fuzz/run.sh build/fuzz/fuzz/$$name $$seeds build/fuzz/run/$$name $(FUZZ_SECONDS) $$maxlen || status=1; \
	    done; exit $$status

# The power-cut campaign: every flash operation of every workload, cut in
# each mode, and each operation of the recoveries.
powercut: deps
	cmake -S . -B build/powercut -DCMAKE_BUILD_TYPE=Release -DBSP_SANITIZE=OFF
	cmake --build build/powercut -j $(JOBS) --target powercut
	build/powercut/tests/flash/powercut/powercut

clean:
	rm -rf build
