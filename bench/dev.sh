#!/usr/bin/env bash
# Dev-server benchmark, every variant in the same run:
#   - one `wrangler dev` run directly on the one-worker project's generated
#     configuration (the reference);
#   - `oakhollow dev` on the one-worker, a three-worker and an eight-worker
#     project, each in both modes: every worker in one local runtime (the default) and one
#     `wrangler dev` per worker (OAKHOLLOW_DEV_MODE=processes, the fallback).
# For each: seconds from launch to every port answering HTTP 200, and the
# RSS summed over every process the launch started (the launched process and
# all its descendants), taken 3 s after every port answered.
# Rounds interleave the variants; medians and ratios against the direct
# `wrangler dev` are printed. Goal for the runtime with three workers:
# memory <= 0.8x and start <= 1.0x the direct `wrangler dev`.
# Usage: bench/dev.sh [rounds]   (default 3, after one warm-up round)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
root=$PWD
bin=$root/build/oakhollow
[[ -x $bin ]] || make build >/dev/null

cache=${OAKHOLLOW_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oakhollow-test}
export npm_config_cache=${npm_config_cache:-$cache/npm}
node22=$(bash scripts/node22.sh)
fixture=$cache/wrangler-fixture
if [[ ! -x $fixture/node_modules/.bin/wrangler ]]; then
  mkdir -p "$fixture"
  (cd "$fixture" && { [[ -f package.json ]] || echo '{"private":true}' > package.json; } &&
   PATH=$node22:$PATH npm install --no-audit --no-fund --loglevel=error wrangler@~4.173.1 >/dev/null) || {
    echo "cannot install wrangler into $fixture" >&2; exit 1; }
  touch "$fixture/.installed"
fi
export PATH=$node22:$PATH WRANGLER_SEND_METRICS=false

work=$(mktemp -d /tmp/oakhollow-bench-dev-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || true; done
  if [[ -n ${KEEP_BENCH_LOGS:-} ]]; then echo "logs in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config

make_project() {  # dir workers
  local dir=$1 n=$2
  mkdir -p "$dir/src"
  ln -s "$fixture/node_modules" "$dir/node_modules"
  echo '{"name":"bench","private":true}' > "$dir/package.json"
  cat > "$dir/src/index.ts" <<'EOF'
export default {
  async fetch(request: Request, env: any): Promise<Response> {
    const row: any = await env.DB.prepare("SELECT 1 AS one").first();
    return new Response(`main ${row.one}`);
  },
};
EOF
  printf 'name = "bench"\nmain = "src/index.ts"\ncompatibility_date = "2024-12-30"\n' > "$dir/oakhollow.toml"
  for ((i = 1; i < n; i++)); do
    mkdir -p "$dir/services/s$i"
    printf 'export default { async fetch() { return new Response("s%d"); } };\n' "$i" > "$dir/services/s$i/index.ts"
    printf '\n[[services]]\nname = "s%d"\nmain = "services/s%d/index.ts"\n' "$i" "$i" >> "$dir/oakhollow.toml"
  done
}

free_port_range() {  # n -> first of n free consecutive ports
  python3 - "$1" <<'EOF'
import socket, sys
n = int(sys.argv[1])
for _ in range(100):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
    ok = True
    for i in range(1, n):
        t = socket.socket()
        try: t.bind(("127.0.0.1", p + i))
        except OSError: ok = False
        t.close()
    if ok and p + n < 65535:
        print(p); break
EOF
}

now() { date +%s.%N; }

wait_200() {  # port deadline-seconds
  local end=$(( $(date +%s) + $2 ))
  while (( $(date +%s) < end )); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "http://127.0.0.1:$1/" 2>/dev/null) == 200 ]] && return 0
    sleep 0.025
  done
  return 1
}

rss_mib() {  # pid -> MiB of RSS summed over pid and all its descendants
  python3 - "$1" <<'EOF'
import os, sys
root = int(sys.argv[1])
parent = {}
for d in os.listdir("/proc"):
    if d.isdigit():
        try:
            with open(f"/proc/{d}/stat") as f:
                parent[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            pass
def under(p):
    while p > 1:
        if p == root:
            return True
        p = parent.get(p, 0)
    return False
kb = 0
for p in parent:
    if under(p):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        kb += int(line.split()[1])
        except OSError:
            pass
print(f"{kb / 1024:.0f}")
EOF
}

# Launch argv in dir, wait for every port to answer 200, print "seconds MiB".
measure() {  # dir ports env-assignment argv...
  local dir=$1 n=$2 assign=$3
  shift 3
  local port start
  port=$(free_port_range "$n")
  local args=("${@//@PORT@/$port}")
  start=$(now)
  (cd "$dir" && exec env $assign setsid "${args[@]}" </dev/null >>"$work/log" 2>&1) &
  local pid=$!
  pids+=("$pid")
  local missing=0
  for ((i = 0; i < n; i++)); do wait_200 $((port + i)) 300 || { echo "no answer on $((port + i))" >&2; missing=1; }; done
  local secs
  secs=$(echo "$(now) - $start" | bc)
  sleep 3
  local mib
  mib=$(rss_mib "$pid")
  # SIGTERM, not SIGINT: a script's background jobs start with SIGINT ignored.
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [[ $missing == 0 ]] && echo "$secs $mib" || echo "missing"
}

run() {  # variant
  case $1 in
    wrangler) measure "$one" 1 "X=1" node_modules/.bin/wrangler dev --config "$one/wrangler.toml" --port @PORT@ ;;
    rt1) measure "$one" 1 "OAKHOLLOW_DEV_MODE=runtime" "$bin" dev -p @PORT@ ;;
    pr1) measure "$one" 1 "OAKHOLLOW_DEV_MODE=processes" "$bin" dev -p @PORT@ ;;
    rt3) measure "$three" 3 "OAKHOLLOW_DEV_MODE=runtime" "$bin" dev -p @PORT@ ;;
    pr3) measure "$three" 3 "OAKHOLLOW_DEV_MODE=processes" "$bin" dev -p @PORT@ ;;
    rt8) measure "$eight" 8 "OAKHOLLOW_DEV_MODE=runtime" "$bin" dev -p @PORT@ ;;
    pr8) measure "$eight" 8 "OAKHOLLOW_DEV_MODE=processes" "$bin" dev -p @PORT@ ;;
  esac
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

one=$work/one
three=$work/three
eight=$work/eight
make_project "$one" 1
make_project "$three" 3
make_project "$eight" 8

# Warm-up: generates the configurations and the local state once.
measure "$one" 1 "OAKHOLLOW_DEV_MODE=runtime" "$bin" dev -p @PORT@ >/dev/null
for v in rt3 rt8; do run $v >/dev/null; done

variants=(wrangler rt1 pr1 rt3 pr3 rt8 pr8)
for v in "${variants[@]}"; do : > "$work/r.$v"; done
for ((r = 1; r <= rounds; r++)); do
  # Rotate the order so no variant always runs first.
  for ((k = 0; k < ${#variants[@]}; k++)); do
    v=${variants[$(( (k + r) % ${#variants[@]} ))]}
    run "$v" >> "$work/r.$v"
  done
done

label() {
  case $1 in
    wrangler) echo "1 worker, wrangler dev (direct)" ;;
    rt1) echo "1 worker, one runtime" ;;
    pr1) echo "1 worker, wrangler dev per worker" ;;
    rt3) echo "3 workers, one runtime" ;;
    pr3) echo "3 workers, wrangler dev per worker" ;;
    rt8) echo "8 workers, one runtime" ;;
    pr8) echo "8 workers, wrangler dev per worker" ;;
  esac
}
ws=$(grep -v missing "$work/r.wrangler" | awk '{print $1}' | median)
wm=$(grep -v missing "$work/r.wrangler" | awk '{print $2}' | median)
echo "dev, median of $rounds rounds: start = launch to every port 200; RSS = every process, 3 s later"
printf '  %-38s %8s %6s %9s %6s  %s\n' "variant" "start s" "x" "RSS MiB" "x" "all up"
for v in "${variants[@]}"; do
  s=$(grep -v missing "$work/r.$v" | awk '{print $1}' | median)
  m=$(grep -v missing "$work/r.$v" | awk '{print $2}' | median)
  up="$(grep -vc missing "$work/r.$v" || true)/$(grep -c . "$work/r.$v")"
  printf '  %-38s %8.2f %6.2f %9.0f %6.2f  %s\n' "$(label "$v")" "$s" "$(echo "$s / $ws" | bc -l)" "$m" \
    "$(echo "$m / $wm" | bc -l)" "$up"
done
