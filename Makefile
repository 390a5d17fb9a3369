# The two commands a user needs: `make run` (the camera) and `make test` (everything checked).
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_GEN   = -G Ninja
RUN_ARGS   ?=

.PHONY: all setup build run test test-san test-decoders-san fuzz bench bench-long clean test-peers

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDASHCAM_WERROR=ON

$(BUILD_SAN)/build.ninja: | setup
	cmake -S . -B $(BUILD_SAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	      -DDASHCAM_WERROR=ON -DDASHCAM_SANITIZE=address,undefined

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target dashcam
	$(BUILD)/dashcam $(RUN_ARGS)

# The normal build with warnings as errors and every test: meant to stay within half an hour on two
# cores from a cold start (the README gives the last measurement). `make test-san` builds everything again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test there (whole-camera scenarios included; minutes on
# a many-core machine, an hour on two); `make test-decoders-san` just the decoders of outside
# input that stand as their own libraries.
SAN_ENV = ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1

# The run ends with its ten slowest tests, whether it passed or not (scripts/slowest-tests). ctest
# keeps the cores busy with tests side by side, so the PC tools a test runs (ImageMagick and
# tesseract, both OpenMP programs whose idle threads spin) take one thread each.
TEST_ENV = OMP_THREAD_LIMIT=1 MAGICK_THREAD_LIMIT=1

# One test more than the cores: the whole-camera cases wait on ffmpeg, tesseract and their files
# often enough to leave a core idle.
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) + 1 )))

test: build
	rm -rf $(BUILD)/test-tmp && mkdir -p $(BUILD)/test-tmp
	cd $(BUILD) && $(TEST_ENV) ctest --output-on-failure -j $(TEST_JOBS); status=$$?; \
	  $(CURDIR)/scripts/slowest-tests . 10 $(JOBS); exit $$status

# A real Linux host as the camera's USB peer: Debian's kernel in QEMU behind the usbredir bridge
# (tests/peers/run; a few minutes). Apart from `make test`: it needs `scripts/setup peers`, and
# without QEMU or the kernel it ends with status 77, SKIPPED.
test-peers: build
	cmake --build $(BUILD) -j $(JOBS) --target usb_cdrom_peer
	@scripts/setup peers $(BUILD)/peers
	tests/peers/run $(BUILD)

test-san: $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j $(JOBS)
	rm -rf $(BUILD_SAN)/test-tmp && mkdir -p $(BUILD_SAN)/test-tmp
	cd $(BUILD_SAN) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS)

test-decoders-san: $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j $(JOBS) --target sanitize_tests
	cd $(BUILD_SAN) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) -L sanitize

# Every parser of outside input under libFuzzer (clang, both sanitizers, its own build folder):
# each target runs FUZZ_SECONDS and prints its FUZZ line; findings land in
# $(BUILD_FUZZ)/fuzz-artifacts/. `make test` replays the kept findings without clang.
fuzz:
	@scripts/setup fuzz
	cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDASHCAM_FUZZ=ON \
	      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets fuzz_seeds
	scripts/fuzz-run $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Every benchmark's BENCH lines, all within 10 minutes on two cores (`taskset -c 2,3 make bench`:
# the recording benchmarks time their runs on the first two cores they are given). The full
# power-cut runs (an hour or more, of which `make test` runs a sample), the five-minute recordings
# and the hour's drive are `make bench-long`.
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b"; done

bench-long: build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $(BUILD)/bench-long/*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
