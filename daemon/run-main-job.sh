#!/bin/sh
# The main job: keep a folder in agreement with the drive until Ctrl-C.
#
#   run-main-job.sh BUILD_DIR [FOLDER]
#
# Starts the daemon when it does not run (through `tavlenctl launch`, which detaches it: a
# session of its own, its output in the log folder), signs in to the local account, names
# FOLDER (default ~/Tavlen同步盘/10001, the desktop application's folder for that account) as
# the sync folder, starts the sync and prints its progress; Ctrl-C
# quits the daemon.  The default folder uses the user's own data and runtime folders; any other
# folder gets an instance of its own (data under ~/.local/share/Zenvoro/instances/<id>, a short
# runtime folder beside the user's), so that a second run with another folder runs a second
# daemon.  All instances share one local drive service folder, so their folders converge.
set -eu
# An empty or relative HOME names no home: what is made below it would land at the file
# system's root or in the working folder.  Such a HOME is refused before anything is made.
case ${HOME-} in
  /*) ;;
  *)
    if [ -z "${HOME+set}" ]; then why="HOME is not set"
    elif [ -z "$HOME" ]; then why="HOME is empty: it names no home folder"
    else why="HOME is \"$HOME\", not an absolute path: it names no home folder"; fi
    echo "run-main-job: cannot start: $why" >&2
    exit 1 ;;
esac

usage() {
  cat <<'EOF'
usage: run-main-job.sh BUILD_DIR [FOLDER]

Keeps FOLDER (default ~/Tavlen同步盘/10001) in agreement with the local drive service, using the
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

# The desktop application's default folder for the local account: $HOME/<SyncRootPath>/<uin>.
default_folder="$HOME/Tavlen同步盘/10001"
folder=${1:-$default_folder}
# Few programs before the daemon starts: each one is a process start on the way to the first
# synced file, so the shell's own tests and expansions do what they can.  The folder is made by
# the controller once it has taken it in the user's list of synced folders, before it makes an
# instance or starts a daemon: a folder inside, or holding, one that another sync keeps is
# refused with nothing made.  What is made of the folder holds the user's files: each level the
# user's alone (0700), as the desktop application makes it; folders that exist keep their modes.
case $folder in
  /*) ;;
  *) folder=$PWD/$folder ;;
esac
# The default folder is the desktop's by its path: the same path once links are resolved (a
# link to it, or a path through a linked home, is it).  A bind mount of it, which shows the same
# files under another path, is another folder, so that it gets an instance of its own, whose
# start the list of synced folders refuses as the same folder: taken for the default one, it
# would move the default sync's record to the mount's path, and its end would quit the other
# job.  Any other folder runs in an instance of its own: its own data folder (logs, settings)
# and runtime folder (sockets, the single-instance lock), named by the SHA-1 of the folder's
# physical path and made private when missing.  The controller works them out and points itself
# and the daemon at them (`--instance`, which prints where they are), so that no program starts
# for it here but the resolving of links, and only for a path other than the default's.
physical() { realpath -m -- "$1" 2>/dev/null || printf '%s\n' "$1"; }
instance=""
if [ "$folder" != "$default_folder" ] &&
   [ "$(physical "$folder")" != "$(physical "$default_folder")" ]; then
  instance="--instance"
fi

echo "drive service: $TAVLEN_DRIVE_FOLDER"
[ -n "$instance" ] || echo "daemon log: ${XDG_DATA_HOME:-$data_home}/Zenvoro/Logs"

# From here on the daemon the controller starts or joins is quit on every way out: the
# controller's end, whatever its status (which stays the job's: 0 after Ctrl-C or SIGTERM, 1 when
# it failed, 128 and the signal when it was killed), Ctrl-C, a hang-up and a termination.  The
# controller runs in the background and this script waits for it, as a shell takes no signal
# while a command runs in its foreground: a signal that reaches only this script (SIGTERM, or
# the hang-up of a terminal whose session it leads, as under `ssh -t` or in a tmux pane that runs
# the job) is handed to the controller at once, and ends the job as it ends the controller.
# Ctrl-C reaches both; the controller takes it although the shell starts a background command
# with Ctrl-C ignored, as it holds it blocked from its first step, and the script hands it on as
# SIGTERM, which is not ignored.  The job then ends with 130, as Ctrl-C's.
#
# No moment of the start lets a signal pass unseen.  The traps are set only once the controller
# is started and its pid known: a trap that ran between the start and `$!` would find no
# controller to hand the signal to, and the script would end with the controller running on.
# The controller is therefore started while this script takes these signals as the shell does by
# default, so that until it holds them itself a SIGTERM handed on ends it (a trap's handler, which
# the started process has until the shell has put its own traps away, would take the SIGTERM and
# drop it); a signal that comes before the traps are set ends this script, and the controller,
# told this script's pid (TAVLEN_JOB_SCRIPT), sees its job gone however early that was, asks the
# daemon it started or joined to quit and ends.  A hang-up that was ignored when this script
# started (nohup) cannot be trapped here, and the controller keeps it ignored: such a job is
# kept when its terminal goes.
#
# The quit at the end says what it waits for when it waits long (a daemon whose folder's file
# system stopped answering, say), and a second Ctrl-C ends that wait.
ctl_pid=""
quit() {
  status=$?
  trap - EXIT
  trap '' HUP TERM
  # A second Ctrl-C ends the quit's wait, not this script before its status: the quit's
  # controller starts with Ctrl-C's default action.
  trap ':' INT
  # 129: the controller saw its job go and asked the daemon it started or joined to quit; one
  # that runs now is another job's.  With no controller started, nothing was launched here.
  # The quit is bounded (tavlenctl's quit waits seconds, not for ever, for a daemon that does
  # not answer, and says what it waits for), and says to the controllers of that daemon whose
  # quit ended it.
  [ -z "$ctl_pid" ] || [ "$status" = 129 ] ||
    TAVLEN_QUIT_BY="the main job of $folder, as it ended (run-main-job.sh pid $$)" \
      "$ctl" ${instance:+"$instance" "$folder"} quit >/dev/null || true
}
handed=""
hand() {
  [ -n "$ctl_pid" ] || exit "$2"
  handed=$1
  kill -s "$1" "$ctl_pid" 2>/dev/null || true
  # A stopped controller goes on to take it.
  kill -s CONT "$ctl_pid" 2>/dev/null || true
}
interrupted=""
# `launch` starts the daemon only when none runs for this instance, detached from this
# terminal.  One controller does every step over one connection, so that the first run starts as
# soon as the daemon is up.  A way out that skips the traps below (this script killed with
# SIGKILL, its terminal closed after that) leaves the controller alone with the daemon: as a
# job's controller (--job) it then asks the daemon to quit itself and ends.
TAVLEN_JOB_SCRIPT=$$ \
  "$ctl" --job ${instance:+"$instance" "$folder"} launch signin start "$folder" watch "$folder" &
ctl_pid=$!
trap quit EXIT
trap 'hand HUP 129' HUP
trap 'interrupted=1; hand TERM 130' INT
trap 'hand TERM 143' TERM
while :; do
  handed=""
  status=0
  wait "$ctl_pid" || status=$?
  # A wait cut short by a signal handed on is the signal's, not the controller's: it is waited
  # for again, and one that ended meanwhile gives its own status (the shell keeps it), not the
  # interrupted wait's.
  [ -n "$handed" ] || break
done
[ -z "$interrupted" ] || [ "$status" != 143 ] || status=130
exit "$status"
