#!/usr/bin/env bash
# Runs the upload stream fuzz target (libFuzzer) for a bounded time; inputs
# that crash it or reach outside the transfer folder are kept in
# build-fuzz/upload-fuzz-findings.
#
#   bash scripts/fuzz-upload-stream.sh [seconds]      (default 120)
#
# Not part of CI: it needs clang and its fuzzer runtime (clang,
# libclang-rt-14-dev) and a build of its own in build-fuzz/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-120}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_STREAMER_FUZZ=ON >/dev/null
cmake --build "$build" --target upload-stream-fuzzer --parallel "${JOBS:-4}"
fuzzer=$build/services/project-streamer/upload-stream-fuzzer

# Seeds: a small project as the engineering tool sends it, cut in two ways.
corpus=$build/upload-fuzz-corpus
findings=$build/upload-fuzz-findings
mkdir -p "$corpus" "$findings"
python3 - "$corpus" <<'PY'
import os, struct, sys
def file(name, content, last):
    return name.encode().ljust(260, b"\0") + struct.pack("<Q", len(content)) + bytes([1 if last else 0, 0]) + content
stream = (file("RorEdur\\config.js", b"projectName: 'P',\n", False) + file("a/b.txt", b"b" * 300, False)
          + file("", b"dropped", False) + file("empty", b"", True))
for cut in (0, 1, 100, 7):
    with open(os.path.join(sys.argv[1], "project-%d" % cut), "wb") as f:
        f.write(bytes([cut]) + stream)
PY

echo "fuzz: running for ${seconds}s"
set +e
"$fuzzer" "$corpus" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$findings/" -print_final_stats=1 2>"$build/upload-fuzz.log"
status=$?
set -e
tail -n 20 "$build/upload-fuzz.log"
found=$(find "$findings" -type f | wc -l)
echo "fuzz: ${found} finding(s) in $findings, fuzzer exit ${status}"
[ "$status" -eq 0 ] && [ "$found" -eq 0 ]
