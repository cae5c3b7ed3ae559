#!/usr/bin/env bash
# The whole test suite: installs dependencies, builds, then runs the guard
# rails, the unit tests and the end-to-end tests (which use a Node 22 from the
# npm registry, a local PostgreSQL and local stand-ins for outside services).
# Usage: scripts/test.sh [unit|e2e|all]
#
# Build folders (each configured once and then built incrementally):
#   build        gcc, warnings as errors: the binary, unit and e2e tests
#   build-tidy   clang-tidy over src/ (OAKHOLLOW_CLANG_TIDY), binary only
#   build-asan   clang with ASan + UBSan (OAKHOLLOW_SANITIZE) and the libFuzzer
#                target (OAKHOLLOW_FUZZ): unit tests once more, then the fuzz run
# SKIP_TIDY=1 or SKIP_ASAN=1 leave a guard rail out (for local runs only).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
jobs=$(nproc)

bash scripts/setup.sh
make format-check
make build CMAKE_FLAGS="${CMAKE_FLAGS:--DOAKHOLLOW_WERROR=ON}"

export OAKHOLLOW_TEST_CACHE=${OAKHOLLOW_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oakhollow-test}
mkdir -p "$OAKHOLLOW_TEST_CACHE"
# One npm cache across runs so wrangler is downloaded once.
export npm_config_cache=${npm_config_cache:-$OAKHOLLOW_TEST_CACHE/npm}

# Prints how long a step took, so the cost of each guard rail stays visible.
timed() {
  local name=$1 start=$SECONDS
  shift
  local rc=0
  "$@" || rc=$?
  echo "== $name: $((SECONDS - start))s (exit $rc)"
  return $rc
}

tidy() {
  cmake -S . -B build-tidy -DCMAKE_BUILD_TYPE=Release -DOAKHOLLOW_TESTS=OFF -DOAKHOLLOW_CLANG_TIDY=ON \
    -DOAKHOLLOW_WERROR=ON >/dev/null
  cmake --build build-tidy --target oakhollow -j "$jobs"
}

asan_build() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DOAKHOLLOW_SANITIZE=ON -DOAKHOLLOW_FUZZ=ON -DOAKHOLLOW_WERROR=ON >/dev/null
  cmake --build build-asan -j "$jobs"
}

asan_unit() {
  # Leaks are reported and fail the test; halt_on_error keeps the first
  # report readable.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest -L unit --output-on-failure -j "$jobs")
}

fuzz() {
  # A bounded fuzz run of the configuration reader and generator.
  FUZZ_BUILD=build-asan FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash scripts/fuzz.sh > build/fuzz.log 2>&1 || {
    tail -40 build/fuzz.log; echo "fuzz: failed"; return 1; }
  grep -E '^stat::number_of_executed_units|Done [0-9]+ runs' build/fuzz.log | tail -1 || true
}

status=0
if [[ $what == unit || $what == all ]]; then
  timed "unit tests" bash -c "cd build && ctest -L unit --output-on-failure -j $jobs" || status=1
  if [[ -z ${SKIP_TIDY:-} ]]; then
    timed "clang-tidy" tidy || status=1
  fi
  if [[ -z ${SKIP_ASAN:-} ]]; then
    if timed "sanitizer build" asan_build; then
      timed "unit tests under ASan+UBSan" asan_unit || status=1
      timed "fuzz" fuzz || status=1
    else
      status=1
    fi
  fi
fi
if [[ $what == e2e || $what == all ]]; then
  export OAKHOLLOW_NODE22_BIN=$(bash scripts/node22.sh)
  (cd build && ctest -L e2e --output-on-failure) || status=1
fi
exit $status
