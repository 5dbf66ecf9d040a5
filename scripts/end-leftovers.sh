#!/usr/bin/env bash
# Names and ends the processes of this project's programs that tests left running:
#   scripts/end-leftovers.sh BUILD_DIR [TEMP_ROOT]
#
# A leftover is a process whose program lies in BUILD_DIR (the daemon, the controller, the
# application, a test program), or one of the project's programs or scripts (tavlen_daemon,
# tavlenctl, tavlendesk, TavlenUpgrader, run-main-job.sh, ...) started elsewhere, from an
# unpacked package say, whose HOME lies in TEMP_ROOT (default ${TMPDIR:-/tmp}), where tests make
# their temporary homes.  Each is named on standard output with its age and command line, asked
# to end (SIGTERM), and killed when it has not ended 5 s later.  The exit status is 0 when none
# was found, 3 when some were (and ended), 1 on a usage error.  scripts/test.sh runs it after
# CTest, so that a run leaves nothing behind.
set -uo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
  '') echo "end-leftovers: no build folder given" >&2; exit 1 ;;
esac
[ -d "$1" ] || { echo "end-leftovers: $1 is not a folder" >&2; exit 1; }
build=$(cd "$1" && pwd -P)
temp=${2:-${TMPDIR:-/tmp}}
temp=$(cd "$temp" 2>/dev/null && pwd -P) || { echo "end-leftovers: no folder $2" >&2; exit 1; }

programs=" tavlen_daemon tavlenctl tavlenctl-passwords tavlendesk tavlendesk-probe TavlenUpgrader TavlenProbe tavlen-setup-helper "
scripts=" run-main-job.sh run.sh "

# The value of one variable in a process's environment (empty when it has none).
env_of() {
  tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | sed -n "s/^$2=//p" | head -n 1
}

# Whether the process is a leftover of this project's tests.
is_leftover() {
  local pid=$1 exe words home arg
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  exe=${exe% (deleted)}
  case "$exe" in "$build"/*) return 0 ;; esac
  home=$(env_of "$pid" HOME)
  case "$home" in "$temp"/*) ;; *) return 1 ;; esac
  case "$programs" in *" ${exe##*/} "*) return 0 ;; esac
  # A script of ours: the shell's first arguments name it.
  mapfile -d '' -t words <"/proc/$pid/cmdline" 2>/dev/null || return 1
  for arg in "${words[@]:1:3}"; do
    case "$scripts" in *" ${arg##*/} "*) return 0 ;; esac
  done
  return 1
}

self=$$
found=()
for entry in /proc/[0-9]*; do
  pid=${entry#/proc/}
  [ "$pid" = "$self" ] || [ "$pid" = "$BASHPID" ] && continue
  is_leftover "$pid" && found+=("$pid")
done
[ ${#found[@]} -eq 0 ] && exit 0

echo "end-leftovers: ${#found[@]} process(es) of the project's programs left running after the tests:"
for pid in "${found[@]}"; do
  age=$(ps -o etimes= -p "$pid" 2>/dev/null | tr -d ' ')
  command=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)
  echo "  pid $pid, running ${age:-?} s, HOME=$(env_of "$pid" HOME): ${command% }"
done
kill -TERM "${found[@]}" 2>/dev/null
for _ in $(seq 50); do
  alive=()
  for pid in "${found[@]}"; do
    # A zombie has ended: its parent (if any is left) collects it.
    state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ] && alive+=("$pid")
  done
  [ ${#alive[@]} -eq 0 ] && break
  sleep 0.1
done
if [ ${#alive[@]} -gt 0 ]; then
  echo "end-leftovers: killed after 5 s: ${alive[*]}"
  kill -KILL "${alive[@]}" 2>/dev/null
fi
echo "end-leftovers: ended ${#found[@]} process(es)"
exit 3
