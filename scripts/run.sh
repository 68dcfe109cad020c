#!/usr/bin/env bash
# Installs what is missing, builds ostrel-iot and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh" -DOSTREL_BUILD_TESTS=OFF
build=${BUILD_DIR:-$top/build}
if [ -x "$build/system-service/ostrel-iot" ]; then
  exec "$build/system-service/ostrel-iot" "$@"
fi
echo "ostrel-iot: the libraries are built; the service host is not part of the tree yet."
