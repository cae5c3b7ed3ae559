#!/usr/bin/env bash
# Serves a stand-in of the platform SDK (@oakhollow/sdk, from
# tests/support/fixtures/oakhollow-sdk) on 127.0.0.1 for machines where the
# npm registry does not have it, so a scaffolded project can install.
# Prints the registry address; point npm's @oakhollow scope at it with
#   env "npm_config_@oakhollow:registry=<address>" npm install ...
# The server runs in the background until the calling shell ends it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fixture=$root/tests/support/fixtures/oakhollow-sdk
version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$fixture/package.json")
dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# npm tarballs hold the package under "package/".
mkdir -p "$dir/stage/package" "$dir/www/@oakhollow"
cp "$fixture"/* "$dir/stage/package/"
tar -czf "$dir/www/sdk-$version.tgz" -C "$dir/stage" package
# npm asks for /@oakhollow%2fsdk; the static server decodes that to this file.
cat > "$dir/www/@oakhollow/sdk" <<JSON
{"name":"@oakhollow/sdk","dist-tags":{"latest":"$version"},"versions":{"$version":{"name":"@oakhollow/sdk","version":"$version","type":"module","main":"index.js","dist":{"tarball":"http://127.0.0.1:$port/sdk-$version.tgz"}}}}
JSON
(cd "$dir/www" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
for _ in $(seq 50); do
  python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.2)' "$port" 2>/dev/null && break
  sleep 0.1
done
echo "http://127.0.0.1:$port/"
