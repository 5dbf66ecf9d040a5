#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: scripts/install-deps.sh

Installs the Debian packages the build, the tests and the desktop application need (compilers,
CMake and Ninja, the libraries, a font with the Chinese glyphs, Xvfb, a tray host and xdotool
for the window tests), only when some are missing: with every one installed it does nothing.  Installing needs root: it runs
apt-get through sudo when it is not root, and where sudo is missing it prints the apt-get
command to run as root.  scripts/run.sh and scripts/test.sh run it first.

  --help  print this text
EOF
}
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  '') ;;
  *) echo "install-deps: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
PKGS=(
  build-essential cmake ninja-build ccache pkg-config gdb
  libprotobuf-dev protobuf-compiler
  libsqlite3-dev sqlite3
  libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-date-time-dev libboost-system-dev
  libcurl4-openssl-dev libssl-dev openssl
  libjsoncpp-dev libexiv2-dev libmediainfo0v5 libtinyxml2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libspdlog-dev
  libgtk-4-dev
  qt6-base-dev libpng-dev libqrencode-dev libnautilus-extension-dev
  fonts-wqy-microhei
  xvfb trayer xdotool
)
missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  # Installing needs root: through sudo where there is one, else the user is told how.
  if ! command -v sudo >/dev/null 2>&1; then
    cat >&2 <<EOF
install-deps: these Debian packages are missing: ${missing[*]}
Installing them needs root, and sudo is not installed here.  As root, run
  apt-get install --no-install-recommends ${missing[*]}
(or run $0 as root, e.g. with su -c), then start again.
EOF
    exit 1
  fi
  SUDO="sudo"
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
