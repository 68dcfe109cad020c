#!/usr/bin/env bash
# Installs what is missing, builds and runs every test; then builds the
# tests labelled "tsan" once more with ThreadSanitizer (OSTREL_SANITIZE=thread)
# in a build folder of their own and runs them there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh" -DOSTREL_BUILD_TESTS=ON
(cd "${BUILD_DIR:-$top/build}" && ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" --timeout 600 "$@")

tsan=${TSAN_BUILD_DIR:-$top/build-tsan}
BUILD_DIR=$tsan TARGET=ostrel-tsan-tests bash "$top/scripts/build.sh" -DOSTREL_BUILD_TESTS=ON -DOSTREL_SANITIZE=thread
(cd "$tsan" && ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" --timeout 600 -L tsan "$@")
