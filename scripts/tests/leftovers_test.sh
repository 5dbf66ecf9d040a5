#!/usr/bin/env bash
# The suite's end (scripts/end-leftovers.sh): processes of the project's programs that tests of
# the run left running (a daemon of the build folder that ignores SIGTERM, an orphaned main job
# script, a program of an unpacked package, each in a test's temporary home and carrying the
# run's mark) are named and ended; a person's own daemon of the same build in their home, the
# same program installed elsewhere, another build's daemons under the temporary folder with
# homes there (no mark, or another run's), and any other program of the run are left alone.
# The programs are stand-ins: copies of sleep under the project's names.
#
#   leftovers_test.sh SOURCE_DIR
set -uo pipefail
# This run's mark, and none inherited from the run that runs this test.
unset TAVLEN_TEST_RUN
run=leftovers-test-$$-$RANDOM
other_run=leftovers-test-other-$$-$RANDOM
source=$(cd "$1" && pwd -P)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavlen-leftovers.XXXXXX")
work=$(cd "$work" && pwd -P)
started=()
cleanup() {
  [ ${#started[@]} -gt 0 ] && kill -KILL "${started[@]}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

build=$work/build
temps=$work/tmp
mkdir -p "$build/daemon" "$temps/deskprobe-home" "$temps/pkg/root/usr/bin" "$work/user-home" "$work/user-bin" \
  "$temps/clone/build/daemon" "$temps/clone-home"
sleep_program=$(command -v sleep)
cp "$sleep_program" "$build/daemon/tavlen_daemon"
cp "$sleep_program" "$temps/pkg/root/usr/bin/tavlenctl"
cp "$sleep_program" "$work/user-bin/tavlen_daemon"
cp "$sleep_program" "$work/other-program"
cp "$sleep_program" "$temps/clone/build/daemon/tavlen_daemon"
# The job script waits in the shell itself (no child of its own) on a FIFO nobody writes.
mkfifo "$work/fifo"
printf 'read -r _ <"$1"  # BUILD_DIR in $2\n' >"$work/run-main-job.sh"

# Each leftover runs in a session of its own, its parent gone, as a test's orphan would.
start() {  # HOME, then the command
  local home=$1
  shift
  setsid env HOME="$home" "$@" </dev/null >/dev/null 2>&1 &
  started+=($!)
}
# A daemon of the build folder that takes no notice of SIGTERM: killed after its grace.
setsid env HOME="$temps/deskprobe-home" TAVLEN_TEST_RUN="$run" bash -c "trap '' TERM; exec '$build/daemon/tavlen_daemon' 600" \
  </dev/null >/dev/null 2>&1 &
started+=($!)
daemon=$!
start "$temps/deskprobe-home" env TAVLEN_TEST_RUN="$run" bash "$work/run-main-job.sh" "$work/fifo" "$build"
job=$!
start "$temps/pkg" env TAVLEN_TEST_RUN="$run" "$temps/pkg/root/usr/bin/tavlenctl" 600
packaged=$!
# Not leftovers: a person's own daemon of the build and one installed elsewhere, a packaged
# program of another run's test, two daemons of another build under the temporary folder with
# homes there (run by hand, and by that build's tests, as run.sh and a test of a clone start
# them), any other program of this run in a test's home.
start "$work/user-home" "$build/daemon/tavlen_daemon" 600
own=$!
start "$work/user-home" "$work/user-bin/tavlen_daemon" 600
users=$!
start "$temps/pkg" env TAVLEN_TEST_BINARY_DIR="$work/other-build/setup" TAVLEN_TEST_RUN="$other_run" \
  "$temps/pkg/root/usr/bin/tavlenctl" 600
another=$!
start "$temps/clone-home" "$temps/clone/build/daemon/tavlen_daemon" 600
clone=$!
start "$temps/deskprobe-home" env TAVLEN_TEST_RUN="$other_run" "$temps/clone/build/daemon/tavlen_daemon" 600
clone_tested=$!
start "$temps/deskprobe-home" env TAVLEN_TEST_RUN="$run" "$work/other-program" 600
other=$!
# The stand-ins have become their programs (setsid, env and the daemon's shell exec).
shell=$(readlink -f "$(command -v bash)")
expect() {  # pid, program
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$2" ] && return 0
    sleep 0.05
  done
  fail "pid $1 never ran $2"
}
expect "$daemon" "$build/daemon/tavlen_daemon"
expect "$job" "$shell"
expect "$packaged" "$temps/pkg/root/usr/bin/tavlenctl"
expect "$own" "$build/daemon/tavlen_daemon"
expect "$users" "$work/user-bin/tavlen_daemon"
expect "$another" "$temps/pkg/root/usr/bin/tavlenctl"
expect "$clone" "$temps/clone/build/daemon/tavlen_daemon"
expect "$clone_tested" "$temps/clone/build/daemon/tavlen_daemon"
expect "$other" "$work/other-program"

out=$(TAVLEN_END_GRACE=1 bash "$source/scripts/end-leftovers.sh" "$build" "$run" 2>&1)
code=$?
[ "$code" = 3 ] || fail "exit status $code, not 3 (leftovers found): $out"
for pid in "$daemon" "$job" "$packaged"; do
  case "$out" in *"pid $pid,"*) ;; *) fail "pid $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)) is not named: $out" ;; esac
  state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ] || fail "pid $pid still runs after the sweep"
done
case "$out" in *"killed after 1 s: $daemon"*) ;; *) fail "the daemon that ignored SIGTERM was not said to be killed: $out" ;; esac
case "$out" in *"$build/daemon/tavlen_daemon 600"*) ;; *) fail "the daemon's command line is not named: $out" ;; esac
for pid in "$own" "$users" "$another" "$clone" "$clone_tested" "$other"; do
  kill -0 "$pid" 2>/dev/null || fail "pid $pid ($pid is no leftover) was ended"
  case "$out" in *"pid $pid,"*) fail "pid $pid is named, but it is no leftover: $out" ;; esac
done

# Nothing left: the sweep says nothing and ends with 0.
kill -KILL "$own" "$users" "$another" "$clone" "$clone_tested" "$other" 2>/dev/null
out=$(bash "$source/scripts/end-leftovers.sh" "$build" "$run" 2>&1)
code=$?
[ "$code" = 0 ] && [ -z "$out" ] || fail "a second sweep said \"$out\" and ended with $code"

[ "$failures" -eq 0 ] && echo "leftovers_test: all passed"
exit $((failures > 0))
