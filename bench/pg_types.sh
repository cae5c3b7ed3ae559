#!/usr/bin/env bash
# Postgres type generation benchmark: median wall time of `oakhollow generate
# types` on a database of N tables beside kysely-codegen (from the npm
# registry) on the same database, both measured in this run, with their ratio.
# Needs PostgreSQL's initdb/pg_ctl (Debian's postgresql package).
# Usage: bench/pg_types.sh [runs] [tables]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
tables=${2:-200}
bin=$PWD/build/oakhollow
[[ -x $bin ]] || make build >/dev/null

cache=${OAKHOLLOW_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oakhollow-test}
export npm_config_cache=${npm_config_cache:-$cache/npm}
node22=$(bash scripts/node22.sh)
peer=$cache/bench-kysely-codegen
if [[ ! -x $peer/node_modules/.bin/kysely-codegen || ! -d $peer/node_modules/typescript ]]; then
  mkdir -p "$peer"
  (cd "$peer" && { [[ -f package.json ]] || echo '{"private":true}' > package.json; } &&
   PATH=$node22:$PATH npm install --no-audit --no-fund --silent kysely-codegen kysely pg typescript >/dev/null 2>&1)
fi

source bench/postgres.sh
trap stop_postgres EXIT
start_postgres

# The schema: tables of eight columns of mixed types, a key and an enum.
sql="CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');"
for i in $(seq 1 "$tables"); do
  sql+="CREATE TABLE table_$i (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name TEXT NOT NULL,"
  sql+=" price NUMERIC(12,2), tags TEXT[], created TIMESTAMPTZ DEFAULT now(), doc JSONB, m mood, flag BOOLEAN);"
done
psql -q "$url" -c "$sql" >/dev/null

project=$(mktemp -d)
trap 'stop_postgres; rm -rf "$project"' EXIT
printf 'name = "bench"\n\n[[postgres_databases]]\nbinding = "PG"\nconnection_string = "%s"\n' "$url" \
  > "$project/oakhollow.toml"
unset OAKHOLLOW_API_KEY
(cd "$project" && "$bin" generate types >/dev/null)
count=$(grep -c '^export interface PgTable_[0-9]* {' "$project/shared/types.ts" || true)
if [[ $count != "$tables" ]]; then
  echo "expected $tables table interfaces, found $count" >&2
  exit 1
fi

median() {  # hyperfine JSON -> median seconds
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$1"
}

cd "$project"
export PATH=$node22:$PATH
hyperfine -N --warmup 1 -r "$runs" --export-json "$work/peer.json" \
  "$peer/node_modules/.bin/kysely-codegen --dialect postgres --url $url --out-file $project/kysely.d.ts" >/dev/null 2>&1
# Each run rewrites the file, as a changed schema would.
hyperfine -N --warmup 1 -r "$runs" --prepare "rm -f $project/shared/types.ts" --export-json "$work/types.json" \
  "$bin generate types" >/dev/null 2>&1
peer_s=$(median "$work/peer.json")
types_s=$(median "$work/types.json")

printf '%-40s %12s\n' "command ($tables tables)" "median (s)"
printf '%-40s %12.3f\n' "kysely-codegen" "$peer_s"
printf '%-40s %12.3f\n' "oakhollow generate types" "$types_s"
printf '\nratio generate types / kysely-codegen: %.2fx (goal: at most 1.5x)\n' \
  "$(python3 -c "print($types_s/$peer_s)")"
