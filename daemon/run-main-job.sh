#!/bin/sh
# The main job: keep a folder in agreement with the drive until Ctrl-C.
#
#   run-main-job.sh BUILD_DIR [FOLDER]
#
# Starts the daemon when it does not run (through `tavlenctl launch`, which detaches it: a
# session of its own, its output in the log folder), signs in to the local account, names
# FOLDER (default ~/Tavlen) as the sync folder, starts the sync and prints its progress; Ctrl-C
# quits the daemon.  The default folder uses the user's own data and runtime folders; any other
# folder gets an instance of its own (data under ~/.local/share/Zenvoro/instances/<id>, a short
# runtime folder beside the user's), so that a second run with another folder runs a second
# daemon.  All instances share one local drive service folder, so their folders converge.
set -eu

usage() {
  cat <<'EOF'
usage: run-main-job.sh BUILD_DIR [FOLDER]

Keeps FOLDER (default ~/Tavlen) in agreement with the local drive service, using the
programs built in BUILD_DIR, and prints the progress until Ctrl-C, which stops the daemon.
EOF
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  '') usage >&2; exit 2 ;;
esac
build=$1
shift
[ $# -le 1 ] || { usage >&2; exit 2; }
ctl="$build/daemon/tavlenctl"
[ -x "$ctl" ] || { echo "run-main-job: $ctl is not built" >&2; exit 1; }

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
export TAVLEN_DRIVE_FOLDER="${TAVLEN_DRIVE_FOLDER:-$data_home/Zenvoro/TavlenDrive}"

folder=${1:-$HOME/Tavlen}
# Few programs before the daemon starts: each one is a process start on the way to the first
# synced file, so the shell's own cd, test and expansions do what they can.
[ -d "$folder" ] || mkdir -p "$folder"
here=$PWD
cd -P -- "$folder"
folder=$PWD
cd -- "$here"
# The default folder is the same file as ~/Tavlen.
if ! [ "$folder" -ef "$HOME/Tavlen" ]; then
  # One instance per folder: its own data folder (logs, settings) and runtime folder (sockets,
  # the single-instance lock).  The runtime folder stays short (socket addresses hold 107
  # bytes) and private: beside the session's own, else under the user's state folder.
  id=$(printf '%s' "$folder" | sha1sum)
  id=${id%"${id#????????????}"}
  instance="$data_home/Zenvoro/instances/$id"
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ]; then
    run="$XDG_RUNTIME_DIR/tavlen-$id"
  else
    run="${XDG_STATE_HOME:-$HOME/.local/state}/tavlen-$id"
  fi
  # Both private when made here.  (The sockets' own folder inside is kept private by the
  # daemon and its controller, which refuse one that others may enter.)
  [ -d "$instance/data" ] && [ -d "$run" ] || install -d -m 700 "$instance/data" "$run"
  export XDG_DATA_HOME="$instance/data"
  export XDG_RUNTIME_DIR="$run"
  echo "instance for $folder: $instance"
fi

log_dir="${XDG_DATA_HOME:-$data_home}/Zenvoro/Logs"
quit() {
  trap - INT TERM
  "$ctl" quit >/dev/null 2>&1 || true
  exit 0
}
trap quit INT TERM

echo "drive service: $TAVLEN_DRIVE_FOLDER"
echo "daemon log: $log_dir"
echo "syncing; Ctrl-C stops"
# `launch` starts the daemon only when none runs for this instance, detached from this
# terminal: Ctrl-C reaches this script and the controller, and the script asks it to quit.
# One controller does every step over one connection, so that the first run starts as soon
# as the daemon is up.
"$ctl" launch signin start "$folder" watch "$folder"
quit
