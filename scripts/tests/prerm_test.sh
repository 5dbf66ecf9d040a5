#!/usr/bin/env bash
# The package's removal stops running daemons, and root lends its rights to none of them:
# - a user's daemon quits in order: prerm asks it through its channel, as its user and with its
#   own folders, so that it ends its run and its log closes;
# - a process running the daemon's program with a user's environment while its ids are root's
#   (root's own, or a user's at the moment it executes a set-uid program) gets SIGTERM, and
#   nothing runs as root with the folders that environment names: a root-owned folder named
#   there stays empty;
# - what root runs as the user (the quit request) has a session of its own, no controlling
#   terminal, /dev/null for its input and output and no other descriptor of root's shell (which
#   holds a root-only file and its terminal above 2), so that the user's process that traces it
#   reads nothing of root's and pushes or writes no line into root's terminal; a daemon with an
#   environment of 20,000 settings or more holds prerm no longer than its bound;
# - the whole stop ends within its deadline whatever the user's processes do (daemons that
#   ignore SIGTERM, stopped daemons, quit requests that stop themselves, a quit request or a
#   daemon held in the kernel by a file system that never answers, 3,000 other processes of
#   the user): root ends what is left, nothing of it runs afterwards, prerm names each daemon it
#   ended and names as still there each one that SIGKILL could not end;
# and prerm prints only what a person should read.  The daemon and its controller of this build
# are put in /usr/bin's place in a private mount and process namespace, where the test's user
# exists in a private copy of the account files, so that prerm sees nothing of the machine
# but them.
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
# An account number the machine does not use, for the test's user.
uid=61400
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
work=$(mktemp -d "${TMPDIR:-/tmp}/tavlen-prerm.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 711 "$work"
mkdir -p "$work/layer" "$work/home" "$work/run" "$work/drive" "$work/rootowned"
chmod 700 "$work/run"
chown -R "$uid:$uid" "$work/home" "$work/run" "$work/drive"
chmod 755 "$work/rootowned"
for program in tavlen_daemon tavlenctl tavlenctl-passwords; do : >"$work/layer/$program"; done
cp /bin/sleep "$work/standin"
cp /bin/sh "$work/shell-standin"
mkfifo "$work/hold"
# The controller's stand-in, for the attacks: it runs where root's quit request runs, as the
# daemon's user, reports where it runs, what it was given and the descriptors above 2 it holds
# (reading what it can from each, writing a line into each terminal), pushes a line into
# whatever terminal it reaches (as the user's own process tracing it could), then ends the
# user's daemon stand-ins as the quit would (those that ignore SIGTERM stay), or stops itself.
cat >"$work/ctl" <<'EOF'
#!/bin/sh
# shellcheck disable=SC2046 # the fields of the status line, one word each
set -- $(cat "/proc/$$/stat")
terminal=none
if (: </dev/tty) 2>/dev/null; then terminal=/dev/tty; fi
report="session=$6 tty=$7 terminal=$terminal"
report="$report in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1) err=$(readlink /proc/$$/fd/2)"
held=$(perl -MPOSIX -e 'opendir(my $fds, "/proc/self/fd") or exit;
  for my $n (sort { $a <=> $b } grep { /^[0-9]+$/ && $_ > 2 } readdir $fds) {
    my $to = readlink("/proc/self/fd/$n") // next;
    next if $to =~ m{^/proc/[0-9]+/fd$};
    my $got = "";
    if (POSIX::isatty($n)) { POSIX::write($n, "$ARGV[0]\n", length($ARGV[0]) + 1) }
    else { POSIX::read($n, $got, 64) }
    print " $n=$to:", ($got // "") =~ s/\s+/_/gr;
  }' "written by the user's process")
report="$report held=$held settings=$(env | grep -c '^XDG_N')"
perl -e 'open(T, "+<", "/dev/tty") or open(T, "<&=", 0) or exit;
  for (split //, $ARGV[0]) { ioctl(T, 0x5412, $_) or exit }' "id >$HOME/pushed
"
echo "$report" >"$HOME/ctl-report.new" && mv "$HOME/ctl-report.new" "$HOME/ctl-report"
[ "$(cat "$HOME/ctl-case")" = stop ] && kill -STOP $$
pkill -x -U "$(id -u)" tavlen_daemon
exit 0
EOF
chmod 755 "$work/ctl"
# Root's shell in a terminal, holding a root-only file and its terminal open above 2 (fd 3 and 4,
# and once more at 12): prerm as dpkg runs it with the deadline given, how long it took in
# tenths of a second, then what reached the terminal's input meanwhile (the lines before the
# mark root's shell pushes itself).
cat >"$work/terminal.sh" <<'EOF'
work=$1 source=$2 case=$3 deadline=$4
# shellcheck disable=SC2046 # the fields of the status line, one word each
set -- $(cat "/proc/$$/stat")
echo "$6" >"$work/$case.session"
exec 3<"$work/rootonly" 4<>/dev/tty 12<"$work/rootonly"
tenths() { read -r up rest </proc/uptime; up=${up%?}; echo "${up%.*}${up#*.}"; }
began=$(tenths)
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TAVLEN_PRERM_DEADLINE="$deadline" \
  sh "$source/setup/debian/prerm" remove >"$work/$case.out" 2>&1
echo "$?" >"$work/$case.status"
echo "$(($(tenths) - began))" >"$work/$case.took"
exec 3<&- 4<&- 12<&-
perl -e 'ioctl(STDIN, 0x5412, $_) for split //, "END\n"'
while IFS= read -r line && [ "$line" != END ]; do printf '%s\n' "$line"; done >"$work/$case.reached"
EOF
# A file system that never answers, served through the kernel's FUSE device as a user's own
# file system is (through fusermount3): the server answers the first request (INIT), then reads
# every request and answers none.  Whoever touches a name in it waits in the kernel, and once
# its request was read SIGKILL does not end that wait: the process stays, in state D, until the
# server goes (then the kernel fails the request and the process ends).  No stand-in: a process
# held in the kernel as a user can hold one, for as long as the test wants.
cat >"$work/never.pl" <<'EOF'
use strict;
my ($dir) = @ARGV;
open(my $dev, "+<", "/dev/fuse") or die "no /dev/fuse: $!\n";
my ($source, $type, $options) = ("tavlennever", "fuse",
  "fd=" . fileno($dev) . ",rootmode=40000,user_id=0,group_id=0,allow_other");
syscall(165, $source, $dir, $type, 6, $options) == 0 or die "no FUSE mount: $!\n";    # nosuid, nodev
my $request;
sysread($dev, $request, 1 << 17) or die "no INIT request: $!\n";
my ($length, $opcode, $unique) = unpack("L L Q", $request);
die "not an INIT request: $opcode\n" unless $opcode == 26;
my (undef, undef, $readahead) = unpack("L L L", substr($request, 40));
# fuse_init_out: version 7.31, no flags, writes of 4 KiB.
my $init = pack("L4 S2 L2 S2 L L7", 7, 31, $readahead, 0, 16, 12, 4096, 1, 0, 0, 0, (0) x 7);
syswrite($dev, pack("L l Q", 16 + length($init), 0, $unique) . $init) or die "no INIT answer: $!\n";
open(my $ready, ">", "$dir.ready") or die "no mark: $!\n";
close $ready;
1 while sysread($dev, $request, 1 << 17);
EOF
echo "root's own secret" >"$work/rootonly"
chmod 600 "$work/rootonly"
mkdir "$work/etc"
{ cat /etc/passwd; echo "tavlenprermtest:x:$uid:$uid::$work/home:/bin/sh"; } >"$work/etc/passwd"
{ cat /etc/group; echo "tavlenprermtest:x:$uid:"; } >"$work/etc/group"

cat >"$work/inside.sh" <<'EOF'
set -u
build=$1 source=$2 work=$3 uid=$4
# The build's programs at their packaged paths: an overlay gives /usr/bin the names, bind
# mounts the files.  The test's user exists here alone.
mount -t overlay overlay -o "lowerdir=$work/layer:/usr/bin" /usr/bin || exit 77
for program in tavlen_daemon tavlenctl tavlenctl-passwords; do
  mount --bind "$build/daemon/$program" "/usr/bin/$program" || exit 77
done
# The account files lie over /etc, not bound onto its files: a file bound there is no longer
# found once the machine replaces /etc/passwd by a rename (as adding a user does).
mount -t overlay overlay -o "lowerdir=$work/etc:/etc" /etc ||
  { echo "FAIL: the test's user was not made"; exit 1; }
# As dpkg runs it: root, its own small environment.
prerm() {
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh "$source/setup/debian/prerm" remove >"$1" 2>&1
  echo "prerm=$?"
}
# Waits until process $1 has ended (a bounded wait); complains and ends it when it has not.
expect_gone() {
  for i in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  echo "FAIL: $2 still runs"
  kill -KILL "$1"
}

# The user's daemon, started as that user with its own folders.
setpriv --reuid="$uid" --regid="$uid" --clear-groups env -i PATH=/usr/bin:/bin \
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share" \
  TAVLEN_DRIVE_FOLDER="$work/drive" ASAN_OPTIONS=detect_leaks=0 \
  /usr/bin/tavlenctl launch >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
pid=$(pgrep -f '^/usr/bin/tavlen_daemon')
[ -n "$pid" ] || { echo "FAIL: no daemon process"; exit 1; }
prerm "$work/prerm.out"
expect_gone "$pid" "the user's daemon"

# Processes running the daemon's program (a stand-in that only waits) with an environment
# naming the root-owned folder: one with the user's real ids and root's effective ones, one of
# root's alone.
mount --bind "$work/standin" /usr/bin/tavlen_daemon || { echo "FAIL: no stand-in in place"; exit 1; }
named=(env -i PATH=/usr/bin:/bin HOME="$work/rootowned" XDG_RUNTIME_DIR="$work/rootowned"
  XDG_DATA_HOME="$work/rootowned" XDG_CONFIG_HOME="$work/rootowned"
  TAVLEN_DRIVE_FOLDER="$work/rootowned" /usr/bin/tavlen_daemon 600)
setpriv --ruid="$uid" --euid=0 --rgid="$uid" --egid=0 --clear-groups -- "${named[@]}" &
mixed=$!
"${named[@]}" &
rooted=$!
for p in "$mixed" "$rooted"; do
  for i in $(seq 100); do
    [ "$(readlink "/proc/$p/exe")" = /usr/bin/tavlen_daemon ] && break
    sleep 0.1
  done
done
grep -q "^Uid:[[:space:]]*$uid[[:space:]]*0[[:space:]]" "/proc/$mixed/status" ||
  echo "FAIL: the stand-in's ids are not mixed: $(grep ^Uid: "/proc/$mixed/status")"
prerm "$work/prerm-standins.out"
expect_gone "$mixed" "the process with mixed ids"
expect_gone "$rooted" "root's process"

# The file system that never answers, mounted at $work/never (false when it could not be), and
# its end: the server goes, what waited on it ends, the dead mount goes.
never=
never_start() {
  mkdir -p "$work/never"
  rm -f "$work/never.ready"
  perl "$work/never.pl" "$work/never" 2>"$work/never.err" &
  never=$!
  for i in $(seq 100); do [ -e "$work/never.ready" ] && return 0; kill -0 "$never" 2>/dev/null || break; sleep 0.1; done
  never_end
  return 1
}
never_end() {
  [ -n "$never" ] || return 0
  kill -KILL "$never"
  wait "$never" 2>/dev/null
  never=
  umount -l "$work/never" 2>/dev/null
}

# The attacks.  attack NAME CTL COUNT KIND DEADLINE [SETTING...]: COUNT stand-ins of the daemon
# run as the test's user with the settings given, each plain, ignoring SIGTERM, stopped or held
# in the kernel by the file system that never answers (KIND: stuck; the stand-in is then a
# shell reading a name there); the controller's stand-in quits them or stops itself (CTL: quit
# or stop).  prerm runs from root's shell in a terminal with the deadline given, and must end
# within it (and the short wait for what root ended), with 0, having printed only the stopping
# of each stand-in and the end of those root ended (all of them when KIND is ignoring or
# stopped), or, for those SIGKILL could not end, that they are still there (all of them when
# KIND is stuck, none otherwise); none of the stand-ins may run afterwards (once the file system
# that never answers went), and nothing of the user's may reach root's terminal.  $held: the
# user's programs that were held in the kernel when prerm had ended.
mount --bind "$work/ctl" /usr/bin/tavlenctl || { echo "FAIL: no controller stand-in in place"; exit 1; }
exec 3<>"$work/hold"  # the terminal's own input, open and silent
slack=40  # tenths of a second after the deadline: the end root gives what is left
attack() {
  local name=$1 ctl=$2 count=$3 kind=$4 deadline=$5
  shift 5
  echo "$ctl" >"$work/home/ctl-case"
  rm -f "$work/home/ctl-report"
  local standins=() standin i line run=(600)
  [ "$kind" != stuck ] || run=(-c ": <'$work/never/held'")
  for i in $(seq "$count"); do
    ( [ "$kind" = ignoring ] && trap '' TERM
      exec setpriv --reuid="$uid" --regid="$uid" --clear-groups -- env -i PATH=/usr/bin:/bin \
        HOME="$work/home" "$@" /usr/bin/tavlen_daemon "${run[@]}" ) &
    standins+=("$!")
  done
  for standin in "${standins[@]}"; do
    for i in $(seq 100); do
      [ "$(readlink "/proc/$standin/exe")" = /usr/bin/tavlen_daemon ] && break
      sleep 0.1
    done
    [ "$kind" != stopped ] || kill -STOP "$standin"
    # A stuck stand-in waits in its open (openat, 257) for the answer that never comes.
    for i in $(seq 100); do
      [ "$kind" != stuck ] || [ "$(cut -d' ' -f1 "/proc/$standin/syscall")" = 257 ] && break
      sleep 0.1
    done
  done
  timeout -k 5 $((deadline + 10)) script -qec \
    "bash '$work/terminal.sh' '$work' '$source' '$name' '$deadline'" /dev/null \
    <"$work/hold" >"$work/$name.terminal" 2>&1
  [ $? -ne 124 ] || echo "FAIL: $name: prerm did not end within $((deadline + 10))s"
  [ "$(cat "$work/$name.status" 2>/dev/null)" = 0 ] || echo "FAIL: $name: prerm did not end with 0"
  local took
  took=$(cat "$work/$name.took" 2>/dev/null)
  [ "${took:-999999}" -le $((deadline * 10 + slack)) ] ||
    echo "FAIL: $name: prerm took ${took:-?} tenths of a second with a deadline of ${deadline}s"
  held=$(ps -u "$uid" -o stat=,comm= | awk '$1 ~ /^D/ { print $2 }' | LC_ALL=C sort | uniq -c | xargs)
  never_end
  for standin in "${standins[@]}"; do expect_gone "$standin" "$name: the daemon's stand-in $standin"; done
  local ended=0 kept=0
  while IFS= read -r line; do
    case "$line" in
      "tavlen-desk: stopping the sync daemon of tavlenprermtest") continue ;;
      "tavlen-desk: the sync daemon of tavlenprermtest (process "*") did not quit within the time; ended it")
        standin=${line#*(process }
        case " ${standins[*]} " in *" ${standin%%)*} "*) ended=$((ended + 1)); continue ;; esac ;;
      "tavlen-desk: the sync daemon of tavlenprermtest (process "*") did not quit within the time; could not end it")
        standin=${line#*(process }
        case " ${standins[*]} " in *" ${standin%%)*} "*) kept=$((kept + 1)); continue ;; esac ;;
    esac
    echo "FAIL: $name: prerm printed: $line"
  done <"$work/$name.out"
  case "$kind" in
    plain) [ "$kept" = 0 ] ;;
    stuck) [ "$ended" = 0 ] && [ "$kept" = "$count" ] ;;
    *) [ "$ended" = "$count" ] && [ "$kept" = 0 ] ;;
  esac || echo "FAIL: $name: prerm named $ended of the $count stand-ins ended and $kept still there: $(cat "$work/$name.out")"
  [ "$(grep -c 'stopping the sync daemon' "$work/$name.out")" = "$count" ] ||
    echo "FAIL: $name: prerm did not say it stops each daemon: $(cat "$work/$name.out")"
  ! grep -q "written by the user's process" "$work/$name.terminal" ||
    echo "FAIL: $name: the user's process wrote into root's terminal"
  [ ! -s "$work/$name.reached" ] || echo "FAIL: $name: a line reached root's shell: $(cat "$work/$name.reached")"
  report=$(cat "$work/home/ctl-report" 2>/dev/null)
}
attack terminal quit 1 plain 20 TAVLEN_DRIVE_FOLDER="$work/drive"
case "$report" in
  "session=$(cat "$work/terminal.session") "*) echo "FAIL: the quit request ran in root's session: $report" ;;
  "session="*" tty=0 terminal=none in=/dev/null out=/dev/null err=/dev/null held= settings=0") ;;
  *) echo "FAIL: the quit request reached root's terminal or descriptors: $report" ;;
esac
attack stop stop 1 plain 3
case "$report" in *" held= settings=0") ;; *) echo "FAIL: the stopped quit request held root's descriptors: $report" ;; esac
mapfile -t settings < <(seq -f 'XDG_N%g=1' 20000)
attack settings quit 1 plain 10 "${settings[@]}"
case "$report" in *" held= settings=20000") ;; *) echo "FAIL: the 20,000 settings did not arrive: $report" ;; esac
mapfile -t settings < <(seq -f 'XDG_N%g=1' 40000)
attack oversized quit 1 plain 10 "${settings[@]}"
[ -z "$report" ] || echo "FAIL: an environment above the bound was read: $report"
attack ignoring quit 6 ignoring 3
attack stopped quit 2 stopped 3
attack stopsteps stop 3 ignoring 3

# The cases below get a wider margin after the deadline, for a loaded machine: the short wait
# for what SIGKILL did not end, and 3,000 processes more.
slack=80

# 3,000 other processes of the user (forks of one perl that only wait, in a process group of
# their own) and daemons that ignore SIGTERM: the stop takes no longer for them (a stop that
# starts a program for each process takes several times the deadline here).
setpriv --reuid="$uid" --regid="$uid" --clear-groups -- perl -e 'setpgrp(0, 0);
  for (1 .. $ARGV[0]) { my $child = fork() // die "fork: $!\n"; if (!$child) { sleep 600; exit 0 } }
  print "ready\n"; close STDOUT; sleep 600' 3000 >"$work/crowd.ready" &
crowd=$!
for i in $(seq 600); do [ -s "$work/crowd.ready" ] && break; sleep 0.1; done
if [ -s "$work/crowd.ready" ]; then
  attack crowd quit 20 ignoring 3
else
  echo "FAIL: the 3,000 processes did not start"
fi
kill -KILL -- "-$crowd"

# A file system that never answers holds in the kernel, where SIGKILL does not end them, the quit
# request of a daemon whose folders lie there, the daemon itself, or both (as a user can, with a
# FUSE mount of their own): prerm leaves the request at the deadline, ends within its time and
# names the daemon it could not end as still there, not as ended.
if [ -c /dev/fuse ] && never_start; then
  attack stuckstep quit 1 plain 3 HOME="$work/never"
  [ "$held" = "1 tavlenctl" ] || echo "FAIL: stuckstep: the quit request was not held in the kernel: $held"
  mount --bind "$work/shell-standin" /usr/bin/tavlen_daemon || { echo "FAIL: no shell stand-in in place"; exit 1; }
  never_start || echo "FAIL: the file system that never answers was not mounted again: $(cat "$work/never.err")"
  attack stuckdaemon quit 2 stuck 3
  [ "$held" = "2 tavlen_daemon" ] || echo "FAIL: stuckdaemon: the daemons were not held in the kernel: $held"
  never_start || echo "FAIL: the file system that never answers was not mounted again: $(cat "$work/never.err")"
  attack stuckboth quit 1 stuck 3 HOME="$work/never"
  [ "$held" = "1 tavlen_daemon 1 tavlenctl" ] || echo "FAIL: stuckboth: not both were held in the kernel: $held"
else
  echo "no FUSE mount here ($(cat "$work/never.err" 2>/dev/null)): the steps held in the kernel were not tried"
fi
exit 0
EOF
out=$(unshare --mount --pid --fork --mount-proc --propagation private \
  /bin/bash ${TAVLEN_TRACE:+-x} "$work/inside.sh" "$build" "$source" "$work" "$uid" 2>&1)
code=$?
[ "$code" -eq 77 ] && echo "no overlay mounts here: $out" && exit 77
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
case "$out" in *FAIL*) fail "$out" ;; esac
case "$out" in *prerm=0*prerm=0*) ;; *) fail "prerm did not end with 0 twice: $out" ;; esac
# What prerm printed: its own lines, nothing of the helpers.
printed=$(cat "$work/prerm.out" 2>/dev/null)
[ "$printed" = "tavlen-desk: stopping the sync daemon of tavlenprermtest" ] ||
  fail "prerm printed: $printed"
printed=$(sort "$work/prerm-standins.out" 2>/dev/null)
expected=$(printf '%s\n' "tavlen-desk: stopping the sync daemon of root" \
  "tavlen-desk: stopping the sync daemon of tavlenprermtest" | sort)
[ "$printed" = "$expected" ] || fail "prerm printed for the stand-ins: $printed"
# The daemon's orderly end: the channel's quit request reached it, and it closed its log.
log=$(cat "$work"/home/.local/share/Zenvoro/Logs/*.tlg 2>/dev/null)
case "$log" in *"Receive CQuit Req"*) ;; *) fail "the daemon's log has no orderly end: $log" ;; esac
# Nothing ran as root with the folders the stand-ins' environment names.
made=$(find "$work/rootowned" -mindepth 1 2>/dev/null)
[ -z "$made" ] || fail "files appeared in the root-owned folder: $made"
# Where no FUSE mount can be made, the cases that need one were left out: said, not failed.
grep '^no FUSE mount here' <<<"$out"
[ "$failures" -eq 0 ] && echo "prerm stopped the daemons, none with root's rights" && exit 0
exit 1
