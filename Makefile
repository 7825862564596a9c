# The two set-up commands: `make run` and `make test`. Both install what is
# missing first (Debian packages, through scripts/install-deps.sh).
ARGS ?= -dir sample -keyword error
JOBS ?= 2
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run test test-release test-tsan test-asan test-fuzz fuzz fuzz-build bench bench-api \
	install package test-package clean windows windows-configure test-windows

all: build

deps:
	@./scripts/install-deps.sh

# One configured tree per flavour: build/release (g++), build/tsan (g++),
# build/asan (clang, with UBSan), build/fuzz (clang, libFuzzer with ASan and
# UBSan), all with warnings as errors.

configure: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_COMPILER=g++ -DLINEFUNNEL_WERROR=ON

build: configure
	cmake --build build/release -j $(JOBS)

# The program alone: no need to wait for the tests to compile.
run: configure
	cmake --build build/release -j $(JOBS) --target linefunnel
	./build/release/linefunnel $(ARGS)

# The package checks build the Windows program too (tests/reproducible_test.sh).
test-release: build
	@./scripts/install-deps.sh --windows
	cd build/release && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=g++ -DLINEFUNNEL_WERROR=ON -DLINEFUNNEL_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DLINEFUNNEL_WERROR=ON -DLINEFUNNEL_SANITIZE=address
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The fuzz targets, a few seconds each from the committed seeds.
test-fuzz: fuzz-build
	./fuzz/run.sh 5 --seeds

test: test-release test-tsan test-asan test-fuzz test-windows

fuzz-build: deps
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DLINEFUNNEL_WERROR=ON -DLINEFUNNEL_FUZZ=ON -DLINEFUNNEL_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS; fails on any finding.
fuzz: fuzz-build
	./fuzz/run.sh $(FUZZ_SECONDS)

# The 64-bit Windows program, cross-built with mingw-w64: build/windows/linefunnel.exe.
windows-configure:
	@./scripts/install-deps.sh --windows
	cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DLINEFUNNEL_WERROR=ON

windows: windows-configure
	cmake --build build/windows -j $(JOBS) --target linefunnel

# The Windows test suite under wine, in a wine prefix inside the build tree.
test-windows: windows-configure
	cmake --build build/windows -j $(JOBS)
	./scripts/wine-ctest.sh build/windows

bench: build
	@./scripts/install-deps.sh --bench
	./bench/run.sh

# The apicall benchmark alone (servers on 127.0.0.1:443; needs root).
bench-api: build
	@./scripts/install-deps.sh --bench
	BENCH_CORPORA=API ./bench/run.sh

install: build
	cmake --install build/release

# Builds build/release/linefunnel_<version>_amd64.deb and
# build/windows/linefunnel-<version>-windows-x64.zip.
package: build windows-configure
	cmake --build build/release -j $(JOBS) --target package
	cmake --build build/windows -j $(JOBS) --target package

# The man page, completion and package checks alone (ctest label "package"),
# hardening and reproducibility among them; test-release runs them too, once
# rather than per sanitizer flavour.
test-package: build
	@./scripts/install-deps.sh --windows
	cd build/release && ctest -L package --output-on-failure

clean:
	rm -rf build
