# The two commands of the README. Everything else is plain CMake.
# `make build-test TARGET=<name>` builds one program of the test tree.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 10
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: test run deps deps-run build-test build-release bench fuzz fuzz-smoke clean

deps:
	scripts/install-deps

# Running needs no test tools, VNC servers or daemons.
deps-run:
	scripts/install-deps --run

build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
		-DLUMAREST_SANITIZE=ON -DLUMAREST_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS) $(if $(TARGET),--target $(TARGET))

# The fuzz smoke runs before CTest so that CTest's summary closes the output.
test: build-test fuzz
	scripts/fuzz-smoke $(FUZZ_DIR) $(FUZZ_SECONDS)
	cd $(TEST_DIR) && $(SANITIZER_ENV) QT_QPA_PLATFORM=offscreen \
		ctest --output-on-failure -j $(JOBS) --timeout 600

build-release: deps-run
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMAREST_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target LumarestConnect

run: build-release
	scripts/run-app $(RELEASE_DIR)/LumarestConnect/LumarestConnect

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMAREST_BENCH=ON -DLUMAREST_TESTS=OFF
	cmake --build build/bench -j $(JOBS)

fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_C_COMPILER=clang -DLUMAREST_FUZZ=ON -DLUMAREST_SANITIZE=ON -DLUMAREST_WERROR=ON \
		-DLUMAREST_TESTS=OFF -DLUMAREST_APP=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz-smoke: fuzz
	scripts/fuzz-smoke $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build
