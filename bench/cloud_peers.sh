#!/bin/sh
# Installs the peers that the benchmarks run beside the engine and the daemons (unison, rclone
# and syncthing, from Debian).  For the benchmarks only; the build never needs them.
set -e
if command -v unison >/dev/null 2>&1 && command -v rclone >/dev/null 2>&1 &&
   command -v syncthing >/dev/null 2>&1; then
  exit 0
fi
apt-get update -qq
apt-get install -y -qq unison rclone syncthing
