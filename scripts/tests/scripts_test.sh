#!/usr/bin/env bash
# The scripts a user starts: their --help answers without building anything, their refusals
# say why, install-deps.sh says how to get root where sudo is missing, and the main job keeps
# the desktop application's folder unless it is given another, leaving the folder for the
# controller to make; run.sh speaks of the first build and of the file manager's module only
# when it builds; run.sh's desktop step says why the drive cannot be opened, and gives the
# sign-in hint only when the application does not run yet.  Nothing of the project is built or
# installed here: the tools the scripts would call are stand-ins that record their calls, but
# for run.sh's build step on a small tree of its own, which the real cmake and ninja build.
#
#   scripts_test.sh SOURCE_DIR
set -uo pipefail
source=$(cd "$1" && pwd -P)
# The run's mark (scripts/test.sh) goes into each scrubbed environment, so that the suite's end
# knows for its own what a program started here left running.
mark=${TAVLEN_TEST_RUN:+TAVLEN_TEST_RUN=$TAVLEN_TEST_RUN}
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
  "scripts/install-deps.sh --help|PATH=$fake:$plain|0|usage: scripts/install-deps.sh"
)
for c in "${cases[@]}"; do
  IFS='|' read -r command environment status text <<<"$c"
  read -r -a words <<<"$command"
  rm -f "$work/calls"
  out=$(cd "$work" && env -i $mark HOME="$work/home" PATH="$fake:/usr/bin:/bin" $environment \
    /usr/bin/timeout 30 /bin/bash "$source/${words[0]}" "${words[@]:1}" 2>&1 </dev/null)
  code=$?
  [ "$code" = "$status" ] || fail "$command: exit status $code, not $status: $out"
  case "$out" in *"$text"*) ;; *) fail "$command: no \"$text\" in: $out" ;; esac
  [ ! -s "$work/calls" ] || fail "$command: called $(cat "$work/calls")"
done

# The main job's folder: the desktop application's for the local account, the user's own
# instance; another folder gets an instance of its own.  The script makes no folder itself: the
# controller's `start` makes what is missing (each level the user's alone, whatever the umask:
# daemon/tests/fresh_home_test.cpp) once `launch` has found the daemon's own folders, so that a
# home that cannot hold them ends the job before anything is made.  A relative FOLDER reaches the
# controller as an absolute path.  A stand-in controller records its arguments.
job_build=$work/build
mkdir -p "$job_build/daemon"
printf '#!/bin/sh\necho "$*" >>"%s/ctl"\n' "$work" >"$job_build/daemon/tavlenctl"
chmod +x "$job_build/daemon/tavlenctl"
mkdir -p "$work/Other"
# FOLDER argument | the controller's first call | a folder the script must not make
jobs=(
  "|--job launch signin start $work/home/Tavlen同步盘/10001 watch $work/home/Tavlen同步盘/10001|$work/home/Tavlen同步盘"
  "$work/home/Tavlen同步盘/10001|--job launch signin start $work/home/Tavlen同步盘/10001 watch $work/home/Tavlen同步盘/10001|$work/home/Tavlen同步盘"
  "$work/Other|--job --instance $work/Other launch signin start $work/Other watch $work/Other|"
  "Mine/New/Box|--job --instance $work/Mine/New/Box launch signin start $work/Mine/New/Box watch $work/Mine/New/Box|$work/Mine"
)
for j in "${jobs[@]}"; do
  IFS='|' read -r folder expected unmade <<<"$j"
  rm -f "$work/ctl"
  (cd "$work" && umask 022 && env -i $mark HOME="$work/home" PATH=/usr/bin:/bin timeout 30 \
    sh "$source/daemon/run-main-job.sh" "$job_build" ${folder:+"$folder"}) >/dev/null 2>&1 </dev/null
  first=$(head -n 1 "$work/ctl" 2>/dev/null)
  [ "$first" = "$expected" ] || fail "run-main-job.sh ${folder:-(no folder)}: ran \"$first\", not \"$expected\""
  [ -z "$unmade" ] || [ ! -e "$unmade" ] || fail "run-main-job.sh ${folder:-(no folder)}: made $unmade itself"
done

# run.sh's build and file manager steps, in a copy of the scripts with stand-in tools: cmake
# records its calls and lists its targets as a long help text (the module's first, so that a
# reader that stops there ends cmake with SIGPIPE); ninja answers a dry run (-n) with the case's
# plan (its "no work to do" when it has none); dpkg-query says every package is there; nautilus
# is there; pkg-config names the extension folder of the case.  The real cmake and ninja on a
# real tree follow below.
tree=$work/tree
tools=$tree/stand-ins
mkdir -p "$tree/scripts" "$tree/shell" "$tree/daemon" "$tree/build/release/daemon" "$tools"
cp "$source"/scripts/*.sh "$tree/scripts/"
cp "$source/shell/install-nautilus-extension.sh" "$tree/shell/"
cp "$source/daemon/run-main-job.sh" "$tree/daemon/"
printf '#!/bin/sh\nexit 0\n' >"$tree/build/release/daemon/tavlenctl"
touch "$tree/build/release/tavlen-nautilus.so"
cat >"$tools/cmake" <<EOF
#!/bin/sh
echo "cmake \$*" >>"$work/calls"
case "\$*" in
  *"--target help"*) echo "tavlen-nautilus: phony"; exec seq -f 'target_%.0f: phony' 1 200000 ;;
esac
exit 0
EOF
cat >"$tools/ninja" <<EOF
#!/bin/sh
echo "ninja \$*" >>"$work/calls"
case " \$* " in
  *" -n "*) echo "\${STANDIN_PLAN:-ninja: no work to do.}" ;;
esac
exit 0
EOF
printf '#!/bin/sh\necho "install ok installed"\n' >"$tools/dpkg-query"
printf '#!/bin/sh\nexit 0\n' >"$tools/nautilus"
printf '#!/bin/sh\necho "$FAKE_EXTENSIONS"\n' >"$tools/pkg-config"
chmod +x "$tools/cmake" "$tools/ninja" "$tools/dpkg-query" "$tools/nautilus" "$tools/pkg-config" \
  "$tree/build/release/daemon/tavlenctl"
mkdir -p "$work/extensions" "$work/Box"
first="the first build takes a while"
hint="sudo $tree/shell/install-nautilus-extension.sh"
work_plan="[1/9] Building CXX object daemon/CMakeFiles/tavlen_daemon.dir/main.cpp.o"
# In this order: the first links the module, the last finds it linked.  Whether the build
# folder was configured before | ninja's plan ("" nothing to do) | the extension folder (as
# root every folder is writable: a missing one stands for a folder the user may not write) |
# texts expected, ";" between | texts that must not appear | whether run.sh configures |
# whether it builds the module
nautilus_cases=(
  "no||$work/extensions|run: configuring and building;$first;installed into $work/extensions||configures|built"
  "no||$work/no-such-folder|run: configuring and building;$first;$hint||configures|not built"
  "yes|$work_plan|$work/no-such-folder|run: configuring and building;$hint|$first|configures|not built"
  "yes||$work/no-such-folder||$first;$hint;run: configuring;file manager|nothing|not built"
  "yes||$work/extensions||$first;run: configuring;file manager;installed into|nothing|not built"
)
for c in "${nautilus_cases[@]}"; do
  IFS='|' read -r configured plan extensions texts unwanted configures built <<<"$c"
  rm -f "$work/calls" "$tree/build/release/build.ninja"
  [ "$configured" = no ] || touch "$tree/build/release/build.ninja"
  what="run.sh (configured before: $configured, plan: ${plan:-none}, $extensions)"
  out=$(env -i $mark HOME="$work/home" PATH="$tools:/usr/bin:/bin" FAKE_EXTENSIONS="$extensions" \
    STANDIN_PLAN="$plan" /usr/bin/timeout 60 /bin/bash "$tree/scripts/run.sh" --headless \
    "$work/Box" 2>&1 </dev/null)
  IFS=';' read -r -a wanted <<<"$texts"
  for text in ${wanted[@]+"${wanted[@]}"}; do
    case "$out" in *"$text"*) ;; *) fail "$what: no \"$text\" in: $out" ;; esac
  done
  IFS=';' read -r -a refused <<<"$unwanted"
  for text in ${refused[@]+"${refused[@]}"}; do
    case "$out" in *"$text"*) fail "$what: \"$text\" in: $out" ;; esac
  done
  case "$out" in *NAUTILUS_EXTENSION_DIR*) fail "$what suggests NAUTILUS_EXTENSION_DIR: $out" ;; esac
  if [ "$configures" = configures ]; then
    case "$out" in "run: configuring"*) ;; *) fail "$what says nothing before it configures: $out" ;; esac
    grep -q -- "cmake -S" "$work/calls" 2>/dev/null || fail "$what did not configure"
  elif grep -q -- "cmake -S" "$work/calls" 2>/dev/null; then
    fail "$what configured with nothing to build"
  fi
  if grep -q -- "--target tavlen-nautilus$" "$work/calls" 2>/dev/null; then
    [ "$built" = built ] || fail "$what built the module ($extensions)"
  else
    [ "$built" = "not built" ] || fail "$what skipped the file manager's module ($extensions): $out"
  fi
done
[ -L "$work/extensions/tavlen-nautilus.so" ] || fail "the module was not linked into $work/extensions"

# run.sh's build step with the real cmake and ninja, on a small tree built as the project is:
# its programs' sources found by a glob that each build looks at again.  The first start
# configures and builds; a later one with nothing changed says nothing of a build and builds
# nothing; an edited source is built again, and a source added to the glob's folder makes the
# configuration again and is built.  The main job is a stand-in that says it started.
real=$work/real
mkdir -p "$real/scripts" "$real/daemon" "$real/src" "$real/tools"
cp "$source"/scripts/run.sh "$source"/scripts/build.sh "$source"/scripts/install-deps.sh \
  "$real/scripts/"
printf '#!/bin/sh\necho "stand-in job: $*"\n' >"$real/daemon/run-main-job.sh"
printf '#!/bin/sh\necho "install ok installed"\n' >"$real/tools/dpkg-query"
chmod +x "$real/daemon/run-main-job.sh" "$real/tools/dpkg-query"
cat >"$real/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(tree C)
option(TAVLEN_SANITIZE "" OFF)
file(GLOB parts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.c)
foreach(program tavlen_daemon tavlenctl tavlenctl-passwords)
  add_executable(${program} ${parts})
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY daemon)
endforeach()
EOF
echo 'int main(void) { return 0; }' >"$real/src/main.c"
# what changes before the start | texts expected, ";" between | texts that must not appear
quiet="run: configuring;ninja: no work to do;Re-running;Building;Linking;the first build"
real_cases=(
  "nothing (the first start)|run: configuring and building;the first build takes a while;stand-in job|"
  "nothing|stand-in job|$quiet"
  "nothing|stand-in job|$quiet"
  "an edited source|run: configuring and building;Building C object;stand-in job|the first build"
  "nothing|stand-in job|$quiet"
  "a new source|run: configuring and building;part.c;stand-in job|the first build"
  "nothing|stand-in job|$quiet"
)
for c in "${real_cases[@]}"; do
  IFS='|' read -r change texts unwanted <<<"$c"
  case "$change" in
    "an edited source") echo 'int main(void) { return 0 * 1; }' >"$real/src/main.c" ;;
    "a new source") echo 'int part(void) { return 1; }' >"$real/src/part.c" ;;
  esac
  out=$(env -i $mark HOME="$work/home" PATH="$real/tools:/usr/bin:/bin" /usr/bin/timeout 120 \
    /bin/bash "$real/scripts/run.sh" --headless "$work/Box" 2>&1 </dev/null)
  code=$?
  what="run.sh on a real tree after $change"
  [ "$code" = 0 ] || fail "$what: exit status $code: $out"
  IFS=';' read -r -a wanted <<<"$texts"
  for text in ${wanted[@]+"${wanted[@]}"}; do
    case "$out" in *"$text"*) ;; *) fail "$what: no \"$text\" in: $out" ;; esac
  done
  IFS=';' read -r -a refused <<<"$unwanted"
  for text in ${refused[@]+"${refused[@]}"}; do
    case "$out" in *"$text"*) fail "$what: \"$text\" in: $out" ;; esac
  done
done

# run.sh's desktop step without a terminal, where no password can be asked for: a drive that
# cannot be opened is said as the controller says it, with its folder and why; an account
# without a password is said so.  The stand-in controller fails with the case's text.
cat >"$tree/build/release/daemon/tavlenctl" <<'EOF'
#!/bin/sh
[ -z "$STANDIN_SAYS" ] || echo "$STANDIN_SAYS" >&2
exit 1
EOF
blocked="tavlenctl: the drive service cannot be opened: cannot make the folder $work/home/.local: a file of that name is in the way"
# what the controller says | expected text | text that must not appear
desktop_cases=(
  "$blocked|$blocked|has no password yet"
  "|the local account 10001 has no password yet|cannot make"
)
for c in "${desktop_cases[@]}"; do
  IFS='|' read -r says text wrong <<<"$c"
  out=$(env -i $mark HOME="$work/home" PATH="$tools:/usr/bin:/bin" FAKE_EXTENSIONS="$work/no-such-folder" \
    DISPLAY=:99 STANDIN_SAYS="$says" /usr/bin/timeout 60 /bin/bash "$tree/scripts/run.sh" --desktop \
    2>&1 </dev/null)
  code=$?
  [ "$code" = 1 ] || fail "run.sh --desktop (${says:-no password}): exit status $code, not 1: $out"
  case "$out" in *"$text"*) ;; *) fail "run.sh --desktop: no \"$text\" in: $out" ;; esac
  case "$out" in *"$wrong"*) fail "run.sh --desktop: \"$wrong\" in: $out" ;; esac
done

# run.sh's desktop step when the account has its password: the sign-in hint comes before a first
# start only; while the application runs, the second start alone speaks (it says that the
# application runs) and run.sh ends with its 0.  The stand-in application answers --running
# with the case's status and says which start it was.
printf '#!/bin/sh\nexit 0\n' >"$tree/build/release/daemon/tavlenctl"
cat >"$tree/build/release/daemon/tavlendesk" <<'EOF2'
#!/bin/sh
[ "$1" = --running ] && exit "$STANDIN_RUNNING"
[ "$STANDIN_RUNNING" = 0 ] && echo "stand-in: already running" && exit 0
echo "stand-in: first start"
EOF2
chmod +x "$tree/build/release/daemon/tavlendesk"
# --running's status | expected text | text that must not appear
running_cases=(
  "1|Sign in with account 10001|already running"
  "0|stand-in: already running|Sign in with"
)
for c in "${running_cases[@]}"; do
  IFS='|' read -r running text wrong <<<"$c"
  out=$(env -i $mark HOME="$work/home" PATH="$tools:/usr/bin:/bin" FAKE_EXTENSIONS="$work/no-such-folder" \
    DISPLAY=:99 STANDIN_RUNNING="$running" /usr/bin/timeout 60 /bin/bash "$tree/scripts/run.sh" \
    --desktop 2>&1 </dev/null)
  code=$?
  [ "$code" = 0 ] || fail "run.sh --desktop (running: $running): exit status $code, not 0: $out"
  case "$out" in *"$text"*) ;; *) fail "run.sh --desktop (running: $running): no \"$text\" in: $out" ;; esac
  case "$out" in *"$wrong"*) fail "run.sh --desktop (running: $running): \"$wrong\" in: $out" ;; esac
done

[ "$failures" -eq 0 ] && echo "the scripts answer as they should" && exit 0
exit 1
