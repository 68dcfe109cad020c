#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh" -DOSTREL_BUILD_TESTS=ON
cd "${BUILD_DIR:-$top/build}"
ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" --timeout 600 "$@"
