# Korvelin — build, test and demo entry points. See README.md.
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# make fuzz: how long the fuzzer runs.
FUZZ_SECONDS ?= 180
BENCH_BUILD ?= build-release
# Tests and the demo use an unoptimised build: it compiles much faster, and
# the benchmarks have an optimised build of their own.
BUILD_TYPE ?= Debug
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make install: an optimised build installed under PREFIX (DESTDIR is honoured);
# make package: the Debian package built from the same build.
RELEASE_BUILD ?= $(BENCH_BUILD)
PREFIX ?= /usr/local
DESTDIR ?=
# ccache: paths relative to the checkout, so another clone of the same tree hits the cache too.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

.PHONY: all deps configure build asan release test test-layers test-unit test-asan test-pages run bench fuzz install package clean

all: build

deps:
	@scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_GUI=OFF $(CMAKE_FLAGS)

asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The fuzz build: clang with libFuzzer and the sanitizers, optimised so the
# fuzzer tries many inputs. Not part of make test. Warnings stay warnings:
# the code base is kept clean for g++, and clang's extra opinions must not
# stop a fuzz run.
$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_FUZZ=ON \
	  -DKORVEL_GUI=OFF -DKORVEL_WERROR=OFF $(CMAKE_FLAGS)

# Fuzzes the settings-file writer, its member reader, the chain listing, the
# tool library listing and the note block of the shared instructions, then
# the fast reader of the site's large answers against the tree reader, each
# for FUZZ_SECONDS, starting from the seeds in tests/fuzz/corpus; new
# inputs the fuzzer finds go to $(FUZZ_BUILD)/corpus, a failing one to $(FUZZ_BUILD)/.
fuzz: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target magpie_settings_fuzz json_records_fuzz
	mkdir -p $(FUZZ_BUILD)/corpus/settings $(FUZZ_BUILD)/corpus/records
	$(FUZZ_BUILD)/tests/fuzz/magpie_settings_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus/settings tests/fuzz/corpus/settings
	$(FUZZ_BUILD)/tests/fuzz/json_records_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus/records tests/fuzz/corpus/records

# The optimised build of the program and the benchmarks. The tests compile it
# too (without running anything), so no change breaks the benchmarks unseen.
release: $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target all benchmarks

# Everything: dependencies, the layering check, the three builds, the
# sanitizer run, the unit and integration tests, the window tests, and last
# the page tests in Chromium.
test: deps
	@$(MAKE) --no-print-directory test-layers
	@$(MAKE) --no-print-directory build asan release
	@$(MAKE) --no-print-directory test-asan test-unit test-pages

# No package may include a package above it (README, "Layering").
test-layers:
	scripts/check-layers.sh

test-asan:
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  scripts/with-session-bus.sh ctest --test-dir $(ASAN_BUILD) -L unit -j $(JOBS) --output-on-failure

test-unit:
	scripts/with-session-bus.sh ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-pages:
	@if [ -f tests/pages/package.json ]; then scripts/run-page-tests.sh $(BUILD); fi

run: build
	scripts/run-demo.sh $(BUILD)

bench: deps
	@$(MAKE) --no-print-directory release
	scripts/run-bench.sh $(BENCH_BUILD)

$(RELEASE_BUILD)/build.ninja:
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

install: $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target korvelin korvel_icons
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix "$(PREFIX)"

package: $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target korvelin korvel_icons
	cd $(RELEASE_BUILD) && cpack -G DEB
	@ls $(RELEASE_BUILD)/korvelin_*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
