# porch: the two everyday commands are `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -G Ninja -Wno-dev
# Warnings fail the build with WERROR=ON: always in the sanitizer builds, in build/ when asked
# (.ci/run does). Targets in WERROR_EXCEPT (none now) keep their warnings as warnings.
WERROR ?= OFF
WERROR_EXCEPT ?=
WERROR_FLAGS = -DPORCH_WERROR_EXCEPT='$(WERROR_EXCEPT)'

# Sanitizer runs: every test under AddressSanitizer + UndefinedBehaviorSanitizer, and the tests
# of shared state and concurrency under ThreadSanitizer.
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1
# The tests that run under ThreadSanitizer carry the label tsan where they are declared
# (porch_add_test(... LABELS tsan)); the target tests_tsan builds just their binaries.

.PHONY: deps deps-run deps-test deps-bench configure build run test test-release test-asan \
  test-tsan test-fuzz fuzz bench clean format lint

# Packages by group: `make run` installs only what building and running porch needs (no other
# web server); the tests and the benchmarks add their own.
deps:
	@scripts/install-deps
deps-run:
	@scripts/install-deps run
deps-test:
	@scripts/install-deps test
deps-bench:
	@scripts/install-deps bench

configure: deps-run
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPORCH_WERROR=$(WERROR) $(WERROR_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The address the example site listens on, as its config.json gives it.
RUN_IP = $(shell sed -n 's/.*"LocalIP": *"\([^"]*\)".*/\1/p' example/config.json)
RUN_PORT = $(shell sed -n 's/.*"LocalPort": *"\([^"]*\)".*/\1/p' example/config.json)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target porch porch-md
	@echo "porch: serving example/ on http://$(RUN_IP)$(RUN_PORT)/ (open it in a browser; Ctrl-C stops it)"
	cd example && exec ../$(BUILD)/porch

test: test-release test-tsan test-fuzz test-asan

test-release: deps-test build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps-test
	@$(CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORCH_SANITIZE=address,undefined \
	  -DPORCH_WERROR=ON $(WERROR_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: deps-test
	@$(CONFIGURE) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORCH_SANITIZE=thread \
	  -DPORCH_WERROR=ON $(WERROR_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target tests_tsan
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L tsan

# libFuzzer targets (clang, build-fuzz/): `make fuzz` runs each for FUZZ_SECONDS; `make test`
# runs each for 60 seconds under ASan/UBSan and fails on any crash, leak or timeout.
FUZZ_SECONDS ?= 300

fuzz: deps-test
	fuzz/run -t $(FUZZ_SECONDS)

test-fuzz: deps-test
	fuzz/run -t 60 -j 1

# clang-format on every C++ file (CTest's conventions_format fails on any difference).
format: deps-test
	tests/conventions/check_format.py --fix

# clang-tidy with the checks of .clang-tidy on every source build/ compiles. The paths in
# LINT_EXCEPT are left out: the server, where the analyzer follows Asio's post into Boost's own
# any_executor.hpp and reports a null dereference there, in Boost's code.
LINT_EXCEPT ?= lib/http/server.cpp
lint: deps-test configure
	scripts/lint --build $(BUILD) --jobs $(JOBS) $(addprefix --except ,$(LINT_EXCEPT))

bench: deps-bench build
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
