#!/usr/bin/env bash
# Start-up benchmark: median wall time of `oakhollow --version` and
# `oakhollow --help` beside `node -e 0` and `wrangler --version`, all measured
# in this run, printed with ratios. Usage: bench/startup.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
bin=build/oakhollow
[[ -x $bin ]] || make binary >/dev/null

cache=${OAKHOLLOW_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oakhollow-test}
node22=$(bash scripts/node22.sh)
wrangler_dir=$cache/bench-wrangler
if [[ ! -x $wrangler_dir/node_modules/.bin/wrangler ]]; then
  mkdir -p "$wrangler_dir"
  (cd "$wrangler_dir" && [[ -f package.json ]] || echo '{"private":true}' > package.json
   PATH=$node22:$PATH npm install --no-audit --no-fund --silent wrangler@latest >/dev/null 2>&1) || true
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmds=("$bin --version" "$bin --help" "$node22/node -e 0")
names=("oakhollow --version" "oakhollow --help" "node -e 0")
if [[ -x $wrangler_dir/node_modules/.bin/wrangler ]]; then
  cmds+=("env PATH=$node22:$PATH $wrangler_dir/node_modules/.bin/wrangler --version")
  names+=("wrangler --version")
fi

median() {  # hyperfine JSON -> median seconds
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$1"
}

declare -a med
for i in "${!cmds[@]}"; do
  r=$runs
  [[ ${names[$i]} == wrangler* ]] && r=10
  [[ ${names[$i]} == node* ]] && r=30
  hyperfine -N --warmup 3 -r "$r" --export-json "$out/$i.json" "${cmds[$i]}" >/dev/null 2>&1
  med[$i]=$(median "$out/$i.json")
done

printf '%-22s %12s\n' "command" "median (ms)"
for i in "${!cmds[@]}"; do
  printf '%-22s %12.2f\n' "${names[$i]}" "$(python3 -c "print(${med[$i]}*1000)")"
done
v=${med[0]}
printf '\nratios against oakhollow --version:\n'
for i in "${!cmds[@]}"; do
  [[ $i == 0 ]] && continue
  printf '  %-20s %8.1fx\n' "${names[$i]}" "$(python3 -c "print(${med[$i]}/$v)")"
done
