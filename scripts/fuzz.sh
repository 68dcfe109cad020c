#!/usr/bin/env bash
# Runs the libFuzzer targets (ASan+UBSan) for a bounded time each.
#
#   bash scripts/fuzz.sh NAME [seconds]     one target (default 120 s)
#   bash scripts/fuzz.sh all [seconds]      every target, FUZZ_PARALLEL (3) at a time
#   bash scripts/fuzz.sh list               the names
#
# Not part of CI: it needs clang and its fuzzer runtime (installed here when
# missing) and a build of its own in build-fuzz/ (FUZZ_BUILD_DIR), where the
# build also writes each target's seeds (fuzz-seeds/NAME). The corpus grows
# in build-fuzz/fuzz-corpus/NAME from run to run; what a run finds stays in
# build-fuzz/fuzz-findings/NAME, and for targets with a regressions folder
# beside their source (the OPC UA decoders) it is copied there, where the
# module's tests replay it. The fuzzers run under nice (FUZZ_NICE, 10): the
# machine is usually shared; the per-input time limit (30 s) leaves room for
# a loaded machine's stalls. FUZZ_NO_BUILD=1 runs the targets as they are
# built, for a run beside a build still going on.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}

# name, binary (inside the build), regressions folder (or -), extra options
targets=(
  "opcua-decoder|TessalDriver/drivers/opcua/stack|TessalDriver/drivers/opcua/stack/fuzz/regressions|-max_len=65536"
  "upload-stream|services/project-streamer|-|-max_len=65536"
  "grid-query|services/tessal-webserver|-|-max_len=16384"
  "operator-bodies|services/tessal-webserver|-|-max_len=16384"
  "tag-editor-bodies|services/tag-editor-webserver|-|-max_len=16384"
  "edge-data-frames|TessalDriver/drivers/cp8050|-|-max_len=8192"
  "iec-runtime-reply|TessalDriver/drivers/brimset-web|-|-max_len=16384"
  "plc-connector-reply|TessalDriver/drivers/brimset-web|-|-max_len=16384"
  "module-source|services/scripter/engine|-|-max_len=16384"
  "project-files|core|-|-max_len=8192"
  "telemetry-settings|services/grpc-connector|-|-max_len=4096"
)

usage() {
  echo "usage: scripts/fuzz.sh NAME|all|list [seconds]" >&2
  exit 2
}

field() {  # field <name> <index>
  local entry
  for entry in "${targets[@]}"; do
    IFS='|' read -r -a parts <<<"$entry"
    if [ "${parts[0]}" = "$1" ]; then
      echo "${parts[$2]}"
      return 0
    fi
  done
  return 1
}

names() {
  local entry
  for entry in "${targets[@]}"; do echo "${entry%%|*}"; done
}

install_clang() {
  local missing=() p
  for p in clang libclang-rt-14-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "fuzz: installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

build_targets() {  # build_targets name...
  local what=() name
  for name in "$@"; do what+=("$name-fuzzer" "$name-fuzz-seed-files"); done
  local launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
    -DOSTREL_BUILD_TESTS=OFF -DOSTREL_FUZZ=ON >/dev/null
  cmake --build "$build" --target "${what[@]}" --parallel "${JOBS:-3}"
}

# Runs one built target; prints its summary line. Returns 1 on a finding.
run_one() {  # run_one name seconds
  local name=$1 seconds=$2
  local module regressions options
  module=$(field "$name" 1)
  regressions=$(field "$name" 2)
  options=$(field "$name" 3)
  local fuzzer=$build/$module/$name-fuzzer
  local corpus=$build/fuzz-corpus/$name findings=$build/fuzz-findings/$name
  local log=$build/fuzz-logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  find "$build/fuzz-seeds/$name" -type f ! -name .made -exec cp {} "$corpus/" \;
  if [ "$regressions" != "-" ] && [ -d "$top/$regressions" ]; then
    find "$top/$regressions" -type f ! -name README.md -exec cp {} "$corpus/" \;
  fi
  local before
  before=$(find "$findings" -type f | wc -l)
  set +e
  # shellcheck disable=SC2086
  nice -n "${FUZZ_NICE:-10}" "$fuzzer" "$corpus" -max_total_time="$seconds" $options -timeout=30 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1
  local status=$?
  set -e
  local after
  after=$(find "$findings" -type f | wc -l)
  if [ "$regressions" != "-" ]; then
    find "$findings" -type f -exec cp -n {} "$top/$regressions/" \;
  fi
  local execs cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  echo "fuzz: $name ${seconds}s execs=${execs:-?} cov=${cov:-?} ft=${ft:-?} corpus=$(find "$corpus" -type f | wc -l) new_findings=$((after - before)) exit=$status (log $log)"
  [ "$status" -eq 0 ] && [ "$after" -eq "$before" ]
}

[ $# -ge 1 ] || usage
what=$1
seconds=${2:-120}
case "$what" in
  list) names; exit 0 ;;
  all) selected=$(names) ;;
  *) field "$what" 0 >/dev/null || { echo "fuzz: no target $what (scripts/fuzz.sh list)" >&2; exit 2; }
     selected=$what ;;
esac

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  install_clang
  # shellcheck disable=SC2086
  build_targets $selected
fi

parallel=${FUZZ_PARALLEL:-3}
failed=0
pids=()
for name in $selected; do
  run_one "$name" "$seconds" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" -eq 0 ] && echo "fuzz: no finding" || echo "fuzz: findings above (inputs in $build/fuzz-findings)"
exit "$failed"
