#!/usr/bin/env bash
# Installs what is missing, builds, and runs the client on the embedded defaults.
#
#   scripts/run.sh [--headless | --desktop] [FOLDER]
#
# With a display (DISPLAY or WAYLAND_DISPLAY) it opens the desktop application, tavlendesk,
# after the local drive's account has a password to sign in with.  Without one, with --headless
# or with a FOLDER it runs the main job in the terminal: the daemon keeps FOLDER in agreement
# with the local drive service in the application data folder and prints its progress until
# Ctrl-C, which stops the daemon.  Both keep the local account's files in the desktop
# application's default folder, ~/Tavlen同步盘/10001, unless a FOLDER is named.  A second
# scripts/run.sh with another FOLDER runs a second daemon on the same drive service, so the two
# folders converge.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# An empty or relative HOME names no home: what is made below it would land at the file
# system's root or in the working folder.  Such a HOME is refused before anything is made.
case ${HOME-} in
  /*) ;;
  *)
    if [ -z "${HOME+set}" ]; then why="HOME is not set"
    elif [ -z "$HOME" ]; then why="HOME is empty: it names no home folder"
    else why="HOME is \"$HOME\", not an absolute path: it names no home folder"; fi
    echo "run: cannot start: $why" >&2
    exit 1 ;;
esac

# The local drive's account, and its folder as the desktop application names it by default
# ($HOME/<the SyncRootPath text>/<account>): the main job keeps the same folder, so that a user
# who tries both has one copy of the drive.
account=10001
default_folder="$HOME/Tavlen同步盘/$account"

usage() {
  cat <<'EOF'
usage: scripts/run.sh [--headless | --desktop] [FOLDER]

Builds the client and runs it on the local drive service
(~/.local/share/Zenvoro/TavlenDrive, or $TAVLEN_DRIVE_FOLDER).

  --desktop   open the desktop application (the default with a display); the first
              start asks for a password for the local account 10001 ("local"), which
              you then sign in with; the application keeps the account's files in
              ~/Tavlen同步盘/10001 unless you choose another folder in its window
  --headless  run the main job in this terminal (the default without a display)
  FOLDER      the folder the main job keeps in agreement with the drive (default
              ~/Tavlen同步盘/10001, the desktop application's folder); each folder gets a
              daemon of its own, all on the same drive; a FOLDER runs the main job
  --help      print this text

The main job prints the daemon's progress until Ctrl-C, which stops the daemon;
the last line says whether the folder agrees with the drive.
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
if [ "$headless" = 0 ] && [ ${#folder[@]} -gt 0 ]; then
  echo "run: --desktop takes no FOLDER: the desktop application keeps the folder you choose" \
       "in its window (default ~/Tavlen同步盘/$account); run the main job in a FOLDER with" \
       "scripts/run.sh --headless ${folder[0]}" >&2
  exit 2
fi
if [ -z "$headless" ]; then
  if [ ${#folder[@]} -eq 0 ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
    headless=0
  else
    headless=1
  fi
fi
desktop=
if [ "$headless" = 0 ]; then
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    desktop=1
  else
    echo "run: no display (DISPLAY or WAYLAND_DISPLAY) for the desktop application;" \
         "running the main job in this terminal instead" >&2
  fi
fi

# Whether the build folder is up to date for the targets named: nothing to configure again and
# nothing to build.  A folder never built is not.  A dry run of the targets alone cannot tell:
# build.ninja depends on a look at the folders whose file lists the build takes at configure
# time, a step every ninja start runs that rewrites nothing when no list changed, and a dry run
# takes every step it would run as one that changes its output, so it always plans "Re-running
# CMake" and stops there.  That look is therefore taken for real (a configuration made again is
# work: the folder is then not up to date), and the targets are planned with build.ninja read
# through a file that includes it, which ninja does not take as its own manifest to remake.
up_to_date() {
  [ -f "$dir/build.ninja" ] || return 1
  local plan
  plan=$(ninja -C "$dir" build.ninja 2>&1) || return 1
  ! grep -q 'Re-running CMake' <<<"$plan" || return 1
  plan=$(ninja -C "$dir" -f <(echo "include build.ninja") -n "$@" 2>/dev/null) || return 1
  grep -q '^ninja: no work to do' <<<"$plan"
}

# The file manager's overlay and menu module, where Nautilus is present.  Nautilus loads
# extensions from its own folder only: the module is built and linked there when this user may
# write that folder, else the user is told how to do it as root.  Once it is there, or when this
# start built nothing (the hint came with the build), nothing is said.
nautilus_module() {
  command -v nautilus >/dev/null 2>&1 || return 0
  local extensions help
  extensions=$(pkg-config --variable=extensiondir libnautilus-extension-4 2>/dev/null || true)
  [ -n "$extensions" ] || extensions=/usr/lib/x86_64-linux-gnu/nautilus/extensions-4
  local installed=
  [ -e "$extensions/tavlen-nautilus.so" ] && installed=1
  # A folder this user may not write gets only the hint, and only with a build.
  if [ ! -w "$extensions" ] && { [ -z "$built" ] || [ -n "$installed" ]; }; then return 0; fi
  # The target exists when the extension's headers were there at configure time.  The list is
  # read whole first: a reader that stops at the match would end cmake with SIGPIPE.
  help=$(cmake --build "$dir" --target help 2>/dev/null || true)
  if ! grep -qE '(^|[[:space:]])tavlen-nautilus(:|[[:space:]]|$)' <<<"$help"; then
    [ -z "$built" ] || echo "run: the file manager's module is not built here (no Nautilus extension headers)" >&2
    return 0
  fi
  if [ ! -w "$extensions" ]; then
    echo "run: the file manager's emblems and menu are not installed: Nautilus loads" \
         "extensions only from $extensions, which needs root.  To install them:" >&2
    echo "  cmake --build $dir --target tavlen-nautilus && sudo $root/shell/install-nautilus-extension.sh $dir" >&2
    return 0
  fi
  if [ -n "$installed" ] && up_to_date tavlen-nautilus; then
    return 0
  fi
  echo "run: building the file manager's module"
  cmake --build "$dir" --target tavlen-nautilus
  "$root/shell/install-nautilus-extension.sh" "$dir" || true
}

"$root/scripts/install-deps.sh"
dir="$root/build/release"
# Only what is run: the daemon and its controller (with the libraries they link), and for the
# desktop the application; the file manager's module where Nautilus is present.  The test
# programs are scripts/test.sh's.  The configure step is silent; the build prints its progress.
targets=(tavlen_daemon tavlenctl tavlenctl-passwords)
[ -z "$desktop" ] || targets+=(tavlendesk)
# A start with nothing to build goes straight on, saying nothing about building.
built=
if ! up_to_date "${targets[@]}"; then
  built=1
  if [ -f "$dir/build.ninja" ]; then
    echo "run: configuring and building in $dir"
  else
    echo "run: configuring and building in $dir (the first build takes a while: see the README)"
  fi
  "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DTAVLEN_SANITIZE=OFF \
    --targets "${targets[@]}"
fi
nautilus_module

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
export TAVLEN_DRIVE_FOLDER="${TAVLEN_DRIVE_FOLDER:-$data_home/Zenvoro/TavlenDrive}"
if [ -n "$desktop" ]; then
  ctl="$dir/daemon/tavlenctl"
  # The sign-in window asks for an account of the drive and its password: the local account
  # gets one here on the first start.
  if [ -t 0 ]; then
    "$ctl" passwd --if-unset "$account" || exit 1
  elif ! why=$("$ctl" passwd --if-unset "$account" </dev/null 2>&1 >/dev/null); then
    # Without a terminal no password can be asked for: an account without one ends the step
    # in silence, anything else (a drive that cannot be opened) says what and why.
    if [ -n "$why" ]; then
      echo "$why" >&2
    else
      echo "run: the local account $account has no password yet; set one with" \
           "$ctl passwd, then start again" >&2
    fi
    exit 1
  fi
  # A second start while the application runs says so itself and ends: the sign-in hint is for
  # a first start.
  if ! "$dir/daemon/tavlendesk" --running; then
    echo "Sign in with account $account (\"local\") and its password" \
         "(change it with $ctl passwd)."
  fi
  exec "$dir/daemon/tavlendesk"
fi
exec "$root/daemon/run-main-job.sh" "$dir" "${folder[@]:-$default_folder}"
