#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the embedded defaults.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
dir="$root/build/release"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DTAVLEN_SANITIZE=OFF
if [ -x "$dir/daemon/tavlen_daemon" ]; then
  exec "$dir/daemon/tavlen_daemon" "$@"
fi
echo "The daemon is not built yet. Deliverables built:"
for t in TavlenBase TavlenShared TavlenProtoIpc TavlenProtoLite TavlenProtoServer TavlenMirror TavlenKernel \
         TavlenWire TavlenFetch TavlenFrontend TavlenOverlay64 TavlenVerbs TavlenUpgrader TavlenSetup \
         TavlenPulse TavlenProbe; do
  f=$(find "$dir" -maxdepth 3 \( -name "lib$t.so" -o -name "$t" \) -type f 2>/dev/null | head -1)
  [ -n "$f" ] && echo "  $t  ${f#$dir/}"
done
exit 0
