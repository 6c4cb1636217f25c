# Kavrilon Gateway: the two commands a new user needs are `make run` and `make test`.
BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build test run bench test-asan test-tsan clean

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	@scripts/run $(BUILD)

bench: build
	@scripts/bench $(BUILD)

# The test suite under AddressSanitizer+UndefinedBehaviorSanitizer, and under ThreadSanitizer.
test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan TYPE=Debug CMAKE_FLAGS="-DGW_ASAN=ON -DGW_BENCH=OFF"

test-tsan:
	@$(MAKE) --no-print-directory test BUILD=build-tsan TYPE=RelWithDebInfo CMAKE_FLAGS="-DGW_TSAN=ON -DGW_BENCH=OFF"

clean:
	rm -rf build build-*
