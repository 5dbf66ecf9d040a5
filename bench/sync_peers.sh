#!/bin/sh
# Builds bench_sync_peers in a Release build folder and runs it (peers installed first by
# bench/cloud_peers.sh).  Usage: bench/sync_peers.sh [BUILD_DIR] [bench_sync_peers arguments]
# BUILD_DIR defaults to build/bench-rel; the arguments default to all three sizes.
set -e
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build/bench-rel}
[ $# -gt 0 ] && shift
sh "$here/cloud_peers.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLEN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_sync_peers
exec "$build/bench/bench_sync_peers" "$@"
