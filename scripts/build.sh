#!/usr/bin/env bash
# Configures and builds one flavour:
#   scripts/build.sh <build-dir> [cmake args...] [--targets TARGET...]
# Without --targets everything is built; with it only the targets named (and what they link).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
args=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = --targets ]; then
    shift
    targets=("$@")
    break
  fi
  args+=("$1")
  shift
done
# The compiler cache is keyed by paths relative to the checkout, so that another clone of the
# project (CI's, a second work tree) reuses what this one compiled.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$dir" -G Ninja ${args[@]+"${args[@]}"} >/dev/null
jobs=$(nproc)
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" --target "${targets[@]}" -- -j"$jobs"
else
  cmake --build "$dir" -- -j"$jobs"
fi
