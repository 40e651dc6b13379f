# The two set-up commands: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
STATE_DIR ?= $(BUILD_DIR)/state
CELL ?= cells/default.yaml
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test asan tsan soak bench fuzz-build fuzz clean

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

# Sanitizer builds: each in a tree of its own, the tests run against it (their timeouts are four
# times longer there).

# Every layer under AddressSanitizer and UndefinedBehaviorSanitizer, leak checking on; every unit
# test and the system tests.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
           LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0

asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELARIX2_ASAN=ON
	@cmake --build build-asan -j $(JOBS)
	@$(ASAN_ENV) ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# Every layer under ThreadSanitizer (the benchmarks aside); every unit test and the system tests.
TSAN_SKIP = bench
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tools/tsan.supp

tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELARIX2_TSAN=ON "-DVELARIX2_SKIP=$(TSAN_SKIP)"
	@cmake --build build-tsan -j $(JOBS)
	@$(TSAN_ENV) ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# Every benchmark program, one after the other.
bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; "$$b" || exit 1; done

# Goals, streamed points and reconnects with fault injection against the test agent, for an hour by
# default (not part of `make test`).
SOAK_SECONDS ?= 3600
soak: build
	@$(BUILD_DIR)/bench/bench_system --soak $(SOAK_SECONDS)

# The fuzz targets under libFuzzer (clang), in a tree of their own with AddressSanitizer and
# UndefinedBehaviorSanitizer, each for FUZZ_SECONDS from its seed corpus; what a run finds is left
# in build-fuzz/findings/<target>. New inputs go to build-fuzz/corpus/<target>, never to the seeds.
FUZZ_SECONDS ?= 60
FUZZ_DIR = build-fuzz
FUZZ_SKIP = app;bench;agent;system
FUZZ_FLAGS = -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1
# target: program in the fuzz tree, then its seed folders.
FUZZ_TARGETS = \
  cdr:tests/cdr/fuzz/fuzz_cdr_decode:$(FUZZ_DIR)/tests/cdr/fuzz/corpus \
  xrce:tests/xrce/fuzz/xrce_fuzz_receive:tests/xrce/fuzz/corpus \
  config:tests/driver/fuzz/fuzz_config:tests/driver/fuzz/corpus \
  cell:tests/simulator/fuzz/fuzz_cell:cells

fuzz-build: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELARIX2_ASAN=ON -DVELARIX2_FUZZ=ON "-DVELARIX2_SKIP=$(FUZZ_SKIP)"
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_cdr_decode xrce_fuzzer fuzz_config fuzz_cell

fuzz: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  name=$${t%%:*}; rest=$${t#*:}; program=$${rest%%:*}; seeds=$$(echo $${rest#*:} | tr : ' '); \
	  mkdir -p $(FUZZ_DIR)/corpus/$$name $(FUZZ_DIR)/findings/$$name; \
	  echo "fuzz $$name: $(FUZZ_SECONDS) s"; \
	  $(ASAN_ENV) $(FUZZ_DIR)/$$program $(FUZZ_FLAGS) -artifact_prefix=$(FUZZ_DIR)/findings/$$name/ \
	    $(FUZZ_DIR)/corpus/$$name $$seeds 2>$(FUZZ_DIR)/fuzz-$$name.log \
	    || { tail -60 $(FUZZ_DIR)/fuzz-$$name.log; exit 1; }; \
	  grep -E "^stat::number_of_executed_units|^Done" $(FUZZ_DIR)/fuzz-$$name.log || true; \
	done

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
