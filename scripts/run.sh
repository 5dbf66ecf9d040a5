#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the embedded defaults: the daemon
# keeps a sync folder (default ~/Tavlen, or the folder given) in agreement with the local drive
# service in the application data folder, printing progress until Ctrl-C.
#   scripts/run.sh [FOLDER]
# A second scripts/run.sh with another folder runs a second daemon on the same drive service,
# so the two folders converge.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
dir="$root/build/release"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DTAVLEN_SANITIZE=OFF
# The file manager's overlay and menu module, where Nautilus is present and its folder writable.
"$root/shell/install-nautilus-extension.sh" "$dir" || true
exec "$root/daemon/run-main-job.sh" "$dir" "$@"
