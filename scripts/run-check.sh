#!/usr/bin/env bash
# Starts ostrel-iot through scripts/run.sh, as a new user would (its build,
# the example project and the simulated Modbus device beside it), and checks
# that the operator screen answers and that a Modbus value of the example
# moves (testing/run-check/check.js); then stops it with Ctrl-C's signal.
# The run stage of scripts/test.sh runs it.
#
# The user data live in a temporary folder, where the operator, system-state
# and streamer servers are configured on ports the system picks (the
# program logs them), so that the check neither needs nor disturbs the
# default ports of a program running beside it. The device is run.sh's own,
# on 127.0.0.1:5020 where the example's connections look for it.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
folder=$(mktemp -d)
userdata=$folder/user-data
log=$folder/run.log
mkdir -p "$userdata/configuration"
echo '{"systemStateHttpPort": "0"}' >"$userdata/configuration/system-configuration.json"
echo '{"scanRequestPort": 0, "sendPort": 0, "statusPort": 0, "bindAddress": "127.0.0.1"}' \
  >"$userdata/configuration/project-streamer-configuration.json"
echo '{"httpPort": 0}' >"$userdata/configuration/tessal-webserver-configuration.json"

# run.sh in a process group of its own, so that the signal reaches it as
# Ctrl-C would, and nothing of it outlives the check.
set -m
HOME=$folder bash "$top/scripts/run.sh" -u "$userdata" >"$log" 2>&1 &
run=$!
set +m
finish() {
  local status=$1
  if kill -0 "$run" 2>/dev/null; then
    # To the whole group, as a terminal sends Ctrl-C: a shell that was
    # started with SIGINT ignored (a job of a script, nohup, some CI
    # runners) cannot trap it, so run.sh alone would never hear it; the
    # program installs its own handler and stops all the same.
    kill -INT -- -"$run" 2>/dev/null
    local asked=$SECONDS
    for _ in $(seq 1 300); do kill -0 "$run" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$run" 2>/dev/null || echo "run check: run.sh ended $((SECONDS - asked)) s after SIGINT"
    if kill -0 "$run" 2>/dev/null; then
      echo "run check: run.sh did not end within 30 s of SIGINT; its processes:" >&2
      # What each process of run.sh's group was doing, for a stop that hangs
      # only on a loaded machine: its state, what it waits in, and which
      # signals it blocks, ignores and has pending.
      ps -o pid,ppid,stat,wchan:24,etime,args -g "$run" >&2 2>/dev/null
      for pid in $(pgrep -g "$run" 2>/dev/null); do
        grep -H -E '^(State|SigPnd|ShdPnd|SigBlk|SigIgn|SigCgt)' "/proc/$pid/status" >&2 2>/dev/null
      done
      kill -KILL -- -"$run" 2>/dev/null
      status=1
    fi
  fi
  wait "$run" 2>/dev/null
  if [ "$status" -ne 0 ]; then
    echo "run check: FAILED; the output of run.sh:" >&2
    tail -n 60 "$log" >&2
  elif ! grep -q "TESSAL-WEB ES .* stop" "$log"; then
    echo "run check: the program did not log its stop; the output of run.sh:" >&2
    tail -n 30 "$log" >&2
    status=1
  fi
  rm -rf "$folder"
  exit "$status"
}
trap 'finish 130' INT TERM

# The operator server's port, once the program has started it (the build of
# a fresh clone happens first).
prefix="tessal-webserver: Started http server on port "
port=""
for _ in $(seq 1 "${RUN_CHECK_START_SECONDS:-1800}"); do
  port=$(grep -o "$prefix[0-9]*" "$log" 2>/dev/null | tail -n 1 | sed "s/$prefix//")
  [ -n "$port" ] && break
  kill -0 "$run" 2>/dev/null || break
  sleep 1
done
if [ -z "$port" ]; then
  echo "run check: the operator server did not start" >&2
  finish 1
fi
echo "run check: the operator server listens on port $port"
grep -q "example-modbus-simulator: serving Modbus TCP on 127.0.0.1:5020" "$log" ||
  echo "run check: the simulated device has not reported its port 5020 (taken by another program?)" >&2
if node "$top/testing/run-check/check.js" "$port"; then finish 0; else finish 1; fi
