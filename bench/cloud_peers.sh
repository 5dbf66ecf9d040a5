#!/bin/sh
# Installs the peers that bench_cloud_sync and bench_sync_peers run beside the engine (unison and
# rclone, from Debian).  For the benchmarks only; the build never needs them.
set -e
if command -v unison >/dev/null 2>&1 && command -v rclone >/dev/null 2>&1; then
  exit 0
fi
apt-get update -qq
apt-get install -y -qq unison rclone
