# The two set-up commands: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
STATE_DIR ?= $(BUILD_DIR)/state
CELL ?= cells/default.yaml
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test tsan soak bench fuzz clean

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

# The simulator's tests under ThreadSanitizer.
TSAN_SKIP = interfaces;velarix2_interfaces;uros;platform;driver;app;bench;cdr;xrce;agent;system

tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELARIX2_TSAN=ON "-DVELARIX2_SKIP=$(TSAN_SKIP)"
	@cmake --build build-tsan -j $(JOBS)
	@ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L simulator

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
	rm -rf $(BUILD_DIR) build-tsan
