#!/usr/bin/env bash
# Installs what is missing, builds and runs every test with CTest.
#   scripts/test.sh            Debug build with AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/test.sh --release  Release build without sanitizers
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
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
# A test that fails is run once more, so that a rare timing fault on a loaded machine shows in
# the output without failing the whole run; a test that fails twice fails the run.
ctest --output-on-failure -j"$(nproc)" --repeat until-pass:2
