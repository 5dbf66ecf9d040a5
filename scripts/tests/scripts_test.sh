#!/usr/bin/env bash
# The scripts a user starts: their --help answers without building anything, their refusals
# say why, install-deps.sh says how to get root where sudo is missing, and the main job keeps
# the desktop application's folder unless it is given another.  Nothing here builds or installs:
# the tools the scripts would call are stand-ins that record their calls.
#
#   scripts_test.sh SOURCE_DIR
set -uo pipefail
source=$(cd "$1" && pwd -P)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavlen-scripts.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Stand-ins: cmake, apt-get, sudo and ninja record that they were called; dpkg-query says
# every package is missing; id says the user is not root.
fake=$work/bin
mkdir -p "$fake" "$work/home"
for tool in cmake apt-get ninja cpack; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$fake/$tool"
done
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
printf '#!/bin/sh\n[ "${1:-}" = -u ] && echo 1000 && exit 0\nexec /usr/bin/id "$@"\n' >"$fake/id"
chmod +x "$fake"/*
# A PATH without sudo: the fakes and the few plain tools the scripts use.
plain=$work/plain
mkdir -p "$plain"
for tool in bash sh cat grep sed dirname pwd tail ls mkdir tr env; do
  ln -s "$(command -v "$tool")" "$plain/$tool"
done

# script arguments | environment | expected exit status | expected text in the output
cases=(
  "scripts/test.sh --help||0|usage: scripts/test.sh [--release]"
  "scripts/test.sh --debug||2|unknown option --debug"
  "scripts/run.sh --help||0|~/Tavlen同步盘/10001"
  "scripts/run.sh --desktop $work/Box|DISPLAY=:99|2|--desktop takes no FOLDER"
  "scripts/run.sh one two||2|one FOLDER at most"
  "scripts/package.sh --help||0|tavlen-packaged"
  "daemon/run-main-job.sh --help||0|~/Tavlen同步盘/10001"
  "scripts/install-deps.sh|PATH=$fake:$plain|1|needs root, and sudo is not installed"
)
for c in "${cases[@]}"; do
  IFS='|' read -r command environment status text <<<"$c"
  read -r -a words <<<"$command"
  rm -f "$work/calls"
  out=$(cd "$work" && env -i HOME="$work/home" PATH="$fake:/usr/bin:/bin" $environment \
    /usr/bin/timeout 30 /bin/bash "$source/${words[0]}" "${words[@]:1}" 2>&1 </dev/null)
  code=$?
  [ "$code" = "$status" ] || fail "$command: exit status $code, not $status: $out"
  case "$out" in *"$text"*) ;; *) fail "$command: no \"$text\" in: $out" ;; esac
  [ ! -s "$work/calls" ] || fail "$command: called $(cat "$work/calls")"
done

# The main job's folder: the desktop application's for the local account, the user's own
# instance; another folder gets an instance of its own.  A stand-in controller records its
# arguments.
job_build=$work/build
mkdir -p "$job_build/daemon"
printf '#!/bin/sh\necho "$*" >>"%s/ctl"\n' "$work" >"$job_build/daemon/tavlenctl"
chmod +x "$job_build/daemon/tavlenctl"
mkdir -p "$work/Other"
# FOLDER argument | the controller's first call
jobs=(
  "|launch signin start $work/home/Tavlen同步盘/10001 watch $work/home/Tavlen同步盘/10001"
  "$work/Other|--instance $work/Other launch signin start $work/Other watch $work/Other"
)
for j in "${jobs[@]}"; do
  IFS='|' read -r folder expected <<<"$j"
  rm -f "$work/ctl"
  env -i HOME="$work/home" PATH=/usr/bin:/bin timeout 30 \
    sh "$source/daemon/run-main-job.sh" "$job_build" ${folder:+"$folder"} >/dev/null 2>&1 </dev/null
  first=$(head -n 1 "$work/ctl" 2>/dev/null)
  [ "$first" = "$expected" ] || fail "run-main-job.sh ${folder:-(no folder)}: ran \"$first\", not \"$expected\""
done

[ "$failures" -eq 0 ] && echo "the scripts answer as they should" && exit 0
exit 1
