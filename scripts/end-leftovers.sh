#!/usr/bin/env bash
# Names and ends the processes of this project's programs that the tests of one run left running:
#   scripts/end-leftovers.sh BUILD_DIR RUN
#
# scripts/test.sh gives each run a mark of its own, RUN, in the variable TAVLEN_TEST_RUN that every
# process the run's tests start inherits (a test that scrubs the environment of what it starts
# hands the mark on).  A leftover carries that mark and is one of the project's programs: its
# program lies in BUILD_DIR (the daemon, the controller, the application, a test program), or it
# is one of the project's programs (tavlen_daemon, tavlenctl, tavlendesk, TavlenUpgrader, ...)
# wherever its file lies (an unpacked package, a staging tree), or a shell running one of its
# scripts (run-main-job.sh, run.sh).  Nothing without the mark is a leftover: a person's own
# daemon or application, another build's programs and another run's tests', wherever they run
# and whatever their home.
# Each leftover is named on standard output with its age and command line, asked to end
# (SIGTERM), and killed when it has not ended TAVLEN_END_GRACE seconds (default 5) later.  The
# exit status is 0 when none was found, 3 when some were (and were ended), 1 on a usage error.
# scripts/test.sh runs it after CTest, so that a run leaves nothing behind.
set -uo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,18s/^# \{0,1\}//p' "$0"; exit 0 ;;
  '') echo "end-leftovers: no build folder given" >&2; exit 1 ;;
esac
[ -d "$1" ] || { echo "end-leftovers: $1 is not a folder" >&2; exit 1; }
build=$(cd "$1" && pwd -P)
run=${2:-}
[[ "$run" =~ ^[A-Za-z0-9._-]{8,100}$ ]] ||
  { echo "end-leftovers: no run named (the value of TAVLEN_TEST_RUN its tests ran with): ${run:-none}" >&2; exit 1; }
grace=${TAVLEN_END_GRACE:-5}
[[ "$grace" =~ ^[0-9]{1,3}$ ]] || { echo "end-leftovers: TAVLEN_END_GRACE is no number of seconds: $grace" >&2; exit 1; }

programs=" tavlen_daemon tavlenctl tavlenctl-passwords tavlendesk tavlendesk-probe TavlenUpgrader TavlenProbe tavlen-setup-helper "
scripts=" run-main-job.sh run.sh "

# The value of one variable in a process's environment (empty when it has none).
env_of() {
  local vars var
  mapfile -d '' -t vars 2>/dev/null <"/proc/$1/environ" || return 0
  for var in ${vars[@]+"${vars[@]}"}; do
    [ "${var%%=*}" = "$2" ] && { printf '%s' "${var#*=}"; return 0; }
  done
}

# Whether a path lies in a folder (or is it).
inside() {
  case "$1" in "$2" | "$2"/*) return 0 ;; esac
  return 1
}

# Whether the process is a leftover of this run's tests.
is_leftover() {
  local pid=$1 exe=${2% (deleted)} words arg ours=0
  if inside "$exe" "$build" || [[ "$programs" == *" ${exe##*/} "* ]]; then
    ours=1
  elif [[ " sh bash dash " == *" ${exe##*/} "* ]]; then
    # A script of ours: the shell's first arguments name it.
    mapfile -d '' -t words 2>/dev/null <"/proc/$pid/cmdline" || return 1
    for arg in "${words[@]:1:3}"; do
      [[ "$scripts" == *" ${arg##*/} "* ]] && ours=1
    done
  fi
  [ "$ours" = 1 ] && [ "$(env_of "$pid" TAVLEN_TEST_RUN)" = "$run" ]
}

# Every process's program in one pass (one find, not a program started for each process).
found=()
while read -r entry exe; do
  pid=${entry#/proc/}
  [ "$pid" = "$$" ] && continue
  is_leftover "$pid" "$exe" && found+=("$pid")
done < <(find /proc -mindepth 2 -maxdepth 2 -name exe -printf '%h %l\n' 2>/dev/null)
[ ${#found[@]} -eq 0 ] && exit 0

echo "end-leftovers: ${#found[@]} process(es) of the project's programs left running after the tests:"
for pid in "${found[@]}"; do
  age=$(ps -o etimes= -p "$pid" 2>/dev/null | tr -d ' ')
  command=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")
  echo "  pid $pid, running ${age:-?} s, HOME=$(env_of "$pid" HOME): ${command% }"
done
kill -TERM "${found[@]}" 2>/dev/null
for _ in $(seq $((grace * 10))); do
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
  echo "end-leftovers: killed after ${grace} s: ${alive[*]}"
  kill -KILL "${alive[@]}" 2>/dev/null
fi
echo "end-leftovers: ended ${#found[@]} process(es)"
exit 3
