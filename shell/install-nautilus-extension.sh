#!/bin/sh
# Installs the Nautilus host module when Nautilus is present.
#   install-nautilus-extension.sh <build folder>
# Nautilus loads extension modules from its extension folder only (no per-user folder), every
# module file there; so only the module is linked into it, and it finds the two libraries beside
# its link's target (or in TAVLEN_SHELL_LIBRARY_DIR).  Nothing happens without Nautilus or
# without write access to that folder.
set -eu
build=${1:-build}
command -v nautilus >/dev/null 2>&1 || { echo "nautilus not present: extension not installed"; exit 0; }
dir=$(pkg-config --variable=extensiondir libnautilus-extension-4 2>/dev/null || true)
[ -n "$dir" ] || dir=/usr/lib/x86_64-linux-gnu/nautilus/extensions-4
module=$(find "$build" -name tavlen-nautilus.so -print -quit)
[ -n "$module" ] || { echo "tavlen-nautilus.so not built in $build"; exit 1; }
if [ ! -w "$dir" ]; then
  echo "no write access to $dir, the only folder Nautilus loads extensions from: run this as" \
       "root (sudo $0 $build)"
  exit 0
fi
ln -sf "$(cd "$(dirname "$module")" && pwd)/tavlen-nautilus.so" "$dir/tavlen-nautilus.so"
echo "installed into $dir (restart Nautilus: nautilus -q)"
