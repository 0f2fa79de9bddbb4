# porch: the two everyday commands are `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -G Ninja -Wno-dev
# Warnings fail the build with WERROR=ON: always in the sanitizer builds, in build/ when asked
# (.ci/run does). Targets in WERROR_EXCEPT keep their warnings as warnings (the server, until
# its -Wshadow findings are fixed).
WERROR ?= OFF
WERROR_EXCEPT ?= porch_http_server
WERROR_FLAGS = -DPORCH_WERROR_EXCEPT='$(WERROR_EXCEPT)'

# Sanitizer runs: every test under AddressSanitizer + UndefinedBehaviorSanitizer, and the tests
# of shared state and concurrency under ThreadSanitizer.
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1
# The tests that run under ThreadSanitizer carry the label tsan where they are declared
# (porch_add_test(... LABELS tsan)); the target tests_tsan builds just their binaries.

.PHONY: deps configure build run test test-release test-asan test-tsan test-fuzz fuzz bench clean \
  format lint

deps:
	@scripts/install-deps

configure: deps
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPORCH_WERROR=$(WERROR) $(WERROR_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	cd example && exec ../$(BUILD)/porch

test: test-release test-tsan test-fuzz test-asan

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	@$(CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORCH_SANITIZE=address,undefined \
	  -DPORCH_WERROR=ON $(WERROR_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	@$(CONFIGURE) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORCH_SANITIZE=thread \
	  -DPORCH_WERROR=ON $(WERROR_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target tests_tsan
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L tsan

# libFuzzer targets (clang, build-fuzz/): `make fuzz` runs each for FUZZ_SECONDS; `make test`
# runs each for 60 seconds under ASan/UBSan and fails on any crash, leak or timeout.
FUZZ_SECONDS ?= 300

fuzz: deps
	fuzz/run -t $(FUZZ_SECONDS)

test-fuzz: deps
	fuzz/run -t 60 -j 1

# clang-format on every C++ file (CTest's conventions_format fails on any difference).
format: deps
	tests/conventions/check_format.py --fix

# clang-tidy with the checks of .clang-tidy on every source build/ compiles. The paths in
# LINT_EXCEPT are left out (the Markdown converter and the template engine, being rewritten, and
# the server, being split).
LINT_EXCEPT ?= lib/markdown lib/htmltemplate lib/http/server.cpp
lint: configure
	scripts/lint --build $(BUILD) --jobs $(JOBS) $(addprefix --except ,$(LINT_EXCEPT))

bench: build
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
