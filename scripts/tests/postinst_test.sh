#!/usr/bin/env bash
# The installation starts the client as the desktop user, or not at all:
# - with one desktop user (an X display of that user's), the daemon starts as that user, in a
#   session of its own, with no controlling terminal and /dev/null for its input and output,
#   so that no line it pushes reaches the terminal of root's shell that ran postinst;
# - when another local user makes a second display (one socket in the X displays' folder, which
#   anyone may write) after postinst's first helper call, nothing starts: the start does not act
#   on an earlier call's answer, and never runs the daemon as root.
# postinst runs as dpkg runs it, from root's shell in a terminal, with this build's helper in
# /usr/bin's place and a stand-in for the daemon, in a private mount and process namespace whose
# sessions folder (/run/user), /tmp and /etc/xdg are empty folders of the test's, and where the
# test's two users exist in a private copy of the account files.  A build or source tree under
# /tmp is brought into that /tmp: the folder right under /tmp that holds it is bound there again.
#
#   postinst_test.sh BUILD_DIR SOURCE_DIR
# Exit status 77 (skipped) where no private namespaces can be made.
set -uo pipefail
build=$(cd "$1" && pwd -P)
source=$(cd "$2" && pwd -P)
if ! unshare --mount --pid --fork --mount-proc true 2>/dev/null; then
  echo "no private mount and process namespace here"
  exit 77
fi
[ -x "$build/setup/tavlen-setup-helper" ] || { echo "FAIL: no helper built"; exit 1; }
# Two account numbers the machine does not use, for the test's users.
free_id() {
  local id=$1
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
  echo "$id"
}
desk=$(free_id 61500)
other=$(free_id $((desk + 1)))
# Not under /tmp: the namespace gets a /tmp of its own.
work=$(mktemp -d /var/tmp/tavlen-postinst.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 711 "$work"
mkdir -p "$work/usr/bin" "$work/usr/lib/tavlen" "$work/etc/xdg" "$work/xdg" "$work/roothome" \
  "$work/reports" "$work/home-desk" "$work/home-other" "$work/outer-tmp"
chmod 1777 "$work/reports"
chown "$desk:$desk" "$work/home-desk"
chown "$other:$other" "$work/home-other"
: >"$work/usr/bin/tavlen-setup-helper"
: >"$work/usr/bin/tavlen_daemon"
{
  cat /etc/passwd
  echo "tavlendesktest:x:$desk:$desk::$work/home-desk:/bin/sh"
  echo "tavlenothertest:x:$other:$other::$work/home-other:/bin/sh"
} >"$work/etc/passwd"
{
  cat /etc/group
  echo "tavlendesktest:x:$desk:"
  echo "tavlenothertest:x:$other:"
} >"$work/etc/group"

# The daemon's stand-in: it pushes a line into whatever terminal it reaches (as a process of
# the user tracing it could), then reports who runs it and where.
cat >"$work/daemon" <<'EOF'
#!/bin/sh
# shellcheck disable=SC2046 # the fields of the status line, one word each
set -- $(cat "/proc/$$/stat")
terminal=none
if (: </dev/tty) 2>/dev/null; then terminal=/dev/tty; fi
perl -e 'open(T, "+<", "/dev/tty") or open(T, "<&=", 0) or exit;
  for (split //, $ARGV[0]) { ioctl(T, 0x5412, $_) or exit }' "id >@REPORTS@/pushed
"
report="uid=$(id -u) session=$6 tty=$7 terminal=$terminal home=$HOME"
report="$report in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1) err=$(readlink /proc/$$/fd/2)"
echo "$report" >"@REPORTS@/daemon.new" && mv "@REPORTS@/daemon.new" "@REPORTS@/daemon"
EOF
# The helper in /usr/bin's place: this build's, and for the race the other user's display made
# right after the helper's first call (postinst's check for a desktop user).
cat >"$work/helper" <<'EOF'
#!/bin/sh
"@BUILD@/setup/tavlen-setup-helper" "$@"
code=$?
if [ -e "@WORK@/race" ] && [ ! -e /tmp/.X11-unix/X1 ]; then
  perl -MSocket -e 'socket(S, PF_UNIX, SOCK_STREAM, 0) or die "$!\n"; bind(S, sockaddr_un($ARGV[0])) or die "$!\n"' \
    /tmp/.X11-unix/X1 && chown "@OTHER@:@OTHER@" /tmp/.X11-unix/X1
fi
exit $code
EOF
sed -i -e "s|@REPORTS@|$work/reports|g" -e "s|@BUILD@|$build|g" -e "s|@WORK@|$work|g" \
  -e "s|@OTHER@|$other|g" "$work/daemon" "$work/helper"
chmod 755 "$work/daemon" "$work/helper"
mkfifo "$work/hold"

# Root's shell in a terminal: postinst as dpkg runs it (an upgrade: nothing to read), then what
# reached the terminal's input meanwhile (the lines before the mark root's shell pushes itself,
# once the daemon's stand-in has reported or none runs).
cat >"$work/terminal.sh" <<'EOF'
work=$1 source=$2 case=$3
# shellcheck disable=SC2046 # the fields of the status line, one word each
set -- $(cat "/proc/$$/stat")
echo "$6" >"$work/$case.session"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/roothome" XDG_DATA_HOME="$work/roothome" \
  XDG_CONFIG_HOME="$work/roothome" sh "$source/setup/debian/postinst" configure 3.0.0.687 \
  >"$work/$case.out" 2>&1
echo "$?" >"$work/$case.status"
for i in $(seq 300); do
  [ -e "$work/reports/daemon" ] && break
  pgrep -f '^/bin/sh /usr/bin/tavlen_daemon' >/dev/null || break
  sleep 0.1
done
perl -e 'ioctl(STDIN, 0x5412, $_) for split //, "END\n"'
while IFS= read -r line && [ "$line" != END ]; do printf '%s\n' "$line"; done >"$work/$case.reached"
EOF

cat >"$work/inside.sh" <<'EOF'
set -u
build=$1 source=$2 work=$3 desk=$4 other=$5
# The helper and the daemon's stand-in at their packaged paths, the package's library folder
# there for postinst's check; the test's users, and an /etc/xdg of the test's, in /etc.
mount -t overlay overlay -o "lowerdir=$work/usr:/usr" /usr || exit 77
mount -t overlay overlay -o "lowerdir=$work/etc:/etc" /etc || exit 77
[ -d /run/user ] || exit 77
{ mount --bind "$work/helper" /usr/bin/tavlen-setup-helper &&
  mount --bind "$work/daemon" /usr/bin/tavlen_daemon && mount --bind "$work/xdg" /etc/xdg &&
  mount -t tmpfs -o mode=755 tmpfs /run/user && mount --bind /tmp "$work/outer-tmp" &&
  mount -t tmpfs -o mode=1777 tmpfs /tmp && mkdir -m 1777 /tmp/.X11-unix; } ||
  { echo "FAIL: the stand-ins were not put in place"; exit 1; }
# The build and source trees in sight again when they lie under the /tmp just replaced.
for tree in "$build" "$source"; do
  case $tree in
    /tmp/.X11-unix | /tmp/.X11-unix/*)
      echo "FAIL: $tree lies in the X displays' folder, which the test must have empty"; exit 1 ;;
    /tmp/*) top=${tree#/tmp/} top=${top%%/*} ;;
    /tmp) echo "FAIL: $tree is /tmp itself, which the test must have empty"; exit 1 ;;
    *) continue ;;
  esac
  [ -e "/tmp/$top" ] && continue
  { mkdir "/tmp/$top" && mount --bind "$work/outer-tmp/$top" "/tmp/$top"; } ||
    { echo "FAIL: $tree could not be brought into the test's /tmp"; exit 1; }
done
socket() {
  perl -MSocket -e 'socket(S, PF_UNIX, SOCK_STREAM, 0) or die "$!\n"; bind(S, sockaddr_un($ARGV[0])) or die "$!\n"' \
    "$1" && chown "$2:$2" "$1"
}
# The desktop user: a login with an X display.  The other user: a login without one (ssh).
for id in "$desk" "$other"; do
  mkdir -m 700 "/run/user/$id" && socket "/run/user/$id/bus" "$id" && chown "$id:$id" "/run/user/$id" ||
    { echo "FAIL: no session folder"; exit 1; }
done
socket /tmp/.X11-unix/X0 "$desk" || { echo "FAIL: no display socket"; exit 1; }
exec 3<>"$work/hold"  # the terminal's own input, open and silent
for case in desktop race; do
  [ "$case" = race ] && : >"$work/race"
  rm -f "$work/reports/daemon"
  timeout -k 5 120 script -qec "sh '$work/terminal.sh' '$work' '$source' '$case'" /dev/null \
    <"$work/hold" >"$work/$case.terminal" 2>&1
  [ $? -ne 124 ] || echo "FAIL: $case: postinst did not end within 120s"
  [ "$(cat "$work/$case.status" 2>/dev/null)" = 0 ] ||
    echo "FAIL: $case: postinst did not end with 0: $(cat "$work/$case.out")"
  [ ! -s "$work/$case.reached" ] ||
    echo "FAIL: $case: a line reached root's shell: $(cat "$work/$case.reached")"
  report=$(cat "$work/reports/daemon" 2>/dev/null)
  if [ "$case" = desktop ]; then
    case "$report" in
      "uid=$desk session=$(cat "$work/desktop.session") "*)
        echo "FAIL: the daemon ran in root's session: $report" ;;
      "uid=$desk session="*" tty=0 terminal=none home=$work/home-desk in=/dev/null out=/dev/null err=/dev/null") ;;
      *) echo "FAIL: the daemon did not start as the desktop user, on its own: $report" ;;
    esac
  else
    [ -z "$report" ] || echo "FAIL: with two desktop users the daemon started: $report"
    [ -S /tmp/.X11-unix/X1 ] || echo "FAIL: the other user's display was not made"
  fi
done
exit 0
EOF

out=$(unshare --mount --pid --fork --mount-proc --propagation private \
  /bin/bash ${TAVLEN_TRACE:+-x} "$work/inside.sh" "$build" "$source" "$work" "$desk" "$other" 2>&1)
code=$?
[ "$code" -eq 77 ] && echo "no overlay mounts or no sessions folder here: $out" && exit 77
case "$out" in *FAIL*) echo "$out"; exit 1 ;; esac
[ "$code" -eq 0 ] || { echo "FAIL: the test ended with $code: $out"; exit 1; }
# The autostart entry went to the test's /etc/xdg.
[ -L "$work/xdg/autostart/tavlen-desk.desktop" ] || { echo "FAIL: no autostart entry"; exit 1; }
echo "postinst started the daemon as the desktop user alone, and nothing as root"
exit 0
