# The README's commands: `make demo` (set up and run the main job) and
# `make test` (set up and run every test). `make build` builds everything,
# `make programs` only the three programs; `make install` installs them
# (PREFIX, default /usr/local; DESTDIR for a staging folder), `make package`
# builds the Debian package in the build folder.
BUILD      ?= build
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
WERROR     ?= OFF
CMAKE_ARGS ?=
PREFIX     ?= /usr/local
CONFIGURE   = cmake -S . -B $(BUILD) -DTOLVO_WERROR=$(WERROR) $(CMAKE_ARGS)

.PHONY: all deps build programs demo install package test test-tsan bench clean

all: build

deps:
	./scripts/install-deps

$(BUILD)/CMakeCache.txt:
	$(CONFIGURE)

build: $(BUILD)/CMakeCache.txt
	$(CONFIGURE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The three programs alone: no test program, no benchmark.
programs: $(BUILD)/CMakeCache.txt
	$(CONFIGURE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target programs

demo: deps programs
	@./scripts/demo $(BUILD)

install: programs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: deps programs
	cd $(BUILD) && cpack -G DEB

# The thread-sanitizer stage runs even when a test of the first stage
# failed, so that one run reports both; either failing fails the target.
test: deps build
	@status=0; \
	(cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600) || status=1; \
	$(MAKE) test-tsan || status=1; \
	exit $$status

# The tests that run threads, again under the thread sanitizer.
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -DTOLVO_TSAN=ON -DTOLVO_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L tsan --timeout 600

bench: deps build
	./bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
