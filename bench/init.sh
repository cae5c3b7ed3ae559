#!/usr/bin/env bash
# init benchmark: `oakhollow init <app> -t api` (scaffold + its one npm
# install) beside a plain `npm install` of the same package.json, with the
# same npm cache, alternating runs, printed with the ratio (goal: at most
# 1.2x). Usage: bench/init.sh [runs] [template]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
tmpl=${2:-api}
bin=$PWD/build/oakhollow
[[ -x $bin ]] || make binary >/dev/null

cache=${OAKHOLLOW_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oakhollow-test}
export npm_config_cache=${npm_config_cache:-$cache/npm}
node22=$(bash scripts/node22.sh)
export PATH=$node22:$PATH

work=$(mktemp -d)
registry_pid=
trap '[[ -n $registry_pid ]] && kill "$registry_pid"; rm -rf "$work"' EXIT

# The platform SDK comes from a stand-in registry on 127.0.0.1 (the test
# fixture), for both sides alike; everything else from the npm registry.
tar -czf "$work/sdk.tgz" -C tests/support/fixtures --transform 's,^oakhollow-sdk,package,' oakhollow-sdk
python3 - "$work/sdk.tgz" "$work/port" <<'PY' &
import hashlib, http.server, json, sys
tgz = open(sys.argv[1], "rb").read()
meta = json.load(open("tests/support/fixtures/oakhollow-sdk/package.json"))
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        port = self.server.server_address[1]
        if self.path.endswith(".tgz"):
            body, kind = tgz, "application/octet-stream"
        else:
            v = dict(meta, dist={"tarball": f"http://127.0.0.1:{port}/sdk.tgz", "shasum": hashlib.sha1(tgz).hexdigest()})
            body = json.dumps({"name": meta["name"], "dist-tags": {"latest": meta["version"]}, "versions": {meta["version"]: v}}).encode()
            kind = "application/json"
        self.send_response(200); self.send_header("content-type", kind); self.send_header("content-length", str(len(body))); self.end_headers(); self.wfile.write(body)
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[2], "w").write(str(s.server_address[1]))
s.serve_forever()
PY
registry_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
scope=(env "npm_config_@oakhollow:registry=http://127.0.0.1:$(cat "$work/port")/")

now() { python3 -c 'import time; print(time.monotonic())'; }

# One warm-up of each fills the npm cache, so both sides then read from it.
"${scope[@]}" "$bin" init "$work/warm" -t "$tmpl" --db d1 >/dev/null 2>&1
mkdir -p "$work/plain-warm" && cp "$work/warm/package.json" "$work/plain-warm/"
(cd "$work/plain-warm" && "${scope[@]}" npm install >/dev/null 2>&1)

ours=()
plain=()
for i in $(seq 1 "$runs"); do
  t0=$(now)
  "${scope[@]}" "$bin" init "$work/app$i" -t "$tmpl" --db d1 >/dev/null 2>&1
  t1=$(now)
  mkdir -p "$work/plain$i" && cp "$work/app$i/package.json" "$work/plain$i/"
  t2=$(now)
  (cd "$work/plain$i" && "${scope[@]}" npm install >/dev/null 2>&1)
  t3=$(now)
  ours+=("$(python3 -c "print($t1-$t0)")")
  plain+=("$(python3 -c "print($t3-$t2)")")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
m_ours=$(median "${ours[@]}")
m_plain=$(median "${plain[@]}")
printf '%-34s %10s\n' "command ($tmpl, $runs runs)" "median (s)"
printf '%-34s %10.2f\n' "oakhollow init" "$m_ours"
printf '%-34s %10.2f\n' "npm install (same package.json)" "$m_plain"
printf 'ratio: %.2fx (goal <= 1.2x)\n' "$(python3 -c "print($m_ours/$m_plain)")"
