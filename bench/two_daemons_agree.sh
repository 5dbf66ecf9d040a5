#!/bin/sh
# Two daemons on one drive service, as scripts/run.sh starts them: folder A holds FILES small
# files in FOLDERS folders, folder B starts empty.  Prints the seconds until B holds A's tree
# with every file's content equal, in two cases: B started after A has uploaded everything,
# and B started while A is still uploading.
#
#   bench/two_daemons_agree.sh [BUILD_DIR] [FOLDERS] [FILES_PER_FOLDER]
#
# BUILD_DIR defaults to build/bench-rel (configured and built here, Release); the sizes to 200
# folders of 100 files (20,000 files).  Gives up on a case after 30 minutes.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build/bench-rel}
folders=${2:-200}
per=${3:-100}
limit=1800

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLEN_SANITIZE=OFF >/dev/null
cmake --build "$build" --target tavlen_daemon tavlenctl >/dev/null

work=$(mktemp -d /tmp/two-daemons-XXXXXX)
trap 'stop_all; rm -rf "$work"' EXIT INT TERM

# An instance: its own home, data and (short) runtime folder; one drive folder for both.
env_of() {
  echo "HOME=$work/$1-home XDG_DATA_HOME=$work/$1-home/.local/share" \
       "XDG_CONFIG_HOME=$work/$1-home/.config XDG_RUNTIME_DIR=$work/$1-run" \
       "TAVLEN_DRIVE_FOLDER=$work/drive"
}
ctl() {
  name=$1
  shift
  # shellcheck disable=SC2046
  env $(env_of "$name") "$build/daemon/tavlenctl" "$@"
}
prepare() {
  for n in a b; do
    mkdir -p "$work/$n-home/.local/share" "$work/$n-run"
    chmod 700 "$work/$n-run"
  done
  mkdir -p "$work/A" "$work/B"
}
start() {
  ctl "$1" launch
  ctl "$1" signin >/dev/null
  ctl "$1" start "$2" >/dev/null
}
stop_all() {
  for n in a b; do ctl "$n" quit >/dev/null 2>&1 || true; done
}
fill() {
  d=0
  while [ "$d" -lt "$folders" ]; do
    mkdir -p "$1/d$d"
    f=0
    while [ "$f" -lt "$per" ]; do
      printf 'file %s of folder %s\n' "$f" "$d" >"$1/d$d/f$f.txt"
      f=$((f + 1))
    done
    d=$((d + 1))
  done
}
# The tree of a folder as "path<TAB>sha1" lines, the work folder left out.
tree_of() {
  (cd "$1" && find . -path ./.kalder -prune -o -type f -print0 | sort -z |
     xargs -0 -r sha1sum) 2>/dev/null
}
uploaded() {
  # A is done uploading when its engine has recorded every file in its library.
  [ "$(tree_of "$work/A" | wc -l)" -eq $((folders * per)) ] &&
    [ -n "$(find "$work/A/.kalder" -name 'synchist.db' -newer "$work/filled" 2>/dev/null)" ]
}
wait_agree() {
  began=$1
  want=$(tree_of "$work/A")
  while :; do
    now=$(date +%s)
    if [ "$(tree_of "$work/B")" = "$want" ]; then
      echo "$2: B agrees with A after $((now - began)) s ($((folders * per)) files)"
      return 0
    fi
    if [ $((now - began)) -gt "$limit" ]; then
      echo "$2: no agreement after $limit s: $(tree_of "$work/B" | wc -l) of $((folders * per)) files" >&2
      return 1
    fi
    sleep 2
  done
}

case_run() {
  stop_all
  rm -rf "$work/A" "$work/B" "$work/drive" "$work"/a-* "$work"/b-*
  prepare
  fill "$work/A"
  touch "$work/filled"
  start a "$work/A"
  if [ "$1" = after ]; then
    # A's first run ends with its uploads: wait for the drive to hold them (its history file
    # is written when the run ends).
    until uploaded; do sleep 2; done
  fi
  began=$(date +%s)
  start b "$work/B"
  wait_agree "$began" "$1"
}

case_run after
case_run during
