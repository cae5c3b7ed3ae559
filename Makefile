# Thin wrapper around CMake; see README.md.
MAKEFLAGS += --no-print-directory
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# One configuration for every use of the build folder (quickstart, the test
# command, CI, a contributor's loop): warnings are errors everywhere, so no
# step ever reconfigures the folder and recompiles what another built.
CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOAKHOLLOW_WERROR=ON $(CMAKE_FLAGS) >/dev/null

.PHONY: build binary configure-build setup test unit e2e guard install format format-check tidy asan bench fuzz clean

# Everything: the binary, its Postgres plugin and the test binaries.
build:
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what running the tool needs: the binary and its Postgres plugin.
binary:
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target oakhollow

# Named targets only, in the one configuration: make configure-build TARGETS="oakhollow test_e2e".
configure-build:
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(TARGETS)

setup:
	bash scripts/setup.sh

install: binary
	cmake --install $(BUILD_DIR) --prefix /usr/local

# The test command: installs what it needs, builds, runs unit and end-to-end tests.
test:
	bash scripts/test.sh

# The unit loop: builds test_unit alone (no binary, no end-to-end suite)
# and runs it. FILTER (a --gtest_filter pattern) narrows the run, e.g. FILTER='StringsTest.*'.
unit:
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target test_unit
	@if [ -n "$(FILTER)" ]; then $(BUILD_DIR)/test_unit --gtest_filter='$(FILTER)'; \
	else cd $(BUILD_DIR) && ctest -L unit --output-on-failure -j $(JOBS); fi

# Builds the binary and test_e2e (not test_unit), then runs the end-to-end suite.
e2e:
	bash scripts/test.sh e2e

# The guard rails CI runs after the tests: clang-tidy, the sanitizer unit run, a bounded fuzz.
guard:
	bash scripts/guard-rails.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')

# clang-tidy over src/ with the checks in .clang-tidy, in parallel over the
# build folder's compile_commands.json (no build of its own).
# Generated sources must exist, so the binary is built first.
tidy: binary
	bash scripts/guard-rails.sh tidy

# The unit tests under ASan + UBSan, built with clang beside the fuzz target.
asan:
	bash scripts/guard-rails.sh asan

bench: build
	bash bench/run.sh

fuzz:
	bash scripts/fuzz.sh

clean:
	rm -rf $(BUILD_DIR) build-asan fuzz-out
