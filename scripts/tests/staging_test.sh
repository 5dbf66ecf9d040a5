#!/usr/bin/env bash
# An installed tree stands on its own.  The build is installed as the package installs it
# (`cmake --install` into a staging folder); then every program that the desktop entries, the
# autostart entry, the maintainer scripts and the README's quick start name is there, the
# autostart entry starts the desktop application, every layout and image of the source tree and
# every one that a layout or a program names is installed, every
# program on the PATH has its manual page and answers --help and --version and ends, run from
# the staging folder with a scrubbed environment and with the build and source trees hidden,
# and no installed program or library looks for a library in the build tree.
#
#   staging_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd -P)
source=$(cd "$2" && pwd -P)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavlen-staging.XXXXXX")
case "$work/" in
  "$build"/*|"$source"/*) rm -rf "$work"; work=$(mktemp -d /tmp/tavlen-staging.XXXXXX) ;;
esac
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

stage=$work/stage
if ! DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: the build does not install (build the target tavlen-packaged first)"
  exit 1
fi
bin=$stage/usr/bin

# The programs the entries, the scripts and the README name.
named=()
for entry in "$stage"/usr/share/applications/*.desktop "$stage"/usr/share/tavlen/autostart/*.desktop; do
  [ -f "$entry" ] || { fail "no desktop entry at $entry"; continue; }
  while IFS= read -r program; do named+=("$program@${entry#$stage}"); done < <(
    sed -n 's/^\(Exec\|TryExec\)=\([^ ]*\).*/\2/p' "$entry")
done
for script in preinst prerm postinst postrm; do
  while IFS= read -r program; do named+=("$program@$script"); done < <(
    grep -oE '(/usr/bin/|command -v )[A-Za-z0-9_.-]+' "$source/setup/debian/$script" |
      sed -E 's#^(/usr/bin/|command -v )##' | sort -u)
done
# The quick start: the first word of each code span and indented line that names one of ours.
while IFS= read -r program; do named+=("$program@README.md"); done < <(
  sed -n '/^## Quick start/,/^## /p' "$source/README.md" |
    { grep -o '`[^`]*`' | tr -d '`'; sed -n 's/^    //p'; } |
    awk '{print $1}' | grep -E '^[Tt]avlen[A-Za-z0-9_-]*$' | sort -u)
[ ${#named[@]} -ge 3 ] || fail "too few programs named: ${named[*]:-none}"
for pair in "${named[@]}"; do
  program=${pair%@*}
  [ -x "$bin/$program" ] || fail "$program, named by ${pair#*@}, is not installed in bin"
done

# The log-in start opens the desktop application, as the applications menu does, when the build
# has one.
autostart=$stage/usr/share/tavlen/autostart/tavlen-desk.desktop
if [ -x "$bin/tavlendesk" ]; then
  for entry in "$stage/usr/share/applications/tavlendesk.desktop" "$autostart"; do
    exec_line=$(sed -n 's/^Exec=//p' "$entry" 2>/dev/null)
    [ "$exec_line" = tavlendesk ] || fail "${entry#$stage} starts \"$exec_line\", not tavlendesk"
  done
fi

# Every file the programs load at run time is installed: each file of the source tree's layout
# and image folders lies at its place in <prefix>/share/tavlen with the same bytes, and each
# layout or image that a layout or a program's code names (platformxtml:, platformtheme:,
# tavlenskin:) is there.  "source folder|installed folder"
data=$stage/usr/share/tavlen
folders=(
  "TavlenFrontend/layouts|frontend/layouts"
  "TavlenFrontend/theme|frontend/theme"
  "setup/layouts|setup/layouts"
  "setup/skin|setup/skin"
  "updater/layouts|updater/layouts"
  "shell/icons|overlay-icons"
)
for f in "${folders[@]}"; do
  IFS='|' read -r from to <<<"$f"
  [ -d "$source/$from" ] || continue
  while IFS= read -r file; do
    rel=${file#"$source/$from/"}
    [ -f "$data/$to/$rel" ] || { fail "$from/$rel is not installed in ${data#$stage}/$to"; continue; }
    cmp -s "$file" "$data/$to/$rel" || fail "${data#$stage}/$to/$rel differs from $from/$rel"
  done < <(find "$source/$from" -type f ! -path "$source/$from/tools/*")
done
# Where a name resolves: the installer and the updater mount folders of their own, every other
# program the desktop application's.
resolve() {  # <file that names it> <scheme> <name>
  case "$1:$2" in
    setup/*:platformxtml) echo "$data/setup/layouts/$3" ;;
    setup/*:tavlenskin) echo "$data/setup/skin/$3" ;;
    updater/*:*) echo "$data/updater/layouts/$3" ;;
    *:platformxtml) echo "$data/frontend/layouts/$3" ;;
    *:platformtheme) echo "$data/frontend/theme/$3" ;;
    *) echo "$data/no-such-folder/$3" ;;
  esac
}
# The quoted names of the layouts, and of the programs' code outside comments and tests, as
# "<file> <scheme> <name>" with the name's backslashes made slashes.
named_files() {
  (cd "$source" && find TavlenFrontend platform/deskhost setup updater -type f \
     \( -name '*.cpp' -o -name '*.h' -o -name '*.xml' \) ! -path '*/tests/*' ! -name '*_test.cpp' \
     -print0 | xargs -0 grep -HvE '^[[:space:]]*//') |
    awk '{
      file = $0; sub(/:.*/, "", file); text = substr($0, length(file) + 2)
      while (match(text, /"(platformxtml|platformtheme|tavlenskin):[^"|]+\.(png|gft|svg|xml)/)) {
        ref = substr(text, RSTART + 1, RLENGTH - 1); text = substr(text, RSTART + RLENGTH)
        scheme = ref; sub(/:.*/, "", scheme); name = substr(ref, length(scheme) + 2)
        gsub(/\\+/, "/", name)
        print file, scheme, name
      }
    }'
}
names=0
while read -r file scheme name; do
  names=$((names + 1))
  [ -f "$(resolve "$file" "$scheme" "$name")" ] || fail "$scheme:$name, named by $file, is not installed"
done < <(named_files)
[ "$names" -ge 40 ] || fail "only $names layouts and images named in the source tree: the search is broken"

# Each program on the PATH, as a user would run it: from the staging tree only.
cat >"$work/programs.sh" <<'EOF'
set -u
bin=$1 build=$2 source=$3 home=$4 version=$5
# The run's mark (scripts/test.sh) goes into the scrubbed environment, so that the suite's end
# knows for its own what a program started here left running.
mark=${TAVLEN_TEST_RUN:+TAVLEN_TEST_RUN=$TAVLEN_TEST_RUN}
status=0
for program in "$bin"/*; do
  name=${program##*/}
  for option in --version --help; do
    out=$(cd "$home" && env -i $mark HOME="$home" PATH="$bin:/usr/bin:/bin" ASAN_OPTIONS=detect_leaks=0 \
      timeout 30 "$program" "$option" 2>&1 </dev/null)
    code=$?
    case "$code:$option" in
      124:*) echo "FAIL: $name $option kept running"; status=1; continue ;;
      0:*) ;;
      *) echo "FAIL: $name $option ended with $code: $out"; status=1; continue ;;
    esac
    case "$option" in
      --version) [ "$out" = "$name $version" ] || { echo "FAIL: $name --version said: $out"; status=1; } ;;
      --help) case "$out" in "usage: $name"*) ;; *) echo "FAIL: $name --help said: $out"; status=1 ;; esac ;;
    esac
  done
done
# No installed file finds a library in the build or source tree, or misses one.
while IFS= read -r file; do
  [ "$(head -c 4 "$file" | tail -c 3)" = ELF ] || continue
  paths=$(readelf -d "$file" | sed -n 's/.*Library \(runpath\|rpath\): \[\(.*\)\]/\2/p')
  [ -n "$paths" ] || continue
  case ":$paths:" in
    *"$build"*|*"$source"*) echo "FAIL: ${file#$bin/../..} looks into the build tree: $paths"; status=1 ;;
    *::*) echo "FAIL: ${file#$bin/../..} has an empty RUNPATH entry: $paths"; status=1 ;;
  esac
  missing=$(ldd "$file" 2>&1 | grep -E "not found|$build|$source")
  [ -z "$missing" ] || { echo "FAIL: ${file#$bin/../..} links: $missing"; status=1; }
done < <(find "$bin/.." -type f \( -perm -u+x -o -name '*.so*' \))
exit $status
EOF
mkdir -p "$work/home"
version=$(sed -n 's/^set(TAVLEN_VERSION_TEXT "\(.*\)")/\1/p' "$source/CMakeLists.txt")
if unshare --mount true 2>/dev/null; then
  # The build and source trees hidden behind empty folders.
  unshare --mount --propagation private /bin/bash -c \
    'mount -t tmpfs none "$3" && mount -t tmpfs none "$4" && exec /bin/bash "$@"' \
    _ "$work/programs.sh" "$bin" "$build" "$source" "$work/home" "$version" || failures=$((failures + 1))
else
  echo "no private mount namespace here: the trees stay in place, the environment is scrubbed"
  /bin/bash "$work/programs.sh" "$bin" "$build" "$source" "$work/home" "$version" || failures=$((failures + 1))
fi

# A manual page for each program on the PATH, compressed.
for program in "$bin"/*; do
  page=$stage/usr/share/man/man1/${program##*/}.1.gz
  gzip -t "$page" 2>/dev/null || fail "${program##*/} has no compressed manual page"
done

[ "$failures" -eq 0 ] && echo "the installed tree stands on its own" && exit 0
exit 1
