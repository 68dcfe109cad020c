#!/usr/bin/env bash
# The compiler launcher scripts/build.sh gives CMake when ccache is present:
# ccache with the compile, and the compiler alone, once, when ccache 4.7 lost
# the compile's dependency file.
#
# ccache 4.7.x (Debian 12 has 4.7.5) stores a compile's dependency file beside
# its object, and stops with "ccache: error: failed to stat <file>.o.d: No
# such file or directory" when that file is gone by then: the object is
# compiled, the build fails. Newer versions run the compiler once more
# instead. Only a miss stores, so only a cold cache meets it, and the heavy
# translation units most, whose assembly and storing take seconds after the
# compiler wrote the file. That one failure is compiled again here, without
# ccache, with a line that says so; every other outcome is ccache's own.
set -u
errors=$(mktemp "${TMPDIR:-/tmp}/ccache-compile.XXXXXX") || exec ccache "$@"
trap 'rm -f "$errors"' EXIT
ccache "$@" 2>"$errors"
status=$?
if [ "$status" -ne 0 ] && grep -q '^ccache: error: failed to stat .*\.d: No such file or directory$' "$errors"; then
  echo "ccache-compile: $(grep '^ccache: error:' "$errors"); compiled once more without ccache (ccache 4.7, see README)" >&2
  rm -f "$errors"
  trap - EXIT
  exec "$@"
fi
cat "$errors" >&2
exit "$status"
