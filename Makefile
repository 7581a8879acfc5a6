# Set-up and everyday commands; see README.md.
SHELL := /bin/bash
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
# Seconds each fuzz target runs in `make fuzz` (`make test` replays each corpus
# with a fixed seed and number of runs).
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
PREFIX ?= /usr
# A PREFIX given (make install PREFIX=/opt/ztk, or from the environment)
# becomes the build tree's install prefix; without one a configured tree
# keeps its own and a fresh tree gets /usr.
PREFIX_GIVEN := $(filter command environment,$(firstword $(origin PREFIX)))
prefix_setting = $(if $(PREFIX_GIVEN)$(if $(wildcard $(1)/CMakeCache.txt),,fresh),-DCMAKE_INSTALL_PREFIX=$(PREFIX))

# Debian packages building and running the programs need (ztk-shell runs
# its commands through sudo and lists devices with lspci), and those the
# tests, the benchmarks, the fuzz targets and the demo add.
BUILD_PACKAGES := build-essential cmake ccache pkg-config libjsoncpp-dev libcurl4-openssl-dev libssl-dev liblzma-dev \
                  libedit-dev zlib1g-dev libibmad-dev sudo pciutils
TEST_PACKAGES := googletest libgtest-dev libgmock-dev libbenchmark-dev openssl xz-utils libfuse3-dev fuse3 libboost-dev \
                 util-linux clang libclang-rt-dev lld

CMAKE_FLAGS := -DZTK_WERROR=ON

# Tests whose code runs on several threads at once, run again under ThreadSanitizer.
THREADED_TESTS := ztk_core/tests/ztk_core_utils_test ztk_core/tests/ztk_rm_client_test tracers/krxptrace/tests/krxptrace_front_test \
                  tests/sim/tests/ztk_sim_test ztk_core/tests/ztk_upb_device_test \
                  tracers/krxptrace/collect/tests/krxptrace_collect_test

# Runs a step of the tests in a mount namespace of its own with a fresh /tmp,
# /dev/shm and /var/log, failing it when it leaves anything there (the
# source and build trees, under /tmp or not, stay where they are).
ISOLATED := $(CURDIR)/scripts/run-isolated.sh $(CURDIR) $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR) --

.PHONY: all deps deps-build build-install build build-sanitize build-tsan build-fuzz test test-tsan test-fuzz fuzz demo \
        install uninstall bench clean

all: build

# Installs those of the packages $(1) that are missing.
install_missing = @missing=$$(for p in $(1); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing:" $$missing; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

deps-build:
	$(call install_missing,$(BUILD_PACKAGES))

deps: deps-build
	$(call install_missing,$(TEST_PACKAGES))

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(call prefix_setting,$(BUILD_DIR)) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The programs and libraries alone, without the tests, for make install on
# a machine that has only the build packages. A tree built with tests is
# installed as it is, reconfigured only for a PREFIX given that differs
# from its own.
build-install: deps-build
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	    cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	        -DZTK_BUILD_TESTS=OFF -DZTK_BUILD_BENCH=OFF $(CMAKE_FLAGS); \
	elif [ -n "$(PREFIX_GIVEN)" ] && \
	     [ "$$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' $(BUILD_DIR)/CMakeCache.txt)" != '$(PREFIX)' ]; then \
	    cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX=$(PREFIX); \
	fi
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DZTK_SANITIZE=ON -DZTK_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)

build-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DZTK_TSAN=ON -DZTK_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(notdir $(THREADED_TESTS))

test-tsan: build-tsan
	@for t in $(THREADED_TESTS); do \
	    echo "== $$t (ThreadSanitizer)"; \
	    TSAN_OPTIONS=halt_on_error=1 $(ISOLATED) env -C $(TSAN_DIR)/$$(dirname $$t) ./$$(basename $$t) --gtest_brief=1 \
	        || exit 1; \
	done

# The fuzz targets and only the libraries they link, with clang and libFuzzer.
build-fuzz: deps
	@if command -v clang >/dev/null && command -v clang++ >/dev/null; then \
	    CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DZTK_FUZZ=ON \
	        -DZTK_BUILD_BENCH=OFF $(CMAKE_FLAGS) && \
	    cmake --build $(FUZZ_DIR) -j $(JOBS) --target ztk_fuzz; \
	else \
	    echo "clang not found: fuzz targets skipped"; \
	fi

test-fuzz: build-fuzz
	@if [ -f $(FUZZ_DIR)/CTestTestfile.cmake ]; then \
	    $(ISOLATED) ctest --test-dir $(FUZZ_DIR) -L '^fuzz$$' --output-on-failure -j $(JOBS) --timeout 300; \
	fi

fuzz: build-fuzz
	@for t in $(FUZZ_DIR)/fuzz/fuzz_*; do \
	    [ -x "$$t" ] || continue; \
	    name=$${t##*/fuzz_}; \
	    echo "== $$name ($(FUZZ_SECONDS) s)"; \
	    mkdir -p $(FUZZ_DIR)/fuzz/work/$$name/found $(FUZZ_DIR)/fuzz/work/$$name/artifacts; \
	    $$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	        -artifact_prefix=$(FUZZ_DIR)/fuzz/work/$$name/artifacts/ \
	        $(FUZZ_DIR)/fuzz/work/$$name/found fuzz/corpus/$$name || exit 1; \
	done

test: build
	$(ISOLATED) ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) build-sanitize
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    $(ISOLATED) ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) test-tsan
	$(MAKE) test-fuzz

demo: build
	scripts/demo.sh $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

install: build-install
	cmake --install $(BUILD_DIR)

# Removes what the last make install installed (its manifest in the build tree).
uninstall:
	cmake -P $(BUILD_DIR)/Uninstall.cmake

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR)
