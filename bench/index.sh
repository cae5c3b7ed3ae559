#!/usr/bin/env bash
# Measures `oakhollow index` (a full run, and a re-run on the unchanged tree)
# on two large trees — the Go standard library and
# the TypeScript sources of the `effect` npm package — beside (a) a bare
# tree-sitter parse of the same files with the same grammars (the floor) and
# (b) universal-ctags on the same tree, in the same run. Prints wall times,
# ratios and peak memory. The floor parses on one thread; index parses on a
# pool of threads, so on two cores it should take well under the floor's time.
# Runs alone or from bench/run.sh.
#
# Environment: BUILD_DIR (default build), RUNS (best of N, default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
RUNS=${RUNS:-3}
TS_PACKAGE=effect@3.22.6

command -v ctags >/dev/null && [[ -x /usr/bin/time ]] && compgen -G "/usr/share/go-*/src" >/dev/null ||
  bash scripts/setup.sh
[[ -x $BUILD_DIR/oakhollow ]] || make build BUILD_DIR="$BUILD_DIR" JOBS=2
cmake --build "$BUILD_DIR" --target parse_floor >/dev/null
oakhollow=$root/$BUILD_DIR/oakhollow
floor=$root/$BUILD_DIR/parse_floor

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Trees, copied into fresh project folders.
go_src=$(ls -d /usr/share/go-*/src 2>/dev/null | sort -V | tail -1)
cp -r "$go_src" "$work/go"
cache=$root/$BUILD_DIR/bench-cache
mkdir -p "$cache"
tarball=$cache/${TS_PACKAGE/@/-}.tgz
if [[ ! -f $tarball ]]; then
  (cd "$cache" && npm pack --silent "$TS_PACKAGE" >/dev/null)
fi
mkdir -p "$work/unpack"
tar xzf "$tarball" -C "$work/unpack"
cp -r "$work/unpack/package/src" "$work/ts"
# index works on projects: each tree gets a project file at its root.
for tree in go ts; do printf 'name = "bench-%s"\n' "$tree" >"$work/$tree/oakhollow.toml"; done

# once <dir> <command...>: one run; prints "wall cpu kib" (cpu = user +
# system seconds, kib = peak resident memory).
once() {
  local dir=$1
  shift
  rm -rf "$dir/.oakhollow" "$work/tags"
  (cd "$dir" && /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1) ||
    { cat "$work/out.txt" >&2; return 1; }
  read -r wall user sys mem <"$work/time.txt"
  echo "$wall $(awk -v u="$user" -v s="$sys" 'BEGIN{print u+s}') $mem"
}

# rerun <dir>: a run of index on an unchanged tree it indexed before, as
# "wall cpu kib".
rerun() {
  local dir=$1
  (cd "$dir" && "$oakhollow" index >/dev/null 2>&1) || return 1
  (cd "$dir" && /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$oakhollow" index >"$work/out.txt" 2>&1) ||
    { cat "$work/out.txt" >&2; return 1; }
  read -r wall user sys mem <"$work/time.txt"
  echo "$wall $(awk -v u="$user" -v s="$sys" 'BEGIN{print u+s}') $mem"
}

# better <a> <b>: of two "wall cpu kib" results, the one with the lower wall time.
better() {
  if [[ -z $1 ]] || awk -v a="${2%% *}" -v b="${1%% *}" 'BEGIN{exit !(a<b)}'; then echo "$2"; else echo "$1"; fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b>0)?a/b:0}'; }
mib() { awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}'; }

echo "wall seconds (cpu seconds), best of $RUNS runs; memory is peak RSS in MiB"
printf '%-4s %6s %6s %7s | %-13s %-13s %-13s %-13s | %-11s %-11s %-11s | %6s %6s %6s\n' tree files MB symbols \
  index rerun floor ctags idx/floor idx/ctags rerun/idx idxMiB flMiB ctMiB
for tree in go ts; do
  dir=$work/$tree
  lang=$([[ $tree == go ]] && echo Go || echo TypeScript)
  idx="" fl="" ct="" re=""
  # Rounds interleave the three, so a change in the machine's load (it is
  # shared) hits each of them alike; the best round of each counts.
  for ((i = 0; i < RUNS; i++)); do
    idx=$(better "$idx" "$(once "$dir" "$oakhollow" index)")
    symbols=$(sqlite3 "$dir/.oakhollow/pkg.db" 'SELECT count(*) FROM symbols' 2>/dev/null || echo "?")
    fl=$(better "$fl" "$(once "$dir" "$floor" .)")
    summary=$(cat "$work/out.txt")
    ct=$(better "$ct" "$(once "$dir" ctags -R --languages="$lang" -f "$work/tags" .)")
    re=$(better "$re" "$(rerun "$dir")")
  done
  read -r idx_t idx_c idx_m <<<"$idx"
  read -r fl_t fl_c fl_m <<<"$fl"
  read -r ct_t ct_c ct_m <<<"$ct"
  read -r re_t re_c re_m <<<"$re"
  files=${summary%% files*}
  bytes=$(echo "$summary" | sed -E 's/.* ([0-9]+) bytes.*/\1/')
  printf '%-4s %6s %6s %7s | %-13s %-13s %-13s %-13s | %-11s %-11s %-11s | %6s %6s %6s\n' "$tree" "$files" \
    "$(awk -v b="$bytes" 'BEGIN{printf "%.1f", b/1048576}')" "$symbols" \
    "$idx_t ($idx_c)" "$re_t ($re_c)" "$fl_t ($fl_c)" "$ct_t ($ct_c)" \
    "$(ratio "$idx_t" "$fl_t") ($(ratio "$idx_c" "$fl_c"))" "$(ratio "$idx_t" "$ct_t") ($(ratio "$idx_c" "$ct_c"))" \
    "$(ratio "$re_t" "$idx_t") ($(ratio "$re_c" "$idx_c"))" \
    "$(mib "$idx_m")" "$(mib "$fl_m")" "$(mib "$ct_m")"
done
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "goals: index at most 0.6x the one-thread floor (wall); a re-run on the unchanged tree at most 0.1x a full"
echo "index run (wall); index peak memory under 64 MiB (best of $RUNS)"
