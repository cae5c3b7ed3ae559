#!/usr/bin/env bash
# Dev-server start-up benchmark: wall time from launch to every port answering
# HTTP 200
#   1. `oakhollow dev` on a one-worker project vs `wrangler dev` run directly
#      on the very configuration oakhollow generated (same worker, same run);
#   2. `oakhollow dev` on a three-worker project (all three answering) vs the
#      one-worker project, and vs the same three `wrangler dev` started from
#      the shell the way dev starts them: main first, the other two together
#      once main answers, all sharing the project root's .wrangler/state (the
#      floor for this box). Rounds in which a worker never answered are counted.
# Rounds interleave the variants; medians and their ratios are printed.
# Usage: bench/dev.sh [rounds]   (default 5, after one warm-up round)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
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
   PATH=$node22:$PATH npm install --no-audit --no-fund --loglevel=error wrangler@4 >/dev/null) || {
    echo "cannot install wrangler into $fixture" >&2; exit 1; }
  touch "$fixture/.installed"
fi
export PATH=$node22:$PATH WRANGLER_SEND_METRICS=false

work=$(mktemp -d /tmp/oakhollow-bench-dev-XXXXXX)
pids=()
cleanup() {
  # A dev session still running ends its servers on SIGTERM; whatever is
  # left after that is killed group by group.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
[[ -n ${KEEP_BENCH_LOGS:-} ]] && trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; sleep 1; for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || true; done; echo "logs in $work"' EXIT
export XDG_CONFIG_HOME=$work/config

make_project() {  # dir with_services
  local dir=$1
  mkdir -p "$dir/src" "$dir/services/api" "$dir/services/auth"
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
  for s in api auth; do
    printf 'export default { async fetch() { return new Response("%s"); } };\n' "$s" > "$dir/services/$s/index.ts"
  done
  printf 'name = "bench"\nmain = "src/index.ts"\ncompatibility_date = "2024-12-30"\n' > "$dir/oakhollow.toml"
  if [[ $2 == yes ]]; then
    printf '\n[[services]]\nname = "api"\nmain = "services/api/index.ts"\n' >> "$dir/oakhollow.toml"
    printf '\n[[services]]\nname = "auth"\nmain = "services/auth/index.ts"\n' >> "$dir/oakhollow.toml"
  fi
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

wait_answer() {  # port deadline-seconds: any HTTP status, as dev itself waits
  local end=$(( $(date +%s) + $2 ))
  while (( $(date +%s) < end )); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "http://127.0.0.1:$1/" 2>/dev/null) != 000 ]] && return 0
    sleep 0.025
  done
  return 1
}

# Launch, wait until every port answers 200, print the seconds, stop.
run_oakhollow() {  # dir workers
  local dir=$1 n=$2 port start
  port=$(free_port_range "$n")
  start=$(now)
  (cd "$dir" && exec setsid "$bin" dev -p "$port" </dev/null >>"$work/log.oakhollow" 2>&1) &
  local pid=$!
  pids+=("$pid")
  local missing=0
  for ((i = 0; i < n; i++)); do wait_200 $((port + i)) 300 || { echo "no answer on $((port + i))" >&2; missing=1; }; done
  echo "$(now) - $start" | bc
  echo "$missing" >> "$work/miss.oakhollow$n"
  # SIGTERM, not SIGINT: a script's background jobs start with SIGINT
  # ignored, and dev leaves a signal that started out ignored alone.
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

run_wrangler() {  # dir
  local dir=$1 port start
  port=$(free_port_range 1)
  start=$(now)
  (cd "$dir" && exec setsid node_modules/.bin/wrangler dev --config "$dir/wrangler.toml" --port "$port" \
     </dev/null >>"$work/log.wrangler" 2>&1) &
  local pid=$!
  pids+=("$pid")
  wait_200 "$port" 300 || echo "no answer on $port" >&2
  echo "$(now) - $start" | bc
  kill -9 -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

run_wrangler3() {  # dir: the three-worker project's generated configurations, main first
  local dir=$1 port start
  port=$(free_port_range 3)
  start=$(now)
  local group=()
  (cd "$dir" && exec setsid node_modules/.bin/wrangler dev --config "$dir/wrangler.toml" --port "$port" \
     </dev/null >>"$work/log.wrangler3" 2>&1) &
  group+=($!)
  wait_answer "$port" 300 || echo "no answer on $port" >&2
  local i=1
  for s in api auth; do
    (cd "$dir" && exec setsid node_modules/.bin/wrangler dev --config "$dir/.oakhollow/wrangler-$s.toml" \
       --port $((port + i)) --inspector-port 0 --persist-to .wrangler/state \
       </dev/null >>"$work/log.wrangler3" 2>&1) &
    group+=($!)
    i=$((i + 1))
  done
  pids+=("${group[@]}")
  local missing=0
  for ((i = 0; i < 3; i++)); do wait_200 $((port + i)) 300 || { echo "no answer on $((port + i))" >&2; missing=1; }; done
  echo "$(now) - $start" | bc
  echo "$missing" >> "$work/miss.wrangler3"
  for p in "${group[@]}"; do kill -9 -- "-$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

one=$work/one
three=$work/three
make_project "$one" no
make_project "$three" yes

# Warm-up: generates the configurations and the local state once.
run_oakhollow "$one" 1 >/dev/null
run_oakhollow "$three" 3 >/dev/null
run_wrangler "$one" >/dev/null

: > "$work/t.wrangler"; : > "$work/t.one"; : > "$work/t.three"; : > "$work/t.wrangler3"
: > "$work/miss.oakhollow3"; : > "$work/miss.wrangler3"
for ((r = 1; r <= rounds; r++)); do
  # Rotate the order so no variant always runs first.
  case $((r % 4)) in
    0) order="wrangler one three wrangler3" ;;
    1) order="one three wrangler3 wrangler" ;;
    2) order="three wrangler3 wrangler one" ;;
    3) order="wrangler3 wrangler one three" ;;
  esac
  for v in $order; do
    case $v in
      wrangler) run_wrangler "$one" >> "$work/t.wrangler" ;;
      one) run_oakhollow "$one" 1 >> "$work/t.one" ;;
      three) run_oakhollow "$three" 3 >> "$work/t.three" ;;
      wrangler3) run_wrangler3 "$three" >> "$work/t.wrangler3" ;;
    esac
  done
done

w=$(median < "$work/t.wrangler")
o=$(median < "$work/t.one")
t=$(median < "$work/t.three")
w3=$(median < "$work/t.wrangler3")
echo "dev start-up to first 200, median of $rounds rounds (seconds):"
printf '  wrangler dev (direct)         %6.2f   [%s]\n' "$w" "$(paste -sd' ' "$work/t.wrangler")"
printf '  oakhollow dev, 1 worker       %6.2f   [%s]\n' "$o" "$(paste -sd' ' "$work/t.one")"
printf '  oakhollow dev, 3 workers      %6.2f   [%s]\n' "$t" "$(paste -sd' ' "$work/t.three")"
printf '  3 x wrangler dev (shell, main first) %6.2f   [%s]\n' "$w3" "$(paste -sd' ' "$work/t.wrangler3")"
up() { echo "$(grep -c '^0$' "$1")/$(grep -c . "$1")"; }
printf '  rounds with all three up: oakhollow %s, shell %s\n' "$(up "$work/miss.oakhollow3")" "$(up "$work/miss.wrangler3")"
printf '  ratio oakhollow/wrangler (1 worker):            %.3f\n' "$(echo "$o / $w" | bc -l)"
printf '  ratio 3 workers / 1 worker (oakhollow):         %.3f\n' "$(echo "$t / $o" | bc -l)"
printf '  ratio oakhollow/shell (3 workers, main first):  %.3f\n' "$(echo "$t / $w3" | bc -l)"
