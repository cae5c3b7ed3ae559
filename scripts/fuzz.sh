#!/usr/bin/env bash
# Fuzzes the oakhollow.toml reader and the wrangler.toml generator with
# libFuzzer (ASan + UBSan) for a bounded time. The target is the CMake target
# config_fuzz (cmake/Fuzz.cmake, option OAKHOLLOW_FUZZ, clang only), linked
# against the same core library as the binary.
#   FUZZ_SECONDS   how long to fuzz (default 60)
#   FUZZ_SEED      libFuzzer's seed (default: a new one each run); with the
#                  same seed, build and starting corpus, a run tries the same
#                  inputs in the same order
#   FUZZ_OUT       work folder (default fuzz-out/)
#   FUZZ_BUILD     an existing clang build folder configured with
#                  -DOAKHOLLOW_FUZZ=ON (scripts/guard-rails.sh passes build-asan);
#                  default: $FUZZ_OUT/build, configured here
# Exits non-zero when the fuzzer finds a crash, a hang, a leak or a sanitizer
# report; the failing input is left in $FUZZ_OUT as crash-*/timeout-*/leak-*.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${FUZZ_SECONDS:-60}
out=${FUZZ_OUT:-fuzz-out}
mkdir -p "$out/corpus"
out=$(cd "$out" && pwd)

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found; run scripts/setup.sh" >&2
  exit 2
fi

build=${FUZZ_BUILD:-}
if [[ -z $build ]]; then
  build=$out/build
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DOAKHOLLOW_FUZZ=ON -DOAKHOLLOW_TESTS=OFF >/dev/null
fi
echo "building $build/config_fuzz"
cmake --build "$build" --target config_fuzz -j "$(nproc)"

echo "fuzzing for ${seconds}s"
# New inputs go to $out/corpus; fuzz/corpus holds the checked-in seeds.
# Paths are absolute because the target works in a directory of its own.
"$build/config_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -dict="$root/fuzz/config.dict" -artifact_prefix="$out/" -print_final_stats=1 \
  ${FUZZ_SEED:+-seed="$FUZZ_SEED"} \
  "$out/corpus" "$root/fuzz/corpus"
