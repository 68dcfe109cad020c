#!/usr/bin/env bash
# Installs what is missing, then runs every test stage and prints a summary
# of each stage's result and duration. A stage runs even when an earlier one
# failed; the script exits non-zero when any stage failed.
#
#   run   builds the program as scripts/run.sh does (RelWithDebInfo, no
#         tests, into build-run/ or $RUN_BUILD_DIR) and starts it there with
#         the example project and its simulated Modbus device
#         (scripts/run-check.sh): the operator screen must answer and a
#         Modbus value move;
#   main  builds everything with its tests and the benchmarks into build/
#         (or $BUILD_DIR) and runs every test (the benchmarks are only
#         compiled, so that they keep building without warnings);
#   tsan  builds the tests labelled "tsan" with ThreadSanitizer
#         (OSTREL_SANITIZE=thread) into build-tsan/ (or $TSAN_BUILD_DIR) and
#         runs them;
#   layering  checks that no file of a service or of the driver framework
#         includes a host header or another service's private header
#         (scripts/check-layering.py), and that every link between the
#         documents and every repository path they name resolves
#         (scripts/check-docs.py); runs with every stage choice;
#   asan  builds the unit suites whose code parses outside input or manages
#         memory by hand (label "asan", target ostrel-asan-tests; the list
#         is OSTREL_ASAN_SUITES in cmake/Ostrel.cmake) with AddressSanitizer
#         and UndefinedBehaviorSanitizer (OSTREL_SANITIZE=address,undefined)
#         into build-asan/ (or $ASAN_BUILD_DIR) and runs them. Named on the
#         command line, it is the full stage, run by hand: everything built
#         there and every test run (or those a ctest filter picks) but those whose
#         labels match $ASAN_LEAVE_OUT (default "browser|cost": the pages in
#         headless Chromium, slow there and not what the sanitizers look
#         into; "browser|cost|program" leaves the tests of the running
#         program out too).
#   Both sanitizer stages leave out the tests labelled "cost", which measure
#   the CPU time of their code: instrumented code costs several times more.
#
# Usage: scripts/test.sh [stage...] [ctest arguments...]
# Leading stage names pick the stages (run, main, tsan and the asan suites
# when none is named); the other arguments go to every ctest run, for
# example -R OperatorRecords.
# A sanitizer stage also fails when a process it ran left a report in
# <build>/sanitizer-reports (programs started by tests included); the
# reports are printed at the stage's end.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}

stages=()
while [ $# -gt 0 ]; do
  case "$1" in
    run|main|tsan|asan) stages+=("$1"); shift ;;
    *) break ;;
  esac
done
# Unnamed, the asan stage covers its suites alone; named, it is the full
# stage (a ctest filter then picks among all the tests).
asan_full=1
if [ ${#stages[@]} -eq 0 ]; then
  stages=(run main tsan asan)
  asan_full=0
fi

bash "$top/scripts/setup.sh" || { echo "test: setup failed" >&2; exit 1; }

# A full run's four builds take about 11 GB beside the sources; a disk that
# fills mid-way fails a link with "No space left on device", far from the
# cause. Said first, so that such a failure is read for what it is.
# Said again under the summary, which is what a reader of a failed run sees.
free_kb() { df -Pk "$top" 2>/dev/null | awk 'NR == 2 { print $4 }'; }
disk_note=""
start_free=$(free_kb)
if [ -n "$start_free" ] && [ "$start_free" -lt $((12 * 1024 * 1024)) ]; then
  disk_note="test: warning: $((start_free / 1024)) MiB free where the builds go at the start; a full run takes about 11 GB"
  echo "$disk_note" >&2
fi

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

# The run stage: the build of scripts/run.sh itself, then its start.
# Sets stage_result and stage_time.
run_program_stage() {
  local build=${RUN_BUILD_DIR:-$top/build-run}
  echo "==== stage run: building in $build"
  local start=$SECONDS
  if ! BUILD_DIR=$build RUN_BUILD_ONLY=1 JOBS=$jobs bash "$top/scripts/run.sh"; then
    stage_result="FAILED (build)"
    stage_time="build $(duration $((SECONDS - start)))"
    return
  fi
  local built=$SECONDS
  echo "==== stage run: starting the program on the example project"
  if BUILD_DIR=$build bash "$top/scripts/run-check.sh"; then stage_result="passed"; else stage_result="FAILED (start)"; fi
  stage_time="build $(duration $((built - start))), start $(duration $((SECONDS - built)))"
}

# A stage whose tests are all left out (a label gone from the build, a
# discovery that found nothing) would pass having run none: ctest fails it.
# A filter given here may match nothing in a sanitizer stage, which builds
# only part of the tests; the main stage builds them all.
[ $# -eq 0 ] && partial_stage=error || partial_stage=ignore

summary=()
failed=0
layering_start=$SECONDS
# Both checks run, so that one failing still lets the other report.
layering_ok=1
python3 "$top/scripts/check-layering.py" || layering_ok=0
python3 "$top/scripts/check-docs.py" || layering_ok=0
if [ "$layering_ok" = 1 ]; then layering_result="passed"; else layering_result="FAILED"; failed=1; fi
summary+=("$(printf '%-5s %-27s %s' layering "$layering_result" "$(duration $((SECONDS - layering_start)))")")
for stage in "${stages[@]}"; do
  stage_result="" stage_time=""
  case "$stage" in
    run)
      run_program_stage ;;
    main)
      run_stage main "${BUILD_DIR:-$top/build}" "" --timeout 600 --no-tests=error "$@" -- -DOSTREL_BUILD_BENCH=ON ;;
    tsan)
      run_stage tsan "${TSAN_BUILD_DIR:-$top/build-tsan}" ostrel-tsan-tests --timeout 600 \
        --no-tests=$partial_stage -L tsan -LE cost "$@" -- -DOSTREL_SANITIZE=thread ;;
    asan)
      # Slower under the sanitizers: a longer time-out per test.
      if [ $asan_full -eq 1 ]; then
        leave_out=${ASAN_LEAVE_OUT-browser|cost}
        run_stage asan "${ASAN_BUILD_DIR:-$top/build-asan}" "" --timeout 900 --no-tests=error \
          ${leave_out:+-LE "$leave_out"} "$@" -- -DOSTREL_SANITIZE=address,undefined
      else
        run_stage asan "${ASAN_BUILD_DIR:-$top/build-asan}" ostrel-asan-tests --timeout 900 --no-tests=$partial_stage \
          -L asan -LE cost "$@" -- -DOSTREL_SANITIZE=address,undefined
      fi ;;
  esac
  [ "$stage_result" = "passed" ] || failed=1
  summary+=("$(printf '%-5s %-27s %s' "$stage" "$stage_result" "$stage_time")")
done

echo "==== summary"
printf '%s\n' "${summary[@]}"
end_free=$(free_kb)
if [ $failed -ne 0 ] && [ -n "$end_free" ] && [ "$end_free" -lt $((1024 * 1024)) ]; then
  disk_note="${disk_note:+$disk_note; }test: $((end_free / 1024)) MiB free at the end: a build may have failed for want of disk"
fi
[ -z "$disk_note" ] || echo "$disk_note"
exit $failed
