#!/usr/bin/env bash
# Builds the client's Debian package: scripts/package.sh [build-dir] [cmake args...]
#
# Configures a release build (default build/package), builds the packaged programs and
# libraries (those that exist in the tree), and runs CPack's DEB generator there.  The package,
# tavlen-desk_<version>_amd64.deb, is left in the build folder; its path is printed last.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build/package}"
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLEN_BUILD_TESTS=OFF "$@" >/dev/null
wanted=(TavlenSetup tavlen-setup-helper tavlen_daemon tavlenctl tavlenctl-passwords TavlenUpgrader TavlenProbe TavlenBase TavlenShared
        TavlenProtoIpc TavlenProtoServer TavlenProtoLite TavlenWire TavlenKernel TavlenMirror TavlenFetch
        TavlenFrontend TavlenOverlay64 TavlenVerbs TavlenPulse tavlen-nautilus)
# Only targets the tree defines are built (others may not exist yet).
present=()
known="$(cmake --build "$dir" --target help | sed -n 's/^\([^:]*\): .*/\1/p')"
for t in "${wanted[@]}"; do
  if grep -qx "$t" <<<"$known"; then present+=("$t"); fi
done
cmake --build "$dir" --target "${present[@]}" -- -j"${TAVLEN_JOBS:-$(nproc)}"
(cd "$dir" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
ls -1 "$dir"/tavlen-desk_*.deb | tail -1
