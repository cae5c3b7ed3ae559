#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
# Usage: scripts/setup.sh [build|all]
#   build  only what configuring and building the binary needs (quickstart)
#   all    also the test, guard-rail and benchmark tools (default)
set -euo pipefail

# Configuring the build folder also finds GoogleTest and cpp-httplib (the test
# targets live in the same folder, so the test command reuses every object
# quickstart compiled); they are small header and library packages. lld
# links the core library several times faster than the default linker.
packages=(
  build-essential cmake make pkg-config git ccache lld
  libexpected-dev nlohmann-json3-dev libre2-dev
  libcurl4-openssl-dev libssl-dev libpq-dev libsqlite3-dev libtree-sitter-dev
  libtomlplusplus-dev libgtest-dev libgmock-dev libcpp-httplib-dev
  nodejs npm
)
if [[ ${1:-all} != build ]]; then
  packages+=(clang clang-format clang-tidy postgresql hyperfine universal-ctags golang-src python3 time procps)
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node/npm may come from elsewhere than Debian; only ask for them when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi
