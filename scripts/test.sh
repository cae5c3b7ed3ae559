#!/usr/bin/env bash
# The whole test suite: installs dependencies, builds, then runs the unit
# tests and the end-to-end tests (which use a Node 22 from the npm registry,
# a local PostgreSQL and local stand-ins for outside services).
# Usage: scripts/test.sh [unit|e2e|all]
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}

bash scripts/setup.sh
make format-check
make build CMAKE_FLAGS="${CMAKE_FLAGS:--DOAKHOLLOW_WERROR=ON}"

export OAKHOLLOW_TEST_CACHE=${OAKHOLLOW_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oakhollow-test}
mkdir -p "$OAKHOLLOW_TEST_CACHE"
# One npm cache across runs so wrangler is downloaded once.
export npm_config_cache=${npm_config_cache:-$OAKHOLLOW_TEST_CACHE/npm}

status=0
if [[ $what == unit || $what == all ]]; then
  (cd build && ctest -L unit --output-on-failure -j "$(nproc)") || status=1
  # A bounded fuzz run of the configuration reader and generator.
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash scripts/fuzz.sh > build/fuzz.log 2>&1 || {
    tail -40 build/fuzz.log; echo "fuzz: failed"; status=1; }
  grep -E '^stat::number_of_executed_units|Done [0-9]+ runs' build/fuzz.log | tail -1 || true
fi
if [[ $what == e2e || $what == all ]]; then
  export OAKHOLLOW_NODE22_BIN=$(bash scripts/node22.sh)
  (cd build && ctest -L e2e --output-on-failure) || status=1
fi
exit $status
