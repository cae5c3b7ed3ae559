#!/usr/bin/env bash
# The guard rails CI runs after the test command (scripts/test.sh):
#   tidy   clang-tidy over src/ with .clang-tidy, in parallel over the main
#          build folder's compile_commands.json (no build of its own)
#   asan   clang with ASan + UBSan (OAKHOLLOW_SANITIZE) and the libFuzzer
#          target (OAKHOLLOW_FUZZ) in build-asan: the unit tests once more
#   fuzz   a bounded libFuzzer run of the configuration reader and generator
# Usage: scripts/guard-rails.sh [tidy|asan|fuzz|all]
# Expects build/ configured (make binary or make build ran before).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
jobs=$(nproc)

source scripts/timed.sh

tidy() {
  local runner
  runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14) || {
    echo "run-clang-tidy not found; run scripts/setup.sh" >&2; return 1; }
  # Only our own sources under src/ (the generated and third-party ones are
  # not ours to lint); the header filter in .clang-tidy covers src/ headers.
  "$runner" -quiet -j "$jobs" -p build "$(pwd)/src/.*\.(cpp|c)$" > build/tidy.log 2>&1 || {
    grep -E 'warning:|error:' build/tidy.log | sort -u | head -60; echo "clang-tidy: findings above"; return 1; }
}

asan_build() {
  # -O1 with line tables only: what a sanitizer run needs for readable
  # reports, at a fraction of the compile and link time of full debug info.
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
    -DOAKHOLLOW_SANITIZE=ON -DOAKHOLLOW_FUZZ=ON -DOAKHOLLOW_WERROR=ON >/dev/null
  # The unit tests and the fuzz targets; test_e2e is not run here.
  cmake --build build-asan -j "$jobs" --target test_unit config_fuzz
}

asan_unit() {
  # Leaks are reported and fail the test; halt_on_error keeps the first
  # report readable.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest -L unit --output-on-failure -j "$jobs")
}

# A fixed seed, so the inputs a landing is judged on are the same on every
# run (the seed corpus in fuzz/corpus holds every input found so far); fuzz
# with a new seed each time through scripts/fuzz.sh to look for new ones.
fuzz() {
  FUZZ_BUILD=build-asan FUZZ_SECONDS=${FUZZ_SECONDS:-60} FUZZ_SEED=${FUZZ_SEED:-1} \
    bash scripts/fuzz.sh > build/fuzz.log 2>&1 || {
    tail -40 build/fuzz.log; echo "fuzz: failed"; return 1; }
  grep -E '^stat::number_of_executed_units|Done [0-9]+ runs' build/fuzz.log | tail -1 || true
}

status=0
if [[ $what == tidy || $what == all ]]; then
  timed "clang-tidy" tidy || status=1
fi
if [[ $what == asan || $what == fuzz || $what == all ]]; then
  if timed "sanitizer build" asan_build; then
    if [[ $what != fuzz ]]; then timed "unit tests under ASan+UBSan" asan_unit || status=1; fi
    if [[ $what != asan ]]; then timed "fuzz" fuzz || status=1; fi
  else
    status=1
  fi
fi
exit $status
