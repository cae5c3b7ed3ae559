#!/usr/bin/env bash
# What the input and answer limits cost at and above them: wall time and
# peak memory of the real binary on one large input of each kind, beside the
# same input cut by the limit, in the same run. Prints one line per case:
#   <case> <wall s> <peak KiB> <exit code>
#
#  - index: one TypeScript file of 128 KiB .. 5 MiB (the cap raised to let it
#    in, as before the cap) against the default 1 MiB cap, and a 5 MiB file
#    of random bytes named b.ts;
#  - answers: `functions pull` of a 31 MiB function (under the 32 MiB cap) and
#    of a 200 MiB one (cut at the cap), `db neon create` given a 200 MiB
#    error body (quoted as a 300-byte excerpt);
#  - time limit: a server that never answers, with OAKHOLLOW_HTTP_TIMEOUT=2;
#  - what file sizes real sources have (the Go standard library), against the
#    64 KiB read_file excerpt and the 1 MiB index cap.
#
# Environment: BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
oakhollow=$root/$BUILD_DIR/oakhollow
[[ -x $oakhollow ]] || { echo "build $oakhollow first" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# measure <label> <dir> <command...>: one run, as "label wall kib exit".
measure() {
  local label=$1 dir=$2
  shift 2
  local rc=0
  (cd "$dir" && /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt") || rc=$?
  # time puts "Command exited with non-zero status N" first for a failure.
  read -r wall mem < <(tail -1 "$work/time.txt") || true
  printf '%-44s %8s s %10s KiB  exit %s\n' "$label" "$wall" "$mem" "$rc"
}

# A stand-in server: every request gets STATUS and a body of SIZE bytes
# (a JSON function whose code is SIZE bytes when STATUS is 200), streamed so
# the server itself stays small; DELAY seconds first (a server that never
# answers when large).
start_server() {
  local status=$1 size=$2 delay=${3:-0}
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  python3 - "$status" "$size" "$delay" "$work/port" <<'PY' &
import http.server, socketserver, sys, time
status, size, delay, portfile = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        time.sleep(delay)
        if status == 0:
            # A chat model: note the request's size, answer in one sentence.
            open(portfile + ".seen", "a").write("%d\n" % len(body))
            reply = b'{"choices":[{"message":{"role":"assistant","content":"Everything looks correct."},"finish_reason":"stop"}]}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
            return
        if status == 200:
            head = b'{"function":{"slug":"big","author_username":"a","code":"'
            tail = b'"}}'
        else:
            head, tail = b"", b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(head) + size + len(tail)))
        self.end_headers()
        try:
            self.wfile.write(head)
            chunk = b"A" * 65536
            left = size
            while left > 0:
                self.wfile.write(chunk[:min(left, len(chunk))])
                left -= min(left, len(chunk))
            self.wfile.write(tail)
        except (BrokenPipeError, ConnectionResetError):
            pass
    do_GET = do_POST = answer
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(("127.0.0.1", 0), H)
open(portfile, "w").write(str(s.server_address[1]))
s.serve_forever()
PY
  server_pid=$!
  for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
  url=http://127.0.0.1:$(cat "$work/port")
  rm -f "$work/port"
}

export HOME=$work/home NO_PROXY=127.0.0.1,localhost
mkdir -p "$HOME"

echo "== index: one large source file (cap raised to let it in) against the default cap"
# A realistic source: the same hand-written function again and again.
block='export function handler_N(request: Request, env: Env): Promise<Response> {
  const url = new URL(request.url);
  if (url.pathname === "/items") return env.DB.prepare("select * from items").all().then((r) => Response.json(r));
  return Promise.resolve(new Response("not found", { status: 404 }));
}
'
for kib in 128 1000 2048 5120; do
  dir=$work/index-$kib
  mkdir -p "$dir/src"
  printf 'name = "bench"\n' >"$dir/oakhollow.toml"
  awk -v b="$block" -v limit=$((kib * 1024)) 'BEGIN { n = 0; s = 0; while (s < limit) { t = b; gsub(/_N/, "_" n, t); printf "%s", t; s += length(t); n++ } }' >"$dir/src/big.ts"
  measure "index ${kib} KiB .ts, no cap" "$dir" env OAKHOLLOW_INDEX_MAX_FILE_BYTES=$((64 << 20)) "$oakhollow" index
  rm -rf "$dir/.oakhollow"
  measure "index ${kib} KiB .ts, default 1 MiB cap" "$dir" "$oakhollow" index
done
dir=$work/index-random
mkdir -p "$dir"
printf 'name = "bench"\n' >"$dir/oakhollow.toml"
head -c $((5 << 20)) /dev/urandom >"$dir/b.ts"
measure "index 5 MiB random b.ts, no cap" "$dir" env OAKHOLLOW_INDEX_MAX_FILE_BYTES=$((64 << 20)) "$oakhollow" index
rm -rf "$dir/.oakhollow"
measure "index 5 MiB random b.ts, default cap" "$dir" "$oakhollow" index

echo "== answers: a body at and above the 32 MiB cap"
dir=$work/pull
mkdir -p "$dir"
start_server 200 $((31 << 20))
measure "functions pull, 31 MiB answer (taken)" "$dir" env OAKHOLLOW_API_URL="$url" "$oakhollow" functions pull a/big
rm -rf "$dir/big"
start_server 200 $((200 << 20))
measure "functions pull, 200 MiB answer (cut at 32 MiB)" "$dir" env OAKHOLLOW_API_URL="$url" "$oakhollow" functions pull a/big
start_server 400 $((31 << 20))
measure "neon create, 31 MiB error body (excerpt)" "$dir" env NEON_API_URL="$url" NEON_API_KEY=k "$oakhollow" db neon create benchdb
printf '   error line: %s bytes\n' "$(head -1 "$work/err.txt" | wc -c)"
start_server 400 $((200 << 20))
measure "neon create, 200 MiB error body (cut)" "$dir" env NEON_API_URL="$url" NEON_API_KEY=k "$oakhollow" db neon create benchdb
printf '   error line: %s\n' "$(head -1 "$work/err.txt")"

echo "== auth doctor: what reaches the model from a repository with a 200 MiB auth-hooks.ts"
dir=$work/doctor
mkdir -p "$dir/packages/api/src"
printf 'name = "api"\n' >"$dir/packages/api/wrangler.toml"
printf 'AUTH_SECRET=s3cret\n' >"$dir/.env"
awk -v b="$block" -v limit=$((1 << 20)) 'BEGIN { n = 0; s = 0; while (s < limit) { t = b; gsub(/_N/, "_" n, t); printf "%s", t; s += length(t); n++ } }' \
  >"$work/chunk.ts"
for _ in $(seq 200); do cat "$work/chunk.ts"; done >"$dir/packages/api/src/auth-hooks.ts"
start_server 0 0
measure "auth doctor, $(($(stat -c %s "$dir/packages/api/src/auth-hooks.ts") >> 20)) MiB auth-hooks.ts" "$dir" \
  env OPENAI_API_KEY=k OPENAI_BASE_URL="$url/v1" "$oakhollow" auth doctor
printf '   request body sent to the model: %s bytes\n' "$(tail -1 "$work/port.seen" 2>/dev/null || echo none)"

echo "== time limit: a server that never answers"
start_server 200 10 100000
measure "functions pull, OAKHOLLOW_HTTP_TIMEOUT=2" "$dir" env OAKHOLLOW_API_URL="$url" OAKHOLLOW_HTTP_TIMEOUT=2 "$oakhollow" functions pull a/big
printf '   error line: %s\n' "$(head -1 "$work/err.txt")"

echo "== source file sizes (Go standard library .go files)"
go_src=$(ls -d /usr/share/go-*/src 2>/dev/null | sort -V | tail -1 || true)
if [[ -n $go_src ]]; then
  find "$go_src" -name '*.go' -printf '%s\n' | sort -n | awk '
    { a[NR] = $1; if ($1 <= 65536) small++; if ($1 <= 1048576) mid++ }
    END { printf "   %d files: median %d B, p99 %d B, p99.9 %d B, max %d B; <= 64 KiB %.2f%%, <= 1 MiB %.3f%%\n",
          NR, a[int(NR * 0.5)], a[int(NR * 0.99)], a[int(NR * 0.999)], a[NR], 100 * small / NR, 100 * mid / NR }'
fi
