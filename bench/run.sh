#!/usr/bin/env bash
# Runs every benchmark under bench/ (each also runs alone).
set -uo pipefail
cd "$(dirname "$0")/.."
for b in bench/startup.sh bench/init.sh bench/dev.sh bench/index.sh bench/introspect.sh bench/pg_types.sh bench/migrate_notx.sh; do
  [[ -f $b ]] || continue
  echo "== $b"
  bash "$b" || echo "(failed: $b)"
  echo
done
