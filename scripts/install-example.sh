#!/usr/bin/env bash
# Installs the bundled example project into a projects folder (default: the
# one ostrel-iot uses, $HOME/.local/ostrel-iot/projects). A project that is
# already there is left alone, so changes made while it ran survive; the
# project list is only written when there is none.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
projects=${1:-$HOME/.local/ostrel-iot/projects}
mkdir -p "$projects"
for dir in "$top"/examples/projects/*/; do
  name=$(basename "$dir")
  if [ ! -d "$projects/$name" ]; then
    cp -R "$dir" "$projects/$name"
    echo "install-example: installed $name into $projects"
  fi
done
if [ ! -f "$projects/projects.json" ]; then
  cp "$top/examples/projects/projects.json" "$projects/projects.json"
fi
