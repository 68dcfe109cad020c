#!/usr/bin/env bash
# Installs what is missing, builds ostrel-iot and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
# The program is built optimised with debug information, in its own folder so
# that it does not disturb the test build in build/. Only what is started
# here is built: the services' loadable modules and the fuzz helpers are
# not, and on two cores they would cost a few minutes of every start.
# The debug information is line tables only (-g1): a crash's backtrace still
# names functions, files and lines, inlined frames included, and a heavy
# translation unit (Beast, gRPC) compiles in about two thirds of the time of
# CMake's default -g.
build=${BUILD_DIR:-$top/build-run}
BUILD_DIR=$build BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} TARGET="ostrel-iot example-modbus-simulator" \
  bash "$top/scripts/build.sh" -DOSTREL_BUILD_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# RUN_BUILD_ONLY=1 ends here: the run stage of scripts/test.sh times this
# build apart from the start it checks (scripts/run-check.sh).
[ "${RUN_BUILD_ONLY:-0}" = 1 ] && exit 0
# The example project goes where the program will look for projects: the
# folder given with -p/--projects, else "projects" below the user data folder
# given with -u/--user-data, else the default one.
projects=""
userdata=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    -p|--projects) projects=${args[$((i + 1))]:-} ;;
    --projects=*) projects=${args[$i]#--projects=} ;;
    -u|--user-data) userdata=${args[$((i + 1))]:-} ;;
    --user-data=*) userdata=${args[$i]#--user-data=} ;;
  esac
done
if [ -z "$projects" ] && [ -n "$userdata" ]; then
  projects=$userdata/projects
fi
bash "$top/scripts/install-example.sh" "$projects"

# The example's Modbus device, simulated on 127.0.0.1:5020 where the
# example's connections look for it. It runs as long as the program.
simulator_port=5020
"$build/examples/modbus-simulator/example-modbus-simulator" "$simulator_port" &
simulator=$!
program=""
stop_simulator() {
  kill -TERM "$simulator" 2>/dev/null || true
  wait "$simulator" 2>/dev/null || true
}
# Ctrl-C (SIGINT) or SIGTERM stops the program's services in order; the
# device follows when the program has ended, or when this script ends early.
# A terminal sends Ctrl-C to the program as well, which stops on it even when
# this script was started with SIGINT ignored and so cannot trap it.
stop_program() {
  if [ -n "$program" ]; then kill -TERM "$program" 2>/dev/null || true; else exit 130; fi
}
trap stop_simulator EXIT
trap stop_program INT TERM

cat <<EOF
ostrel-iot with the example project "ExamplePlant" (default ports):
  operator screen   http://localhost:16700/
  system state      http://localhost:16701/  (factory system password "admin")
  example accounts  admin, service and operator (guest is disabled): each
                    password is the user name, e.g. operator / operator
  Modbus device     example-modbus-simulator on 127.0.0.1:$simulator_port
Ctrl-C stops both.
EOF
# In the background, so that a signal reaches the traps at once; a wait
# cut short by a trap is taken up again until the program has ended.
"$build/system-service/ostrel-iot" "$@" &
program=$!
status=0
while :; do
  if wait "$program"; then status=0; else status=$?; fi
  kill -0 "$program" 2>/dev/null || break
done
exit "$status"
