#!/usr/bin/env bash
# Installs what is missing, then runs every test stage and prints a summary
# of each stage's result and duration. A stage runs even when an earlier one
# failed; the script exits non-zero when any stage failed.
#
#   main  builds everything with its tests and the benchmarks into build/
#         (or $BUILD_DIR) and runs every test (the benchmarks are only
#         compiled, so that they keep building without warnings);
#   tsan  builds the tests labelled "tsan" with ThreadSanitizer
#         (OSTREL_SANITIZE=thread) into build-tsan/ (or $TSAN_BUILD_DIR) and
#         runs them;
#   layering  checks that no file of a service or of the driver framework
#         includes a host header or another service's private header
#         (scripts/check-layering.py); runs with every stage choice;
#   asan  builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
#         (OSTREL_SANITIZE=address,undefined) into build-asan/ (or
#         $ASAN_BUILD_DIR) and runs every test but those whose labels match
#         $ASAN_LEAVE_OUT (default "browser": the pages in headless Chromium,
#         slow there, and the browser is not what the sanitizers look into;
#         "browser|program" leaves the tests of the running program out too,
#         an empty value runs every test).
#
# Usage: scripts/test.sh [stage...] [ctest arguments...]
# Leading stage names pick the stages (main and tsan when none is named); the
# other arguments go to every ctest run, for example -R OperatorRecords.
# A sanitizer stage also fails when a process it ran left a report in
# <build>/sanitizer-reports (programs started by tests included); the
# reports are printed at the stage's end.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}

stages=()
while [ $# -gt 0 ]; do
  case "$1" in
    main|tsan|asan) stages+=("$1"); shift ;;
    *) break ;;
  esac
done
# The asan stage runs when it is named: its run has not yet passed once,
# and CI must not depend on it before it has.
[ ${#stages[@]} -eq 0 ] && stages=(main tsan)

bash "$top/scripts/setup.sh" || { echo "test: setup failed" >&2; exit 1; }

# seconds as "12m05s"
duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Prints and counts the sanitizer reports a stage left; fails when any.
check_reports() {
  local folder=$1/sanitizer-reports
  local found=0
  if [ -d "$folder" ]; then
    for report in "$folder"/*; do
      [ -f "$report" ] || continue
      found=$((found + 1))
      echo "==== sanitizer report $report"
      cat "$report"
    done
  fi
  [ $found -eq 0 ] || { echo "test: $found sanitizer report(s) in $folder" >&2; return 1; }
}

# run_stage name build-folder target ctest-arguments... -- cmake-arguments...
# Sets stage_result and stage_time.
run_stage() {
  local name=$1 build=$2 target=$3
  shift 3
  local ctest_args=() cmake_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake_args=("$@")
  echo "==== stage $name: building in $build"
  local start=$SECONDS
  if ! BUILD_DIR=$build TARGET=$target JOBS=$jobs bash "$top/scripts/build.sh" -DOSTREL_BUILD_TESTS=ON "${cmake_args[@]}"; then
    stage_result="FAILED (build)"
    stage_time="build $(duration $((SECONDS - start)))"
    return
  fi
  local built=$SECONDS
  echo "==== stage $name: testing in $build"
  rm -rf "$build/sanitizer-reports"
  local tests_ok=1 reports_ok=1
  (cd "$build" && ctest --output-on-failure --parallel "$jobs" "${ctest_args[@]}") || tests_ok=0
  check_reports "$build" || reports_ok=0
  if [ $tests_ok -eq 1 ] && [ $reports_ok -eq 1 ]; then
    stage_result="passed"
  elif [ $tests_ok -eq 1 ]; then
    stage_result="FAILED (sanitizer reports)"
  else
    stage_result="FAILED (tests)"
  fi
  stage_time="build $(duration $((built - start))), tests $(duration $((SECONDS - built)))"
}

summary=()
failed=0
layering_start=$SECONDS
if python3 "$top/scripts/check-layering.py"; then layering_result="passed"; else layering_result="FAILED"; failed=1; fi
summary+=("$(printf '%-5s %-27s %s' layering "$layering_result" "$(duration $((SECONDS - layering_start)))")")
for stage in "${stages[@]}"; do
  stage_result="" stage_time=""
  case "$stage" in
    main)
      run_stage main "${BUILD_DIR:-$top/build}" "" --timeout 600 "$@" -- -DOSTREL_BUILD_BENCH=ON ;;
    tsan)
      run_stage tsan "${TSAN_BUILD_DIR:-$top/build-tsan}" ostrel-tsan-tests --timeout 600 -L tsan "$@" \
        -- -DOSTREL_SANITIZE=thread ;;
    asan)
      # Slower under the sanitizers: a longer time-out per test.
      leave_out=${ASAN_LEAVE_OUT-browser}
      run_stage asan "${ASAN_BUILD_DIR:-$top/build-asan}" "" --timeout 900 ${leave_out:+-LE "$leave_out"} "$@" \
        -- -DOSTREL_SANITIZE=address,undefined ;;
  esac
  [ "$stage_result" = "passed" ] || failed=1
  summary+=("$(printf '%-5s %-27s %s' "$stage" "$stage_result" "$stage_time")")
done

echo "==== summary"
printf '%s\n' "${summary[@]}"
exit $failed
