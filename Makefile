# The two set-up commands: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
STATE_DIR ?= $(BUILD_DIR)/state
CELL ?= cells/default.yaml
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test asan tsan soak bench fuzz clean

all: build

deps:
	@./tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@mkdir -p $(STATE_DIR)
	./$(BUILD_DIR)/app/velarix2 --cell $(CELL) --state $(STATE_DIR)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

# Sanitizer builds: each in a tree of its own, the tests run against it. A sanitizer slows the
# program several times over; VELARIX2_TIME_SCALE stretches the deadlines of timing-sensitive tests
# (and the test timeouts are stretched in the tree itself), never the normal build's.
SAN_TIME_SCALE ?= 4
SAN_ENV = VELARIX2_TIME_SCALE=$(SAN_TIME_SCALE)

# Every layer under AddressSanitizer and UndefinedBehaviorSanitizer, leak checking on; every unit
# test and the system tests.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
           LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0

asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELARIX2_ASAN=ON
	@cmake --build build-asan -j $(JOBS)
	@$(SAN_ENV) $(ASAN_ENV) ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# Every layer under ThreadSanitizer (the benchmarks aside); every unit test and the system tests.
TSAN_SKIP = bench
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tools/tsan.supp

tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELARIX2_TSAN=ON "-DVELARIX2_SKIP=$(TSAN_SKIP)"
	@cmake --build build-tsan -j $(JOBS)
	@$(SAN_ENV) $(TSAN_ENV) ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# Every benchmark program, one after the other.
bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; "$$b" || exit 1; done

# Goals, streamed points and reconnects with fault injection against the test agent, for an hour by
# default (not part of `make test`).
SOAK_SECONDS ?= 3600
soak: build
	@$(BUILD_DIR)/bench/bench_system --soak $(SOAK_SECONDS)

# The CDR decoder under libFuzzer (needs clang), seeded with the codec tests' golden samples.
FUZZ_SECONDS ?= 60
fuzz: configure
	@cmake --build $(BUILD_DIR) --target fuzz_cdr_decode_clang
	@/usr/bin/python3 tests/cdr/golden.py --corpus $(BUILD_DIR)/fuzz-corpus
	$(BUILD_DIR)/fuzz-clang/tests/cdr/fuzz/fuzz_cdr_decode -max_total_time=$(FUZZ_SECONDS) $(BUILD_DIR)/fuzz-corpus

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
