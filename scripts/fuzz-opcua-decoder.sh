#!/usr/bin/env bash
# Runs the OPC UA decoder fuzz target (libFuzzer) for a bounded time and keeps
# what it finds as regression inputs, which opcua-stack-tests replays.
#
#   bash scripts/fuzz-opcua-decoder.sh [seconds]      (default 120)
#
# Not part of CI: it needs clang and its fuzzer runtime (installed here when
# missing) and a build of its own in build-fuzz/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-120}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
stack=$top/TessalDriver/drivers/opcua/stack
regressions=$stack/fuzz/regressions

missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "fuzz: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_OPCUA_FUZZ=ON >/dev/null
cmake --build "$build" --target opcua-decoder-fuzzer opcua-fuzz-seed-files --parallel "${JOBS:-4}"
fuzzer=$build/TessalDriver/drivers/opcua/stack/opcua-decoder-fuzzer

# Seeds: what the build wrote with the stack's own encoders (every selector
# of the fuzz entry, secured chunks included), plus earlier findings.
corpus=$build/opcua-fuzz-corpus
findings=$build/opcua-fuzz-findings
mkdir -p "$corpus" "$findings"
find "$build/TessalDriver/drivers/opcua/stack/fuzz-seeds" -type f ! -name .made -exec cp {} "$corpus/" \;
find "$regressions" -type f ! -name README.md -exec cp {} "$corpus/" \;

echo "fuzz: running for ${seconds}s"
set +e
"$fuzzer" "$corpus" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$findings/" -print_final_stats=1 2>"$build/opcua-fuzz.log"
status=$?
set -e
tail -n 20 "$build/opcua-fuzz.log"

found=0
for f in "$findings"/*; do
  [ -f "$f" ] || continue
  cp "$f" "$regressions/"
  echo "fuzz: kept $(basename "$f") in $regressions"
  found=$((found + 1))
done
rm -f "$findings"/*
echo "fuzz: ${found} new finding(s), fuzzer exit ${status}"
[ "$status" -eq 0 ] && [ "$found" -eq 0 ]
