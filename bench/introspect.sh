#!/usr/bin/env bash
# Type generation benchmark: median wall time of `oakhollow generate types`
# on a local D1 database of 30 tables beside one `wrangler d1 execute
# --local` (the floor: introspection cannot start fewer than one wrangler),
# both measured in this run, printed with their ratio.
# Usage: bench/introspect.sh [runs] [tables]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
tables=${2:-30}
bin=$PWD/build/oakhollow
[[ -x $bin ]] || make build >/dev/null

cache=${OAKHOLLOW_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oakhollow-test}
export npm_config_cache=${npm_config_cache:-$cache/npm}
node22=$(bash scripts/node22.sh)
wrangler_dir=$cache/bench-wrangler
if [[ ! -x $wrangler_dir/node_modules/.bin/wrangler ]]; then
  mkdir -p "$wrangler_dir"
  (cd "$wrangler_dir" && { [[ -f package.json ]] || echo '{"private":true}' > package.json; } &&
   PATH=$node22:$PATH npm install --no-audit --no-fund --silent wrangler@latest >/dev/null 2>&1)
fi

project=$(mktemp -d)
out=$(mktemp -d)
trap 'rm -rf "$project" "$out"' EXIT
ln -s "$wrangler_dir/node_modules" "$project/node_modules"
printf 'name = "bench"\n\n[[d1_databases]]\nbinding = "DB"\ndatabase_name = "local-db"\n' > "$project/oakhollow.toml"
export PATH=$node22:$PATH WRANGLER_SEND_METRICS=false XDG_CONFIG_HOME=$project/.config NPX_UPDATE_NOTIFIER=false
unset OAKHOLLOW_API_KEY

# The schema: tables of five columns with mixed types and a primary key.
sql=""
for i in $(seq 1 "$tables"); do
  sql+="CREATE TABLE table_$i (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, data BLOB, flag BOOLEAN);"
done
(cd "$project" && "$bin" generate types >/dev/null 2>&1 || true)  # writes wrangler.toml
(cd "$project" && npx wrangler d1 execute local-db --local --json --command "$sql" >/dev/null 2>&1)
(cd "$project" && "$bin" generate types >/dev/null)
count=$(grep -cE '^export interface DbTable[0-9]+ \{' "$project/shared/types.ts" || true)
if [[ $count != "$tables" ]]; then
  echo "expected $tables table interfaces, found $count" >&2
  exit 1
fi

median() {  # hyperfine JSON -> median seconds
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$1"
}

cd "$project"
hyperfine -N --warmup 1 -r "$runs" --export-json "$out/floor.json" \
  "npx wrangler d1 execute local-db --local --json --command 'SELECT 1'" >/dev/null 2>&1
hyperfine -N --warmup 1 -r "$runs" --export-json "$out/types.json" "$bin generate types" >/dev/null 2>&1
floor=$(median "$out/floor.json")
types=$(median "$out/types.json")

printf '%-40s %12s\n' "command ($tables tables)" "median (s)"
printf '%-40s %12.2f\n' "wrangler d1 execute --local (one query)" "$floor"
printf '%-40s %12.2f\n' "oakhollow generate types" "$types"
printf '\nratio generate types / one wrangler d1 execute: %.2fx (goal: within 1.2x)\n' \
  "$(python3 -c "print($types/$floor)")"
