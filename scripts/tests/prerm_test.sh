#!/usr/bin/env bash
# The package's removal stops a running daemon in order: prerm asks it to quit through its
# channel, as its user and with its own folders, so that it ends its run and its log closes; and
# prerm prints only what a person should read.  The daemon and its controller of this build are
# put in /usr/bin's place in a private mount and process namespace, so that prerm sees nothing
# of the machine but them.
#
#   prerm_test.sh BUILD_DIR SOURCE_DIR
# Exit status 77 (skipped) where no private namespaces can be made.
set -uo pipefail
build=$(cd "$1" && pwd -P)
source=$(cd "$2" && pwd -P)
if ! unshare --mount --pid --fork --mount-proc true 2>/dev/null; then
  echo "no private mount and process namespace here"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tavlen-prerm.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/layer" "$work/home" "$work/run" "$work/drive"
chmod 700 "$work/run"
for program in tavlen_daemon tavlenctl tavlenctl-passwords; do : >"$work/layer/$program"; done

cat >"$work/inside.sh" <<'EOF'
set -u
build=$1 source=$2 work=$3
# The build's programs at their packaged paths: an overlay gives /usr/bin the names, bind
# mounts the files.
mount -t overlay overlay -o "lowerdir=$work/layer:/usr/bin" /usr/bin || exit 77
for program in tavlen_daemon tavlenctl tavlenctl-passwords; do
  mount --bind "$build/daemon/$program" "/usr/bin/$program" || exit 77
done
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/home/.local/share \
  TAVLEN_DRIVE_FOLDER=$work/drive ASAN_OPTIONS=detect_leaks=0
/usr/bin/tavlenctl launch >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
pid=$(pgrep -f '^/usr/bin/tavlen_daemon')
[ -n "$pid" ] || { echo "FAIL: no daemon process"; exit 1; }
# As dpkg runs it: root, its own small environment.
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh "$source/setup/debian/prerm" remove >"$work/prerm.out" 2>&1
echo "prerm=$?"
for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && echo "FAIL: the daemon still runs" && kill -KILL "$pid"
exit 0
EOF
out=$(unshare --mount --pid --fork --mount-proc --propagation private \
  /bin/bash ${TAVLEN_TRACE:+-x} "$work/inside.sh" "$build" "$source" "$work" 2>&1)
code=$?
[ "$code" -eq 77 ] && echo "no overlay mounts here" && exit 77
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
case "$out" in *FAIL*) fail "$out" ;; esac
case "$out" in *prerm=0*) ;; *) fail "prerm did not end with 0: $out" ;; esac
# What prerm printed: its own lines, nothing of the helpers.
printed=$(cat "$work/prerm.out" 2>/dev/null)
[ "$printed" = "tavlen-desk: stopping the sync daemon of root" ] || fail "prerm printed: $printed"
# The daemon's orderly end: the channel's quit request reached it, and it closed its log.
log=$(cat "$work"/home/.local/share/Zenvoro/Logs/*.tlg 2>/dev/null)
case "$log" in *"Receive CQuit Req"*) ;; *) fail "the daemon's log has no orderly end: $log" ;; esac
[ "$failures" -eq 0 ] && echo "prerm stopped the daemon in order" && exit 0
exit 1
