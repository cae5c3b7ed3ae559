#!/usr/bin/env bash
# The main job on a fresh Debian machine: install the build dependencies,
# build the binary and its Postgres plugin (nothing else: the tests are built
# by scripts/test.sh, in the same folder with the same flags), install them,
# then scaffold a demo project and start its dev server.
# Usage: scripts/quickstart.sh [--check] [project-dir]   (Ctrl+C stops the dev server)
#   --check  stop once the demo answers HTTP 200 (CI runs it this way from a
#            fresh clone, so the main job and its timings are checked too)
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
if [[ ${1:-} == --check ]]; then check=true; shift; fi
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
$check || exec oakhollow dev

port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
oakhollow dev --port "$port" > dev.log 2>&1 &
dev=$!
answered=false
for _ in $(seq 1 300); do
  if node -e 'fetch(process.argv[1]).then(r=>process.exit(r.ok?0:1),()=>process.exit(1))' \
    "http://127.0.0.1:$port/"; then answered=true; echo "== demo answered: $((SECONDS - start))s"; break; fi
  kill -0 "$dev" 2>/dev/null || break
  sleep 1
done
# A background job of a script ignores SIGINT; SIGTERM stops dev the same way.
kill -TERM "$dev" 2>/dev/null || true
wait "$dev" || true
if ! $answered; then
  cat dev.log
  echo "== demo did not answer on port $port"
  exit 1
fi
