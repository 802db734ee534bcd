# make run   installs what is missing, builds, starts the program (under Xvfb when there is no display)
# make test  installs what is missing, builds, runs the native, web and end-to-end tests
# make lint checks that the web layers import one way (pages -> exchange -> data -> runtime),
#           and the folders of the main page too (start -> shell -> pages -> kits -> app, model),
#           and that the C++ (.clang-format) and the web code (Prettier) are formatted
# make format formats the C++ and the web code in place
# make bench runs the benchmarks
# make fuzz  runs the libFuzzer targets (tests/fuzz) for a bounded time; not part of make test
# make install    builds and installs into PREFIX (default ~/.local, for this user alone;
#                 PREFIX=/usr/local as root for everyone); make uninstall PREFIX=... removes it again
# make package    builds the Debian package build/mirv_<version>_<arch>.deb (installs under /usr)
BUILD := build
JOBS ?= $(shell nproc)
WEB_SOURCES := $(shell find web -type f 2>/dev/null) vite.config.ts version.config.ts package.json tsconfig.json CMakeLists.txt .dependency-cruiser.cjs

.PHONY: all deps web lint format native run test test-native test-web test-e2e bench clean install uninstall package

all: native

deps:
	@scripts/install-deps.sh

$(BUILD)/web.stamp: $(WEB_SOURCES) | deps
	npx tsc --noEmit -p .
	npx depcruise --config .dependency-cruiser.cjs web
	npx vite build --logLevel warn
	@mkdir -p $(BUILD) && touch $@

web: $(BUILD)/web.stamp

CXX_FILES = git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc'
PRETTIER_FILES := '**/*.{ts,tsx,mjs,js,cjs,css,json,html}'

lint: deps
	npx depcruise --config .dependency-cruiser.cjs web
	$(CXX_FILES) | xargs -0 clang-format --dry-run -Werror
	npx prettier --check --log-level warn $(PRETTIER_FILES)

format: deps
	$(CXX_FILES) | xargs -0 clang-format -i
	npx prettier --write --log-level warn $(PRETTIER_FILES)

$(BUILD)/CMakeCache.txt: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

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
	npx vitest run

test-e2e: native
	xvfb-run -a dbus-run-session -- node --test --test-concurrency=1 --test-timeout=180000 tests/e2e/

test: lint test-native test-web test-e2e

PREFIX ?= $(HOME)/.local

install: native
	@prefix="$$(realpath -m -- "$(PREFIX)")" && cmake --install $(BUILD) --prefix "$$prefix"

uninstall:
	@prefix="$$(realpath -m -- "$(PREFIX)")" && cmake -DPREFIX="$$prefix" -DBUILD_DIR="$(abspath $(BUILD))" -P cmake/uninstall.cmake

package: native
	cd $(BUILD) && cpack --config CPackConfig.cmake

bench: native
	@failed=""; for b in bench/*.sh; do \
	  [ -x "$$b" ] || continue; \
	  "$$b" || failed="$$failed $$b"; \
	done; \
	if [ -n "$$failed" ]; then echo "[bench] failed:$$failed"; exit 1; fi

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) dist

# make fuzz  configures the project with clang in build-fuzz/ (every unit instrumented), builds
#            the libFuzzer targets of tests/fuzz and runs each for FUZZ_SECONDS (default 60),
#            starting from tests/fuzz/corpus/<target>/ (new inputs go to build-fuzz/corpus/)
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := ipc_decode agent_jsonrpc fs_glob

.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DMIRV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "[fuzz] $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t; \
	done
