# Sourced by the benchmarks that need a PostgreSQL server of their own.
# start_postgres: a fresh cluster in a temporary folder ($work, which the
# benchmark may use for its own files too) on a free loopback port, trusted
# user "bench"; sets $url. stop_postgres stops it and removes $work (the
# benchmarks call it from their EXIT trap). Needs Debian's postgresql package.
start_postgres() {
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [[ -x $pgbin/pg_ctl ]] || { echo "no PostgreSQL server binaries found" >&2; exit 1; }
  work=$(mktemp -d)
  chmod 755 "$work"
  pg_runas=()
  if [[ $(id -u) == 0 ]]; then pg_runas=(runuser -u postgres --); chown postgres "$work"; fi
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "${pg_runas[@]}" "$pgbin/initdb" -D "$work/data" -U bench --auth=trust >/dev/null
  "${pg_runas[@]}" "$pgbin/pg_ctl" -D "$work/data" -o "-p $port -k $work -h 127.0.0.1" -l "$work/log" -w start >/dev/null
  url="postgres://bench@127.0.0.1:$port/postgres"
}

stop_postgres() {
  [[ -n ${work:-} ]] || return 0
  "${pg_runas[@]}" "$pgbin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
