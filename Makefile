# Kavrilon Gateway: the two commands a new user needs are `make run` and `make test`.
BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Every test run is bounded: a test without a limit of its own gets TEST_TIMEOUT seconds,
# the whole ctest run CTEST_LIMIT.
TEST_TIMEOUT ?= 300
CTEST_LIMIT ?= 1800
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
# CI gives each fuzz target 10 seconds on its seeds and what it finds: a smoke test that every
# target builds and holds, not a search (`make fuzz` searches longer).
CI_FUZZ_TIME ?= 10
LINT_BUILD ?= build-lint
# LINT_UNITY=ON runs clang-tidy over each library's sources as one unit (GW_UNITY), the way
# `make ci` builds them: Asio and Beast are parsed once per library instead of once per file.
LINT_UNITY ?= OFF
# UNITY=ON compiles each library of several sources as one unit (GW_UNITY): quicker from
# scratch, slower to rebuild after an edit, so only `make ci` turns it on.
UNITY ?= OFF
# TEST_DRIVERS=DIR: the sanitizer suites run the process tests built in the plain tree DIR
# against their own sanitized binaries instead of compiling them again (gw_process_test in
# cmake/flags.cmake); `make ci` passes its plain tree.
TEST_DRIVERS ?=

.PHONY: setup configure build test run bench test-asan test-tsan fuzz format lint ci clean

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DGW_UNITY=$(UNITY) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# A sanitizer build's reports also land in $(BUILD)/sanitizer-reports/ (cmake/flags.cmake),
# those of processes a test started included: any file there fails the run.
test: build
	@rm -rf $(BUILD)/sanitizer-reports && mkdir -p $(BUILD)/sanitizer-reports
	@rc=0; timeout --foreground $(CTEST_LIMIT) ctest --test-dir $(BUILD) --output-on-failure \
	    -j $(JOBS) --timeout $(TEST_TIMEOUT) || rc=$$?; \
	reports=$$(find $(BUILD)/sanitizer-reports -type f -size +0 | sort); \
	if [ -n "$$reports" ]; then \
	    for r in $$reports; do echo "==== $$r"; cat "$$r"; done; \
	    echo "sanitizer reports: $$(echo $$reports | wc -w) (above)"; rc=1; \
	fi; exit $$rc

run: build
	@scripts/run $(BUILD)

bench: build
	@scripts/bench $(BUILD)

# The test suite under AddressSanitizer+UndefinedBehaviorSanitizer (clang 14, which builds the
# tree in half the time g++ takes and runs the suite faster), and under ThreadSanitizer (g++);
# any report fails the run; suppressions: tests/tsan.supp.
# ASAN_FUZZ=ON also builds the fuzz targets there (make ci runs them from that tree).
ASAN_CXX ?= clang++-14
ASAN_FUZZ ?= OFF
test-asan:
	@$(MAKE) --no-print-directory test BUILD=$(ASAN_BUILD) TYPE=Debug CMAKE_FLAGS="-DCMAKE_CXX_COMPILER=$(ASAN_CXX) -DGW_ASAN=ON -DGW_FUZZ=$(ASAN_FUZZ) -DGW_BENCH=OFF -DGW_TEST_DRIVERS=$(TEST_DRIVERS)"

test-tsan:
	@$(MAKE) --no-print-directory test BUILD=$(TSAN_BUILD) TYPE=RelWithDebInfo CMAKE_FLAGS="-DGW_TSAN=ON -DGW_BENCH=OFF -DGW_TEST_DRIVERS=$(TEST_DRIVERS)"

# Every libFuzzer target (fuzz/fuzz_*.cpp; clang, ASan+UBSan) for FUZZ_TIME seconds on a
# copy of its seeds in fuzz/corpus/; crashes in $(FUZZ_BUILD)/artifacts/ (scripts/fuzz).
fuzz: setup
	@FUZZ_UNITY=$(UNITY) scripts/fuzz $(FUZZ_BUILD) $(FUZZ_TIME)

# `make format` rewrites every C++ file under src tests bench fuzz examples with .clang-format;
# `make lint` checks that none differs from it and runs clang-tidy (.clang-tidy) over the
# translation units of src, bench and examples (scripts/lint), JOBS at once; either failing
# fails it. It needs only a configured tree of its own ($(LINT_BUILD)) and its generated
# headers, not a whole build; each file is checked alone unless LINT_UNITY=ON.
format: setup
	@LINT_JOBS=$(JOBS) scripts/lint format

lint: setup
	@rc=0; LINT_JOBS=$(JOBS) scripts/lint check-format || rc=1; \
	$(MAKE) --no-print-directory configure BUILD=$(LINT_BUILD) UNITY=$(LINT_UNITY) && \
	cmake --build $(LINT_BUILD) --target gw_server_grpc_pb >/dev/null && \
	LINT_JOBS=$(JOBS) scripts/lint tidy $(LINT_BUILD) || rc=1; exit $$rc

# What CI runs (.ci/run): the lint (bench/ included), the tests, the tests under both sanitizers,
# and the fuzzers (the plain tree leaves the benchmarks to make bench),
# each tree built from scratch as unity libraries; the sanitizer suites run the plain tree's
# process test drivers.
ci:
	@$(MAKE) --no-print-directory lint LINT_UNITY=ON
	@$(MAKE) --no-print-directory test UNITY=ON CMAKE_FLAGS=-DGW_BENCH=OFF
	@$(MAKE) --no-print-directory test-asan UNITY=ON TEST_DRIVERS=$(abspath $(BUILD)) ASAN_FUZZ=ON
	@$(MAKE) --no-print-directory test-tsan UNITY=ON TEST_DRIVERS=$(abspath $(BUILD))
	@FUZZ_CONFIGURED=1 scripts/fuzz $(ASAN_BUILD) $(CI_FUZZ_TIME)

clean:
	rm -rf build build-*
