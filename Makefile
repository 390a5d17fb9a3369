# The two commands a user needs: `make run` (the camera) and `make test` (everything checked).
BUILD      ?= build
BUILD_SAN  ?= build-san
JOBS       ?= $(shell nproc)
CMAKE_GEN   = -G Ninja
RUN_ARGS   ?=

.PHONY: all setup build run test bench bench-long clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDASHCAM_WERROR=ON

$(BUILD_SAN)/build.ninja: | setup
	cmake -S . -B $(BUILD_SAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DDASHCAM_WERROR=ON \
	      -DDASHCAM_SANITIZE=address,undefined

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target dashcam
	$(BUILD)/dashcam $(RUN_ARGS)

# The normal build with warnings as errors, every test; then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer (whole-camera scenarios included).
test: build $(BUILD_SAN)/build.ninja
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake --build $(BUILD_SAN) -j $(JOBS)
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --output-on-failure -j $(JOBS)

# Every benchmark's BENCH lines within minutes; the full power-cut runs (an hour or more, of which
# `make test` runs a sample) are `make bench-long`.
bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b"; done

bench-long: build
	@for b in $(BUILD)/bench-long/*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
