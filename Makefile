# make            builds the program, build/mirv (nothing else: no tests, no benchmarks)
# make run        installs what building and running need (Debian packages, a Node.js the web tools
#                 accept, npm packages), builds the program alone, starts it (under Xvfb when
#                 there is no display)
# make test       installs what the tests need too, builds everything (program, automation build,
#                 native tests, benchmarks, fuzz replays), runs the native, web and end-to-end tests
# make test-e2e   builds everything and runs the end-to-end tests alone (E2E="files" runs only those)
# make lint       checks that the web layers import one way (pages -> exchange -> data -> runtime),
#                 and the folders of the main page too (start -> shell -> pages -> kits -> app, model),
#                 and that the C++ (.clang-format) and the web code (Prettier) are formatted
# make format     formats the C++ and the web code in place
# make bench      runs the benchmarks
# make fuzz       runs the libFuzzer targets (tests/fuzz) for a bounded time; not part of make test
# make install    installs what `make` built into PREFIX (default ~/.local, for this user alone;
#                 `sudo make install PREFIX=/usr/local` for everyone); it never builds, and says
#                 so when the build is missing or older than the sources; it says how to start
#                 the program when PREFIX/bin is not on PATH (~/.local/bin: until the next login)
# make uninstall  removes what make install put into PREFIX (same PREFIX; works after make clean)
# make package    builds the program and the Debian package build/mirv_<version>_<arch>.deb
BUILD := build
JOBS ?= $(shell nproc)
# The pinned Node.js and npm that scripts/install-deps.sh fetched (where the system's Node.js is
# missing or too old, or has no npm): their wrappers in .node/bin make it trust the system's
# certificate authorities.
export PATH := $(CURDIR)/.node/bin:$(PATH)
# npm's "new version available" notice is not ours to act on: the pins choose npm.
export npm_config_update_notifier := false
# The compile cache that npm (and so npx) asks Node.js for goes beside npm's own cache, not into
# the system's temporary folder (the tests' session turns it off: they leave nothing behind).
export NODE_COMPILE_CACHE ?= $(or $(npm_config_cache),$(HOME)/.npm)/_compile-cache

# What the program's pages are built from: the web sources without their tests.
WEB_ALL := $(shell find web -type f 2>/dev/null)
WEB_CONFIG := vite.config.ts version.config.ts package.json package-lock.json tsconfig.json CMakeLists.txt .dependency-cruiser.cjs
WEB_SOURCES := $(shell find web -type d -name testing -prune -o -type f ! -name '*.test.ts' ! -name '*.test.tsx' -print 2>/dev/null) $(WEB_CONFIG)
# Everything else the program and its install are made of.
PROGRAM_SOURCES := $(WEB_SOURCES) $(shell find src tools cmake data docs/legal -type f 2>/dev/null)

# The set-up for the goals given: what the tests need, or only what building and running need.
TEST_GOALS := native test test-native test-web test-e2e bench lint format fuzz
ifneq ($(filter $(TEST_GOALS),$(MAKECMDGOALS)),)
DEPS := deps-tests
else
DEPS := deps
endif

.PHONY: all deps deps-tests web program native tests-on run lint format test test-native test-web test-e2e \
        bench clean install uninstall package FORCE

all: program

deps:
	@scripts/install-deps.sh

deps-tests:
	@scripts/install-deps.sh --tests

$(BUILD)/web.stamp: $(WEB_SOURCES) | $(DEPS)
	npx tsc --noEmit -p .
	npx depcruise --config .dependency-cruiser.cjs web
	npx vite build --logLevel warn
	@mkdir -p $(BUILD) && touch $@ $(BUILD)/web-types.stamp

web: $(BUILD)/web.stamp

# The types of the tests as well (a test edit does not rebuild the pages; a page build checks
# the types of all files, tests included).
$(BUILD)/web-types.stamp: $(WEB_ALL) $(WEB_CONFIG) | $(DEPS)
	npx tsc --noEmit -p .
	@mkdir -p $(BUILD) && touch $@

CXX_FILES = git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc'
PRETTIER_FILES := '**/*.{ts,tsx,mjs,js,cjs,css,json,html}'

# The scripts of bench/ and tools/ are type-checked from their JSDoc (tsconfig.scripts.json).
# (The file list comes from git: without it the check would pass on no file at all.)
lint: $(DEPS)
	npx depcruise --config .dependency-cruiser.cjs web
	npx tsc --noEmit -p tsconfig.scripts.json
	@$(CXX_FILES) >/dev/null
	$(CXX_FILES) | xargs -0 clang-format --dry-run -Werror
	npx prettier --check --log-level warn $(PRETTIER_FILES)

format: $(DEPS)
	@$(CXX_FILES) >/dev/null
	$(CXX_FILES) | xargs -0 clang-format -i
	npx prettier --write --log-level warn $(PRETTIER_FILES)

# A build folder made for the program alone leaves the tests out (no GoogleTest needed); the
# goals that build the tests switch them on in it (-DMIRV_TESTS=ON), once.
$(BUILD)/CMakeCache.txt: | $(DEPS)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRV_TESTS=$(if $(filter deps-tests,$(DEPS)),ON,OFF)

tests-on: $(BUILD)/CMakeCache.txt | $(DEPS)
	@grep -qx 'MIRV_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -DMIRV_TESTS=ON $(BUILD)

# The program alone; program.stamp marks the sources it was last built from (see install).
# CMake is asked only when a source of the program or of its pages is newer than the last
# build (mirv.built), or the program is missing: a `make` with nothing changed ends at once.
program: $(BUILD)/mirv.built

$(BUILD)/mirv.built: $(PROGRAM_SOURCES) $(BUILD)/web.stamp $(BUILD)/CMakeCache.txt $(if $(wildcard $(BUILD)/mirv),,FORCE) | $(DEPS)
	cmake --build $(BUILD) -j $(JOBS) --target mirv
	@touch $@ $(BUILD)/program.stamp

FORCE:

# Everything: the program, the automation build, the tests, benchmarks and fuzz replays.
native: $(DEPS) web tests-on
	cmake --build $(BUILD) -j $(JOBS)
	@touch $(BUILD)/program.stamp $(BUILD)/mirv.built

# The program takes SIGTERM (a session that ends, `kill`) as a quit: it ends its work and exits
# with 0, and so does make. Only a SIGTERM that comes before the program takes it (early in its
# start) ends it by the signal (status 143): then make says so, and ends without an error too.
# Under Xvfb there is no accessibility bus: GTK is told not to look for one.
run: program
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: running under Xvfb"; \
	  set -- env NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- $(BUILD)/mirv; \
	else \
	  set -- $(BUILD)/mirv; \
	fi; \
	status=0; "$$@" || status=$$?; \
	if [ $$status -eq 143 ]; then echo "$(BUILD)/mirv was ended (SIGTERM)"; status=0; fi; \
	exit $$status

# The native and end-to-end tests run in a session of their own (tests/e2e/support/private-session.sh):
# a home and XDG folders made for the run and removed after it, and none of the display, session
# bus, runtime folder or keyring of whoever runs them. Every bus a test starts uses the tests'
# configuration (tests/e2e/support/session-bus.conf), which starts nothing installed on the
# machine: the desktop services a test needs are stand-ins it starts itself.
PRIVATE_SESSION := tests/e2e/support/private-session.sh

test-native: native
	$(PRIVATE_SESSION) sh -c 'cd $(BUILD) && ctest --output-on-failure -j $(JOBS)'

test-web: $(DEPS) $(BUILD)/web-types.stamp
	$(PRIVATE_SESSION) npx vitest run

# The files by name (the shell's list): Node.js 22 reads a folder argument as one test file.
# `make test-e2e E2E="tests/e2e/drop.test.mjs tests/e2e/tray.test.mjs"` runs some of them.
# They run on a display (Xvfb) and a session bus of their own, in the session above; the bus
# starts nothing installed on the machine: the desktop services are the tests' stand-ins. A failed
# test keeps the program's home and standard error in build/e2e-failures/<file>/<test>/.
# The runner's timeout bounds each file as a whole as well as each test: 10 minutes, so that
# only a hang ends a file (a file of many program starts takes over 3 minutes on a busy machine).
E2E ?= tests/e2e/*.test.mjs
E2E_BUS := tests/e2e/support/session-bus.conf
test-e2e: native
	$(PRIVATE_SESSION) xvfb-run -a dbus-run-session --config-file=$(E2E_BUS) -- \
	  node --test --test-concurrency=1 --test-timeout=600000 $(E2E)

test: lint test-native test-web test-e2e

PREFIX ?= $(HOME)/.local

# An install takes what `make` built and never builds itself (a build as root would leave files
# in the build folder that its owner cannot replace). The stamp's rule only fails: it runs when
# the stamp is missing or older than a source.
$(BUILD)/program.stamp: $(PROGRAM_SOURCES)
	@if [ -f $@ ]; then \
	  echo "make install: the build in $(BUILD)/ is older than $(firstword $?): run \`make\` first (as yourself), then make install again" >&2; \
	else \
	  echo "make install: nothing is built in $(BUILD)/ yet: run \`make\` first (as yourself), then make install again" >&2; \
	fi; \
	exit 1

install: export MIRV_PREFIX = $(PREFIX)
install: export MIRV_BUILD = $(BUILD)
install: $(BUILD)/program.stamp
	@scripts/install.sh install

uninstall: export MIRV_PREFIX = $(PREFIX)
uninstall: export MIRV_BUILD = $(BUILD)
uninstall:
	@scripts/install.sh uninstall

package: program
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
fuzz: $(DEPS)
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DMIRV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "[fuzz] $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t; \
	done
