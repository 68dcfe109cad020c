#!/usr/bin/env bash
# Runs the tests whose names match REGEX N times (default 20) in the main
# build (build/, or $BUILD_DIR) and in the ThreadSanitizer build
# (build-tsan/, or $TSAN_BUILD_DIR; only the tests labelled "tsan" are built
# and run there), while every core is kept busy by a load of the script's
# own. A test that only passes on an idle or fast machine fails here, not in
# CI. Every test added or changed passes this before it lands.
#
# Usage: scripts/stress-tests.sh REGEX [N] [ctest arguments...]
#   scripts/stress-tests.sh 'MessageBufferTest'
#   scripts/stress-tests.sh 'OpcUa' 5
#   scripts/stress-tests.sh '' 3 -L 'tsan|program'   # every test of those labels
#
# Both builds are brought up to date first, with the settings of
# scripts/test.sh (STRESS_BUILD=0 skips that). The load is one busy process
# per core ($STRESS_LOAD processes), at the tests' own priority so that they
# really compete for the processors; it ends with the script, and by itself
# after $STRESS_LOAD_SECONDS (default 3 hours) should the script be killed
# without a chance to end it.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
  sed -n '2,/^set -uo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
regex=$1
shift
repeat=20
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  repeat=$1
  shift
fi
jobs=${JOBS:-$(nproc)}
main_build=${BUILD_DIR:-$top/build}
tsan_build=${TSAN_BUILD_DIR:-$top/build-tsan}

if [ "${STRESS_BUILD:-1}" != 0 ]; then
  BUILD_DIR=$main_build JOBS=$jobs bash "$top/scripts/build.sh" -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCH=ON ||
    { echo "stress: the main build failed" >&2; exit 1; }
  BUILD_DIR=$tsan_build TARGET=ostrel-tsan-tests JOBS=$jobs bash "$top/scripts/build.sh" -DOSTREL_BUILD_TESTS=ON \
    -DOSTREL_SANITIZE=thread || { echo "stress: the tsan build failed" >&2; exit 1; }
fi

# The load: each process spins in the shell until it is ended or its time
# is up (timeout ends it by itself).
load=()
stop_load() {
  for pid in "${load[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${load[@]}"; do wait "$pid" 2>/dev/null; done
  load=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < ${STRESS_LOAD:-$(nproc)}; i++)); do
  timeout "${STRESS_LOAD_SECONDS:-10800}" bash -c 'while :; do :; done' &
  load+=($!)
done
echo "stress: ${#load[@]} busy processes beside the tests; $(uptime)"

# seconds as "12m05s"
duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

failed=0
summary=()
run() {
  local name=$1 build=$2
  shift 2
  local start=$SECONDS result
  echo "==== stress $name: tests matching '$regex', $repeat times each, in $build"
  # An empty regex picks every test (given to -R it would pick none).
  local select=()
  [ -n "$regex" ] && select=(-R "$regex")
  if (cd "$build" && ctest "${select[@]}" --repeat "until-fail:$repeat" --output-on-failure --parallel "$jobs" "$@"); then
    result=passed
  else
    result=FAILED
    failed=1
  fi
  summary+=("$(printf '%-5s %-7s %s' "$name" "$result" "$(duration $((SECONDS - start)))")")
}
run main "$main_build" --no-tests=error "$@"
# Not every test runs under ThreadSanitizer: none matching there is no failure.
run tsan "$tsan_build" --no-tests=ignore -L tsan "$@"
echo "stress: load at the end: $(uptime)"
echo "==== summary"
printf '%s\n' "${summary[@]}"
exit $failed
