#!/usr/bin/env bash
# The main job on a fresh Debian machine: install the build dependencies,
# build the binary and its Postgres plugin (nothing else: the tests are built
# by scripts/test.sh, in the same folder with the same flags), install them,
# then scaffold a demo project and start its dev server.
# Usage: scripts/quickstart.sh [project-dir]   (Ctrl+C stops the dev server)
set -euo pipefail
cd "$(dirname "$0")/.."
demo=${1:-${TMPDIR:-/tmp}/oakhollow-demo}

start=$SECONDS
bash scripts/setup.sh build
echo "== setup: $((SECONDS - start))s"
make binary
echo "== build: $((SECONDS - start))s"
SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
$SUDO cmake --install build --prefix /usr/local >/dev/null

# wrangler needs Node 22; install it from the npm registry into a cache folder.
export PATH="$(bash scripts/node22.sh):$PATH"

if ! oakhollow --help | grep -q '^  init '; then
  oakhollow --help
  exit 0
fi
if [[ ! -f $demo/oakhollow.toml ]]; then
  mkdir -p "$(dirname "$demo")"
  scope=()
  # The templates depend on the platform SDK; where the registry does not
  # carry it, a local stand-in serves it so the demo installs.
  if ! npm view @oakhollow/sdk version >/dev/null 2>&1; then
    echo "@oakhollow/sdk is not on the npm registry here; serving a local stand-in"
    scope=("npm_config_@oakhollow:registry=$(bash scripts/sdk-standin.sh)")
  fi
  (cd "$(dirname "$demo")" && env "${scope[@]}" oakhollow init "$(basename "$demo")" --template blank --db d1)
fi
cd "$demo"
exec oakhollow dev
