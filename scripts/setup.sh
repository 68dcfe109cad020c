#!/usr/bin/env bash
# Installs every Debian package that building, running and testing ostrel-iot
# needs, skipping what is already present. Later work adds a name to PACKAGES.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  # Compiler cache: scripts/build.sh uses it when present, which makes the
  # sanitizer builds of scripts/test.sh mostly cache hits after the first run.
  ccache
  libboost-dev libboost-filesystem-dev libssl-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev libcli11-dev
  libsqlite3-dev libsqlitecpp-dev libhowardhinnant-date-dev librange-v3-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libmodbus-dev libzmq3-dev libczmq-dev libmsgpack-cxx-dev
  libflatbuffers-dev flatbuffers-compiler libutfcpp-dev libcpp-jwt-dev
  libmozjs-102-dev
  # ICU's case mapping for the script engine's text calls (the engine keeps
  # its own ICU to itself).
  libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  socat sqlite3 curl openssl ca-certificates
  chromium
  # The second edge-data test server (testing/edgedata/edgedata_server.py).
  python3-flatbuffers
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm may come from another source than Debian (nodesource ships
# npm inside nodejs); only ask Debian for them when the commands are absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# Test peers from the npm registry (pinned in package-lock.json).
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$top/testing/package-lock.json" ]; then
  if [ ! -d "$top/testing/node_modules" ] || [ "$top/testing/package-lock.json" -nt "$top/testing/node_modules/.package-lock.json" ]; then
    echo "setup: installing npm test peers"
    (cd "$top/testing" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
