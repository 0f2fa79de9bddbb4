# porch: the two everyday commands are `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -G Ninja -Wno-dev

# Sanitizer runs: every test under AddressSanitizer + UndefinedBehaviorSanitizer, and the tests
# of shared state and concurrency under ThreadSanitizer.
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1
TSAN_TARGETS = log_test cache_test ticker_test server_test logs_test middlewares_test app_test \
  lastfm_handler_test main_page_test posts_page_test post_page_test post_store_test refresh_test \
  htmltemplate_test
TSAN_TESTS = Concurren|Ticker|ServerTest|LogTest|Cache|LastTrack|ReadersSee|Refresh|ManyPosts

.PHONY: deps configure build run test test-release test-asan test-tsan test-fuzz fuzz bench clean

deps:
	@scripts/install-deps

configure: deps
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	cd example && exec ../$(BUILD)/porch

test: test-release test-tsan test-fuzz test-asan

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	@$(CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORCH_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	@$(CONFIGURE) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORCH_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# libFuzzer targets (clang, build-fuzz/): `make fuzz` runs each for FUZZ_SECONDS; `make test`
# runs each for 60 seconds under ASan/UBSan and fails on any crash, leak or timeout.
FUZZ_SECONDS ?= 300

fuzz: deps
	fuzz/run -t $(FUZZ_SECONDS)

test-fuzz: deps
	fuzz/run -t 60 -j 1

bench: build
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
