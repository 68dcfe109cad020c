#!/usr/bin/env bash
# Installs what is missing, builds ostrel-iot and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
# The program is built optimised with debug information, in its own folder so
# that it does not disturb the test build in build/.
build=${BUILD_DIR:-$top/build-run}
BUILD_DIR=$build BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} bash "$top/scripts/build.sh" -DOSTREL_BUILD_TESTS=OFF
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
# In the foreground: Ctrl-C (SIGINT) or SIGTERM stops the services in order.
exec "$build/system-service/ostrel-iot" "$@"
