#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with the test build type
# "Check" (or $BUILD_TYPE); only the targets $TARGET (names apart by spaces)
# when it is set. Extra arguments go to cmake.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
launcher=()
# ccache through scripts/ccache-compile.sh, which compiles once more without
# it the one failure of ccache 4.7 a cold cache meets (see there).
command -v ccache >/dev/null 2>&1 &&
  launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=$top/scripts/ccache-compile.sh"
    "-DCMAKE_C_COMPILER_LAUNCHER=$top/scripts/ccache-compile.sh")
# Paths below the checkout enter the cache relative to it, and the build
# folder is left out of the hash, so that every clone of the tree on this
# machine (CI's fresh one included) shares the compiled objects of another.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
target=()
if [ -n "${TARGET:-}" ]; then
  read -r -a names <<<"$TARGET"
  target=(--target "${names[@]}")
fi
configure=(cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Check} "${launcher[@]}" "$@")
new_folder=1
[ -f "$build/CMakeCache.txt" ] && new_folder=0
"${configure[@]}"
# A new folder is configured twice: the first configure gives the imported
# targets of packages whose flags hold "-isystem" (mozjs-102, czmq) their
# include folder among the includes, every later one among the flags, so
# that the next configure (scripts/run.sh's second start, the run check of
# scripts/test.sh) would recompile the script engine and the controller
# driver. From the second on the configures agree.
[ $new_folder = 1 ] && "${configure[@]}" >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}" "${target[@]}"
