# The README's commands: `make demo` (set up and run the main job) and
# `make test` (set up and run every test). `make build` only builds.
BUILD      ?= build
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
WERROR     ?= OFF
CMAKE_ARGS ?=

.PHONY: all deps build demo test test-tsan bench clean

all: build

deps:
	./scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DTOLVO_WERROR=$(WERROR) $(CMAKE_ARGS)

build: $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -DTOLVO_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: deps build
	@./scripts/demo $(BUILD)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) test-tsan

# The tests that run threads, again under the thread sanitizer.
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -DTOLVO_TSAN=ON -DTOLVO_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L tsan --timeout 600

bench: deps build
	./bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
