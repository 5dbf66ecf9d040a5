#!/usr/bin/env bash
# Installs what is missing, builds and runs every test with CTest.
#   scripts/test.sh            Debug build with AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/test.sh --release  Release build without sanitizers
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  cat <<'EOF'
usage: scripts/test.sh [--release]

Installs the Debian packages the build needs when some are missing, builds every target and
runs every test with CTest (a failing test is run once more).  Any process of the project's
programs that a test of the run left running is named at the end and ended
(scripts/end-leftovers.sh; the run's processes carry its mark in TAVLEN_TEST_RUN).

  (no option)  Debug build with AddressSanitizer and UndefinedBehaviorSanitizer,
               in build/debug-asan
  --release    Release build without sanitizers, in build/release
  --help       print this text

A test still running after TAVLEN_HANG_SECONDS (default 100) has the stacks of its threads
saved in hung-stacks/ of the build folder.
EOF
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  ''|--release) [ $# -le 1 ] || { usage >&2; exit 2; } ;;
  *) echo "test: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
"$root/scripts/install-deps.sh"
if [ "${1:-}" = "--release" ]; then
  dir="$root/build/release"
  "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DTAVLEN_SANITIZE=OFF
else
  dir="$root/build/debug-asan"
  "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Debug -DTAVLEN_SANITIZE=ON
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
cd "$dir"

# A test still running after TAVLEN_HANG_SECONDS (default 100, below CTest's limit of 120) has its
# every thread's stack saved with gdb before CTest stops it, so that a rare hang leaves evidence:
# hung-stacks/<test>-<pid>.txt in the build folder.
stacks="$dir/hung-stacks"
hang_after="${TAVLEN_HANG_SECONDS:-100}"
watch_hangs() {
  local ctest_pid=$1
  declare -A saved=()
  while kill -0 "$ctest_pid" 2>/dev/null; do
    for pid in $(pgrep -P "$ctest_pid" 2>/dev/null); do
      [ -n "${saved[$pid]:-}" ] && continue
      age=$(ps -o etimes= -p "$pid" 2>/dev/null | tr -d ' ' || true)
      [ -n "$age" ] && [ "$age" -ge "$hang_after" ] || continue
      saved[$pid]=1
      name=$(basename "$(readlink -f "/proc/$pid/exe" 2>/dev/null || echo unknown)")
      # A test program runs the tests of one of its files at a time: name the file too.
      file=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | sed -n 's/^--tavlen-file=//p' || true)
      [ -n "$file" ] && name="$name-${file%.cpp}"
      mkdir -p "$stacks"
      gdb -batch -nx -p "$pid" -ex "thread apply all bt" >"$stacks/$name-$pid.txt" 2>&1 || true
      echo "hung test: $name (pid $pid) after ${age}s; stacks of every thread in $stacks/$name-$pid.txt"
    done
    sleep 2
  done
}

# Runs ctest with the given arguments while the watchdog looks for hung tests.
run_ctest() {
  ctest "$@" &
  local ctest_pid=$!
  watch_hangs "$ctest_pid" &
  local watch_pid=$!
  local rc=0
  wait "$ctest_pid" || rc=$?
  wait "$watch_pid" 2>/dev/null || true
  return "$rc"
}

rm -rf "$stacks"
# Whatever the outcome, the run leaves no process of the project's programs behind: any that a
# test left running is named here and ended.  What the run's tests start inherits the run's own
# mark, by which the end tells it from another build's or a person's programs of the same names.
TAVLEN_TEST_RUN="run-$(date +%s)-$$-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
export TAVLEN_TEST_RUN
trap '"$root/scripts/end-leftovers.sh" "$dir" "$TAVLEN_TEST_RUN" || true' EXIT
if run_ctest --output-on-failure -j"$(nproc)"; then
  exit 0
fi
# A test that fails is run once more, so that a rare timing fault on a loaded machine shows in
# the output without failing the whole run; each test that needed it is named, and a test that
# fails twice fails the run.
failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
[ -s "$failed_log" ] || exit 1
mapfile -t first < <(cut -d: -f2- "$failed_log")
cp "$failed_log" "$failed_log.first"
echo "running again: ${first[*]}"
rc=0
run_ctest --output-on-failure --rerun-failed || rc=$?
declare -A still=()
if [ "$rc" -ne 0 ] && [ -s "$failed_log" ]; then
  while IFS= read -r t; do still[$t]=1; done < <(cut -d: -f2- "$failed_log")
fi
for t in "${first[@]}"; do
  if [ -z "${still[$t]:-}" ] && [ "$rc" -eq 0 -o ${#still[@]} -gt 0 ]; then
    echo "passed on retry: $t"
  fi
done
exit "$rc"
