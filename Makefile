# Thin wrapper around CMake; see README.md.
MAKEFLAGS += --no-print-directory
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: build setup test unit e2e install format format-check tidy asan bench fuzz clean

build:
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

setup:
	bash scripts/setup.sh

install: build
	cmake --install $(BUILD_DIR) --prefix /usr/local

# The whole suite: installs what it needs, builds, runs unit and end-to-end tests.
test:
	bash scripts/test.sh

unit: build
	cd $(BUILD_DIR) && ctest -L unit --output-on-failure -j $(JOBS)

e2e: build
	bash scripts/test.sh e2e

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')

# clang-tidy over src/ with the checks in .clang-tidy (a build folder of its own).
tidy:
	@cmake -S . -B build-tidy -DCMAKE_BUILD_TYPE=Release -DOAKHOLLOW_TESTS=OFF -DOAKHOLLOW_CLANG_TIDY=ON >/dev/null
	@cmake --build build-tidy --target oakhollow -j $(JOBS)

# The unit tests under ASan + UBSan, built with clang beside the fuzz target.
asan:
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DOAKHOLLOW_SANITIZE=ON -DOAKHOLLOW_FUZZ=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest -L unit --output-on-failure -j $(JOBS)

bench: build
	bash bench/run.sh

fuzz:
	bash scripts/fuzz.sh

clean:
	rm -rf $(BUILD_DIR) build-tidy build-asan fuzz-out
