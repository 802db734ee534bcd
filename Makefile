# make run   installs what is missing, builds, starts the program (under Xvfb when there is no display)
# make test  installs what is missing, builds, runs the native, web and end-to-end tests
# make lint checks that the web layers import one way (pages -> exchange -> data -> runtime)
# make bench runs the benchmarks
# make fuzz  runs the libFuzzer targets (tests/fuzz) for a bounded time; not part of make test
BUILD := build
JOBS ?= $(shell nproc)
WEB_SOURCES := $(shell find web -type f 2>/dev/null) vite.config.ts version.config.ts package.json tsconfig.json CMakeLists.txt .dependency-cruiser.cjs

.PHONY: all deps web lint native run test test-native test-web test-e2e bench clean

all: native

deps:
	@scripts/install-deps.sh

$(BUILD)/web.stamp: $(WEB_SOURCES) | deps
	npx tsc --noEmit -p .
	npx depcruise --config .dependency-cruiser.cjs web
	npx vite build --logLevel warn
	@mkdir -p $(BUILD) && touch $@

web: $(BUILD)/web.stamp

lint: deps
	npx depcruise --config .dependency-cruiser.cjs web

$(BUILD)/CMakeCache.txt: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

native: deps web $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: native
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: running under Xvfb"; \
	  xvfb-run -a dbus-run-session -- $(BUILD)/mirv; \
	else \
	  $(BUILD)/mirv; \
	fi

test-native: native
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-web: deps
	npx vitest run --passWithNoTests

test-e2e: native
	xvfb-run -a dbus-run-session -- node --test --test-concurrency=1 --test-timeout=180000 tests/e2e/

test: lint test-native test-web test-e2e

bench: native
	@failed=""; for b in bench/*.sh; do \
	  [ -x "$$b" ] || continue; \
	  "$$b" || failed="$$failed $$b"; \
	done; \
	if [ -n "$$failed" ]; then echo "[bench] failed:$$failed"; exit 1; fi

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) dist

# make fuzz  builds the libFuzzer targets of tests/fuzz with clang in build-fuzz/ and runs each
#            for FUZZ_SECONDS (default 60), starting from the seeds in tests/fuzz/seeds/<target>/
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := ipc_decode agent_jsonrpc fs_glob

.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DMIRV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "[fuzz] $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/corpus/$$t tests/fuzz/seeds/$$t; \
	done
