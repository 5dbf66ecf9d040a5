#!/usr/bin/env bash
# Installs what is missing, builds, and runs the client on the embedded defaults.
#
#   scripts/run.sh [--headless | --desktop] [FOLDER]
#
# With a display (DISPLAY or WAYLAND_DISPLAY) it opens the desktop application, tavlendesk.
# Without one, with --headless or with a FOLDER it runs the main job in the terminal: the daemon
# keeps FOLDER (default ~/Tavlen) in agreement with the local drive service in the application
# data folder and prints its progress until Ctrl-C, which stops the daemon.  A second
# scripts/run.sh with another FOLDER runs a second daemon on the same drive service, so the two
# folders converge.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  cat <<'EOF'
usage: scripts/run.sh [--headless | --desktop] [FOLDER]

Builds the client and runs it on the local drive service
(~/.local/share/Zenvoro/TavlenDrive, or $TAVLEN_DRIVE_FOLDER).

  FOLDER      the folder to keep in agreement with the drive (default ~/Tavlen);
              each folder gets a daemon of its own, all on the same drive;
              a FOLDER runs the main job in this terminal
  --headless  run the main job in this terminal (the default without a display)
  --desktop   open the desktop application (the default with a display)
  --help      print this text

The daemon's progress is printed until Ctrl-C,
which stops the daemon; the last line says whether the folder agrees with the drive.
EOF
}

headless=
folder=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --headless) headless=1 ;;
    --desktop) headless=0 ;;
    --) shift; folder+=("$@"); break ;;
    -*) echo "run: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) folder+=("$1") ;;
  esac
  shift
done
if [ ${#folder[@]} -gt 1 ]; then
  echo "run: one FOLDER at most" >&2
  usage >&2
  exit 2
fi
if [ -z "$headless" ]; then
  if [ ${#folder[@]} -eq 0 ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
    headless=0
  else
    headless=1
  fi
fi

"$root/scripts/install-deps.sh"
dir="$root/build/release"
# Only what the main job runs: the daemon and its controller (with the libraries they link);
# the file manager's module where Nautilus is present.  The test programs are scripts/test.sh's.
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DTAVLEN_SANITIZE=OFF \
  --targets tavlen_daemon tavlenctl
# The file manager's overlay and menu module, where Nautilus is present and its folder writable.
if command -v nautilus >/dev/null 2>&1 &&
   cmake --build "$dir" --target help 2>/dev/null | grep -qE '(^|[[:space:]])tavlen-nautilus(:|[[:space:]]|$)'; then
  cmake --build "$dir" --target tavlen-nautilus >/dev/null
  "$root/shell/install-nautilus-extension.sh" "$dir" || true
fi

if [ "$headless" = 0 ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  if cmake --build "$dir" --target help 2>/dev/null | grep -qE '(^|[[:space:]])tavlendesk(:|[[:space:]]|$)'; then
    cmake --build "$dir" --target tavlendesk >/dev/null
    desk=$(find "$dir" -name tavlendesk -type f -perm -u+x -print -quit)
    if [ -n "$desk" ]; then
      exec "$desk" ${folder[@]+"${folder[@]}"}
    fi
  fi
  echo "run: the desktop application (tavlendesk) is not built in this tree yet;" \
       "running the main job in this terminal instead" >&2
fi
exec "$root/daemon/run-main-job.sh" "$dir" ${folder[@]+"${folder[@]}"}
