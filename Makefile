# Plumo: the two commands of the README, and a few for developers.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test setup build package install asan tsan bench fuzz fuzz-run format

# Installs what is missing, builds and starts Plumo.
run: setup build
	$(BUILD)/bin/plumo

# Installs what is missing, builds and runs every test.
test: setup build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

setup:
	@if [ "$$(id -u)" -eq 0 ]; then bash scripts/setup.sh; else sudo bash scripts/setup.sh; fi

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The Debian package, $(BUILD)/plumo_<version>_<arch>.deb (CPack; see the README's "Install").
package: setup build
	cmake --build $(BUILD) --target package

# Installs into PREFIX (/usr/local unless given), below DESTDIR when that is set.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The unit tests under AddressSanitizer and ThreadSanitizer.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DPLUMO_SANITIZE=address -DPLUMO_BUILD_BENCH=OFF"
tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DPLUMO_SANITIZE=thread -DPLUMO_BUILD_BENCH=OFF"

bench: setup build
	for b in $(BUILD)/bench/*; do $$b; done

# libFuzzer targets in build-fuzz/fuzz/, built with the clang that setup installs. The
# ordinary build runs the same targets on their seeds as tests (ctest -L fuzz).
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPLUMO_BUILD_FUZZ=ON -DPLUMO_BUILD_TESTS=OFF -DPLUMO_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

# Runs every fuzz target for FUZZ_SECONDS on one core each, from its seed corpus.
FUZZ_SECONDS ?= 600
fuzz-run: fuzz
	bash scripts/fuzz-run.sh build-fuzz/fuzz $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
