#!/usr/bin/env bash
# No-transaction migration benchmark: a file of N single-row INSERTs marked
# "-- oakhollow:no-transaction", applied by `oakhollow db migrate apply`
# beside `psql -f` on the same file (each statement its own transaction in
# both), each into a fresh table, median of the runs, both measured in this
# run, with their ratio. Needs PostgreSQL's initdb/pg_ctl and psql.
# Usage: bench/migrate_notx.sh [runs] [rows]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
rows=${2:-20000}
bin=$PWD/build/oakhollow
[[ -x $bin ]] || make binary >/dev/null

source bench/postgres.sh
project=$(mktemp -d)
cleanup() {
  stop_postgres
  rm -rf "$project"
}
trap cleanup EXIT
start_postgres

# One file of inserts into table "t"; the table is made fresh before each run.
mkdir -p "$project/migrations_postgres"
file=$project/migrations_postgres/20250101000000_load.sql
python3 - "$rows" > "$file" <<'PY'
import sys
n = int(sys.argv[1])
print("-- oakhollow:no-transaction")
for i in range(n):
    print(f"INSERT INTO t (id, name, note) VALUES ({i}, 'name {i}', 'a note of some length for row {i}');")
PY
printf 'name = "bench"\n\n[[postgres_databases]]\nbinding = "PG"\nconnection_string = "%s"\n' "$url" \
  > "$project/oakhollow.toml"
reset="psql -q $url -c 'DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS _oakhollow_migrations; CREATE TABLE t (id INT PRIMARY KEY, name TEXT, note TEXT)'"

median() {  # hyperfine JSON -> median seconds
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$1"
}

cd "$project"
hyperfine -N -r "$runs" --prepare "bash -c \"$reset\"" --export-json "$work/psql.json" \
  "psql -q -X $url -f $file" >/dev/null 2>&1
hyperfine -N -r "$runs" --prepare "bash -c \"$reset\"" --export-json "$work/apply.json" \
  "$bin db migrate apply" >/dev/null 2>&1
count=$(psql -qtA "$url" -c 'SELECT count(*) FROM t')
[[ $count == "$rows" ]] || { echo "expected $rows rows after apply, found $count" >&2; exit 1; }
psql_s=$(median "$work/psql.json")
apply_s=$(median "$work/apply.json")

printf '%-44s %12s\n' "command ($rows inserts, no transaction)" "median (s)"
printf '%-44s %12.3f\n' "psql -f" "$psql_s"
printf '%-44s %12.3f\n' "oakhollow db migrate apply" "$apply_s"
printf '\nratio migrate apply / psql -f: %.2fx (goal: at most 1.2x)\n' "$(python3 -c "print($apply_s/$psql_s)")"
