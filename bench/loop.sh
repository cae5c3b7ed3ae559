#!/usr/bin/env bash
# The maintainer's loop, timed: how long a change takes to reach a green unit
# run. Prints wall time and CPU time (user + system) for each step, since on a
# shared machine the wall time depends on everyone else's builds.
#   cpp      a one-line change in a .cpp file (src/util/strings.cpp), then
#            `make unit` filtered to the tests of that file
#   header   a one-line change in the most included header (util/result.hpp,
#            included by almost every object), then the same filtered run
#   fresh    a fresh clone of this commit with an empty ccache to a green
#            `make unit` (every unit test)
# Usage: [BEFORE=REV] bench/loop.sh [cpp] [header] [fresh]   (default: all three)
# JOBS is passed to make (default: nproc). The edits are undone afterwards
# (and the build folder brought back in step, mostly from ccache).
# BEFORE=REV runs the cpp and header steps first in a clone of REV, with the
# loop as it was there (`make build`, then the filtered test_unit), so both
# figures come from the same run on the same machine load.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/timed.sh
steps=("$@")
((${#steps[@]})) || steps=(cpp header fresh)
jobs=${JOBS:-$(nproc)}
filter='StringsTest.*:QuoteTest.*'

# Runs CMD, prints "NAME: wall Ns, CPU Ns, exit N".
measure() {
  local name=$1 start=$SECONDS cpu_start rc=0
  shift
  cpu_start=$(children_cpu)
  "$@" >"$log" 2>&1 || rc=$?
  printf '%-66s wall %5ss  CPU %5ss  exit %s\n' "$name" "$((SECONDS - start))" "$(($(children_cpu) - cpu_start))" "$rc"
  ((rc == 0)) || tail -20 "$log"
  return $rc
}

log=$(mktemp)
scratch=$(mktemp -d)
restore=()
cleanup() {
  for f in "${restore[@]}"; do [[ -z $f ]] || cp "$scratch/$(basename "$f")" "$f"; done
  rm -rf "$scratch" "$log"
}
trap cleanup EXIT

# A one-line edit that no cache has seen: a comment with the time in it, on
# the first line so that every line after it moves (as a real edit does).
edit() {
  local file=$1
  [[ -f $file ]] || { echo "no $file to edit" >&2; return 1; }
  cp "$file" "$scratch/$(basename "$file")"
  restore+=("$file")
  { echo "// loop benchmark $(date +%s%N)"; cat "$scratch/$(basename "$file")"; } >"$file"
}
undo() {
  local file=$1
  cp "$scratch/$(basename "$file")" "$file"
  restore=("${restore[@]/$file/}")
}

unit() { make unit JOBS="$jobs" FILTER="$filter"; }
# The loop before `make unit` built test_unit alone: everything, then the run.
old_unit() { make build JOBS="$jobs" && (cd build && ./test_unit --gtest_filter="$filter"); }

# The cpp or header step in the current folder with the loop command given.
change_step() {
  local step=$1 loop=$2 label=$3 file=$PWD/src/util/strings.cpp
  [[ $step == header ]] && file=$PWD/src/util/result.hpp
  # Start from a build that is up to date.
  measure "($label bringing build/ up to date)" "$loop" || return 1
  edit "$file" || return 1
  local rc=0
  measure "$label one-line change in ${file#"$PWD"/} -> green filtered unit run" "$loop" || rc=1
  undo "$file"
  measure "($label undoing it)" "$loop" || rc=1
  return $rc
}

echo "loop benchmark: JOBS=$jobs, load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
status=0
for step in "${steps[@]}"; do
  case $step in
    cpp | header)
      if [[ -n ${BEFORE:-} ]]; then
        before=$scratch/before
        if [[ ! -d $before ]]; then
          git clone -q --no-local "$root" "$before" && git -C "$before" checkout -q "$BEFORE" || { status=1; continue; }
        fi
        # In this shell, not a subshell: the CPU count reads this shell's
        # finished children.
        cd "$before" || { status=1; continue; }
        change_step "$step" old_unit "before ($BEFORE):" || status=1
        cd "$root" || exit 2
      fi
      change_step "$step" unit "now:" || status=1
      ;;
    fresh)
      clone=$scratch/clone
      git clone -q --no-local "$root" "$clone"
      git -C "$clone" checkout -q "$(git rev-parse HEAD)"
      mkdir -p "$scratch/ccache"
      CCACHE_DIR=$scratch/ccache measure "fresh clone, empty ccache -> green make unit" \
        make -C "$clone" unit JOBS="$jobs" || status=1
      ;;
    *)
      echo "unknown step: $step" >&2
      status=2
      ;;
  esac
done
echo "(load now $(cut -d' ' -f1-3 /proc/loadavg))"
exit $status
