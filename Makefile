# Set-up and everyday commands; see README.md.
SHELL := /bin/bash
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
# Seconds each fuzz target runs in `make fuzz` (`make test` runs each for a few).
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
PREFIX ?= /usr

# Debian packages the build, the tests and the demo need.
PACKAGES := build-essential cmake ccache pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev \
            libjsoncpp-dev libcurl4-openssl-dev libssl-dev liblzma-dev openssl xz-utils libedit-dev zlib1g-dev \
            libibmad-dev libfuse3-dev fuse3 libboost-dev util-linux pciutils clang libclang-rt-dev lld

CMAKE_FLAGS := -DZTK_WERROR=ON

# Tests whose code runs on several threads at once, run again under ThreadSanitizer.
THREADED_TESTS := ztk_core/tests/ztk_core_utils_test ztk_core/tests/ztk_rm_client_test tracers/krxptrace/tests/krxptrace_front_test \
                  tests/sim/tests/ztk_sim_test ztk_core/tests/ztk_upb_device_test \
                  tracers/krxptrace/collect/tests/krxptrace_collect_test

.PHONY: all deps build build-sanitize build-tsan build-fuzz test test-tsan test-fuzz fuzz demo install bench clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing:" $$missing; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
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
	    (cd $(TSAN_DIR)/$$(dirname $$t) && TSAN_OPTIONS=halt_on_error=1 ./$$(basename $$t) --gtest_brief=1) || exit 1; \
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
	    ctest --test-dir $(FUZZ_DIR) -L '^fuzz$$' --output-on-failure -j $(JOBS) --timeout 300; \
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
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) build-sanitize
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) test-tsan
	$(MAKE) test-fuzz

demo: build
	scripts/demo.sh $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

install: build
	cmake --install $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR)
