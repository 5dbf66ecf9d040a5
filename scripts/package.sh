#!/usr/bin/env bash
# Builds the client's Debian package: scripts/package.sh [build-dir] [cmake args...]
#
# Configures a release build (default build/package), builds every target the package's install
# rules name (the target tavlen-packaged) and runs CPack's DEB generator there.  A packaged file
# that is missing fails the run with its name.  The package, tavlen-desk_<version>_amd64.deb, is
# left in the build folder; its path is printed last.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-}" in
  -h|--help)
    sed -n '2,7s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
esac
dir="${1:-$root/build/package}"
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLEN_BUILD_TESTS=OFF "$@" >/dev/null
cmake --build "$dir" --target tavlen-packaged -- -j"${TAVLEN_JOBS:-$(nproc)}"
(cd "$dir" && cpack -G DEB --config CPackConfig.cmake)
ls -1 "$dir"/tavlen-desk_*.deb | tail -1
