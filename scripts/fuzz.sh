#!/usr/bin/env bash
# Fuzzes the oakhollow.toml reader and the wrangler.toml generator with
# libFuzzer (ASan + UBSan) for a bounded time.
#   FUZZ_SECONDS   how long to fuzz (default 60)
#   FUZZ_OUT       build and work folder (default fuzz-out/)
# Exits non-zero when the fuzzer finds a crash, a hang, a leak or a sanitizer
# report; the failing input is left in $FUZZ_OUT as crash-*/timeout-*/leak-*.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${FUZZ_SECONDS:-60}
out=${FUZZ_OUT:-fuzz-out}
mkdir -p "$out"
out=$(cd "$out" && pwd)

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found; run scripts/setup.sh" >&2
  exit 2
fi

mkdir -p "$out/corpus"
sources=(
  fuzz/config_fuzz.cpp
  src/devserver/config.cpp
  src/devserver/wrangler_toml.cpp
  src/util/strings.cpp
  src/util/files.cpp
)
echo "building $out/config_fuzz"
clang++ -std=c++17 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Isrc "${sources[@]}" -o "$out/config_fuzz" $(pkg-config --libs re2)

echo "fuzzing for ${seconds}s"
# New inputs go to $out/corpus; fuzz/corpus holds the checked-in seeds.
# Paths are absolute because the target works in a directory of its own.
"$out/config_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -dict="$root/fuzz/config.dict" -artifact_prefix="$out/" -print_final_stats=1 \
  "$out/corpus" "$root/fuzz/corpus"
