#!/usr/bin/env bash
# Formats the project's C++ sources with .clang-format, or with --check lists
# the files that differ from it and exits non-zero. Further arguments name
# files or folders to take instead of the whole tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
formatter=${CLANG_FORMAT:-}
if [ -z "$formatter" ]; then
  for candidate in clang-format clang-format-14 clang-format-15 clang-format-16; do
    if command -v "$candidate" >/dev/null 2>&1; then formatter=$candidate; break; fi
  done
fi
[ -n "$formatter" ] || { echo "format.sh: clang-format is not installed (apt-get install clang-format)" >&2; exit 2; }

cd "$top"
# Tracked sources only: build folders, node_modules and generated code stay out.
mapfile -t files < <(git ls-files -- "${@:-.}" | grep -E '\.(cpp|hpp|h|cc)$' | grep -v -e '/generated/' -e 'node_modules/')
[ ${#files[@]} -gt 0 ] || exit 0
if [ "$check" = 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "${JOBS:-4}" "$formatter" -i --style=file
  exit 0
fi
differ=0
for file in "${files[@]}"; do
  if ! "$formatter" --style=file "$file" | cmp -s - "$file"; then
    echo "$file"
    differ=1
  fi
done
exit "$differ"
