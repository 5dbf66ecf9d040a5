#!/bin/sh
# The main job: keep a folder in agreement with the drive until Ctrl-C.
#
#   run-main-job.sh BUILD_DIR [FOLDER]
#
# Starts the daemon when it does not run, signs in to the local account, names FOLDER (default
# ~/Tavlen) as the sync folder, starts the sync and prints its progress; Ctrl-C quits the
# daemon.  The default folder uses the user's own data and runtime folders; any other folder
# gets an instance of its own (data and runtime folders under ~/.local/share/Zenvoro/instances),
# so that a second run with another folder runs a second daemon.  All instances share one local
# drive service folder, so their folders converge.
set -eu

build=${1:?usage: run-main-job.sh BUILD_DIR [FOLDER]}
shift
folder=${1:-$HOME/Tavlen}
ctl="$build/daemon/tavlenctl"
[ -x "$ctl" ] || { echo "run-main-job: $ctl is not built" >&2; exit 1; }

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
export TAVLEN_DRIVE_FOLDER="${TAVLEN_DRIVE_FOLDER:-$data_home/Zenvoro/TavlenDrive}"

mkdir -p "$folder"
folder=$(cd "$folder" && pwd -P)
default_folder=$(mkdir -p "$HOME/Tavlen" && cd "$HOME/Tavlen" && pwd -P)
if [ "$folder" != "$default_folder" ]; then
  # One instance per folder: its own data folder (logs, settings) and runtime folder (sockets,
  # the single-instance lock).
  id=$(printf '%s' "$folder" | sha1sum | cut -c1-12)
  instance="$data_home/Zenvoro/instances/$id"
  mkdir -p "$instance/data" "$instance/run"
  chmod 700 "$instance/run"
  export XDG_DATA_HOME="$instance/data"
  export XDG_RUNTIME_DIR="$instance/run"
  echo "instance for $folder: $instance"
fi

log_dir="${XDG_DATA_HOME:-$data_home}/Zenvoro/Logs"
quit() {
  trap - INT TERM
  "$ctl" quit >/dev/null 2>&1 || true
  exit 0
}
trap quit INT TERM

# The daemon gets its own session, so Ctrl-C reaches this script and the controller only; the
# script then asks the daemon to quit.
if ! "$ctl" status >/dev/null 2>&1; then
  setsid "$build/daemon/tavlen_daemon" vivizodu 1 </dev/null >/dev/null 2>&1 &
fi
"$ctl" launch
"$ctl" signin
"$ctl" start "$folder"
echo "drive service: $TAVLEN_DRIVE_FOLDER"
echo "daemon log: $log_dir"
echo "syncing; Ctrl-C stops"
"$ctl" watch || true
quit
