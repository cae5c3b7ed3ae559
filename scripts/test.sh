#!/usr/bin/env bash
# The test command: installs what it needs, builds, then runs the unit tests
# and the end-to-end tests (which use a Node 22 from the npm registry, a local
# PostgreSQL and local stand-ins for outside services). It builds in the same
# folder with the same flags as scripts/quickstart.sh, so nothing quickstart
# compiled is compiled again. The guard rails (clang-tidy, sanitizers, fuzz)
# are scripts/guard-rails.sh; .ci/run runs both.
# Usage: scripts/test.sh [unit|e2e|all]
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
jobs=$(nproc)

source scripts/timed.sh

timed "setup" bash scripts/setup.sh
timed "format check" make format-check
# Build what the chosen suites run: test_unit alone needs no binary, the
# end-to-end suite needs the binary and test_e2e.
case $what in
  unit) timed "build" make configure-build TARGETS="test_unit" ;;
  e2e) timed "build" make configure-build TARGETS="oakhollow test_e2e" ;;
  *) timed "build" make build ;;
esac

export OAKHOLLOW_TEST_CACHE=${OAKHOLLOW_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oakhollow-test}
mkdir -p "$OAKHOLLOW_TEST_CACHE"
# One npm cache across runs so wrangler is downloaded once.
export npm_config_cache=${npm_config_cache:-$OAKHOLLOW_TEST_CACHE/npm}

status=0
if [[ $what == unit || $what == all ]]; then
  timed "unit tests" bash -c "cd build && ctest -L unit --output-on-failure -j $jobs" || status=1
fi
if [[ $what == e2e || $what == all ]]; then
  export OAKHOLLOW_NODE22_BIN=$(bash scripts/node22.sh)
  # In parallel: each test picks free ports and temporary folders of its own;
  # the few that need a fixed port carry RUN_SERIAL (CMakeLists.txt).
  timed "end-to-end tests" bash -c "cd build && ctest -L e2e --output-on-failure -j $jobs" || status=1
fi
exit $status
