#!/bin/bash
# The main job end to end, beside the peer a user would pick for it.  Folder A is filled
# beforehand, folder B starts empty; each pair is started and the time until B holds A's tree
# (every file's content equal) is taken:
#   - the daemon pair: two daemons started as scripts/run.sh starts them (daemon/run-main-job.sh
#     with two folders, one HOME, one local drive service folder);
#   - the Syncthing pair: two instances on loopback (own homes, discovery, relays and NAT off,
#     the folder shared between the two device ids; completion read from B's REST API);
#   - unison local-to-local from A to B: the floor, with no store in between.
# Rounds are interleaved (daemons, Syncthing, unison, daemons, ...); each case prints every
# round, then min/median/max, the ratios daemons/Syncthing and daemons/unison (medians), the
# CPU seconds of each pair, and the peak memory (VmHWM) of each process.  Both pairs run at the
# same scheduling priority (Syncthing's habit of lowering its own is turned off) and each round
# prints the nice level of the processes it timed; both clocks start once the programs are about
# to start, after Syncthing's keys and configuration are made.
#
#   bench/main_job_vs_syncthing.sh [--build DIR] [--rounds N] [--cases LIST] [--first-run]
#                                  [--ignore-machine-load] [--daemons-only]
#
# Cases (default "small20k large idle small80k"):
#   small20k  20,000 files of 100-2047 bytes in 200 folders
#   small80k  80,000 files of 100-2047 bytes in 800 folders (always one round)
#   large     one 1 GiB file
#   small2k   2,000 such files in 20 folders (a quick look, not a goal)
#   small8k   8,000 such files in 80 folders (with small2k: how time per file grows, quickly)
#   agree20k  the daemon pair alone on the 20,000 files, in two cases: B started once A has
#             uploaded everything, and B started while A still uploads (the time from B's start)
#   idle      the CPU seconds of each pair over 60 s once its folders agree and the daemons'
#             runs have ended (20,000 files)
#   transfer  the transfer path of one daemon at a time beside `cp` followed by an fsync of each
#             copied file and of the folder, on one 1 GiB file and on 48 mid files (1-16 MiB):
#             upload = daemon A alone, from its start until the drive's table holds every file;
#             download = daemon B alone (A stopped), from its start until B holds A's tree;
#             start = a daemon on an empty folder until its first run ends (the part of both
#             that is no transfer).  Ratios against cp+fsync, of the medians.
# The engine pauses its long loops while the whole machine is busy (up to 15 ms a file at a
# load of 0.8 or more); each round prints the pauses the daemons took.  On a machine shared with
# other work, --ignore-machine-load makes the daemons see an idle machine (TAVLEN_TEST_CPU_LOAD=0),
# so that the run measures the pair and not the others' load.
# --daemons-only  runs the daemon pair alone in each case (a quick look while working on it;
#              no ratios).
# --first-run  also clones the working tree into a temporary folder and times
#              scripts/run.sh there, from the command to the first file it syncs (a new
#              folder on a drive that holds 2,000 files; the build of the clone included).
# PERF_OUT=FILE records a profile of both daemons (perf record -g) during each case's first
# round, into FILE-<case> (transfer: the one daemon of each upload and download, into
# FILE-transfer-<tree>-upload and -download).
# BUILD defaults to build/bench-rel (configured and built here, Release).  The peers are
# installed by bench/cloud_peers.sh.  Needs about 3 GiB free under $TMPDIR (default /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=$top/build/bench-rel
rounds=3
cases="small20k large idle small80k"
first_run=0
machine_load=""
daemons_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --cases) cases=$2; shift ;;
    --first-run) first_run=1 ;;
    --ignore-machine-load) machine_load=0 ;;
    --daemons-only) daemons_only=1 ;;
    -h|--help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
limit=1800   # a pair that has not agreed after this many seconds fails the case

"$here/cloud_peers.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLEN_SANITIZE=OFF >/dev/null
cmake --build "$build" --target tavlen_daemon tavlenctl -- -j3 >/dev/null
ctl=$build/daemon/tavlenctl

work=$(mktemp -d "${TMPDIR:-/tmp}/mj-XXXXXX")
results=$work/results
: >"$results"
pids_running=""
cleanup() {
  stop_daemons 2>/dev/null || true
  for p in $pids_running; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) of the processes given.
cpu_of() {
  local total=0 p
  for p in "$@"; do
    if [ -r "/proc/$p/stat" ]; then
      total=$((total + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
    fi
  done
  awk -v t="$total" -v h="$ticks" 'BEGIN { printf "%.2f", t / h }'
}
# The scheduling priority (nice level) of the processes given, as "pid:nice ...": both pairs
# must run at the same level for their times to compare.
nice_of() { local p; for p in "$@"; do printf '%s:%s ' "$p" "$(ps -o ni= -p "$p" | tr -d ' ')"; done; }
hwm_of() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo 0; }
record() { echo "$*" >>"$results"; }

# ---- the trees -------------------------------------------------------------------------------
# A source tree of FILES files of 100-2047 random bytes in FOLDERS folders (made once per size).
make_small() {
  local dir=$1 folders=$2 files=$3
  [ -d "$dir" ] && return 0
  python3 - "$dir" "$folders" "$files" <<'EOF'
import os, random, sys
root, folders, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(52)
per = files // folders
for d in range(folders):
    sub = os.path.join(root, "d%d" % d)
    os.makedirs(sub)
    for f in range(per):
        with open(os.path.join(sub, "f%d.txt" % f), "wb") as out:
            out.write(rnd.randbytes(rnd.randint(100, 2047)))
EOF
}
make_large() {
  local dir=$1
  [ -d "$dir" ] && return 0
  mkdir -p "$dir"
  head -c $((1 << 30)) /dev/urandom >"$dir/large.bin"
}
make_mid() {
  local dir=$1
  [ -d "$dir" ] && return 0
  python3 - "$dir" <<'EOF'
import os, random, sys
rnd = random.Random(52)
os.makedirs(sys.argv[1])
for i in range(48):
    with open(os.path.join(sys.argv[1], "m%02d.bin" % i), "wb") as out:
        out.write(os.urandom(rnd.randint(1 << 20, 16 << 20)))
EOF
}
# Files of a synced folder, each tool's work files left out.
files_of() {
  (cd "$1" && find . \( -path ./.kalder -o -path ./.stfolder -o -path ./.stversions \) -prune \
     -o -type f ! -name '.syncthing.*' -print)
}
tree_of() { (cd "$1" && files_of . | sort | tr '\n' '\0' | xargs -0 -r sha1sum); }
count_of() { files_of "$1" | wc -l; }

# ---- the daemon pair -------------------------------------------------------------------------
dhome=$work/dhome
# The instance environment run-main-job.sh gives a folder other than ~/Tavlen.
instance_env() {
  local id
  id=$(printf '%s' "$1" | sha1sum | cut -c1-12)
  echo "HOME=$dhome XDG_DATA_HOME=$dhome/.local/share/Zenvoro/instances/$id/data" \
       "XDG_RUNTIME_DIR=$work/run/tavlen-$id TAVLEN_DRIVE_FOLDER=$work/drive"
}
daemon_pid() {
  local run p
  run=$(instance_env "$1" | tr ' ' '\n' | sed -n 's/^XDG_RUNTIME_DIR=//p')
  for p in $(pgrep -f "tavlen_daemon vivizodu" || true); do
    if tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" | grep -qx "XDG_RUNTIME_DIR=$run"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}
start_daemon() {
  # As scripts/run.sh runs it once built: run-main-job.sh BUILD FOLDER, its progress to a file.
  env HOME=$dhome XDG_RUNTIME_DIR=$work/run TAVLEN_DRIVE_FOLDER=$work/drive \
    ${machine_load:+TAVLEN_TEST_CPU_LOAD=$machine_load} setsid "$top/daemon/run-main-job.sh" "$build" "$1" >"$work/job-$(basename "$1").log" 2>&1 &
  pids_running="$pids_running $!"
}
stop_daemons() {
  local f p
  for f in "$work/A" "$work/B"; do
    p=$(daemon_pid "$f" 2>/dev/null) || p=""
    # shellcheck disable=SC2046
    env $(instance_env "$f") "$ctl" quit >/dev/null 2>&1 || true
    [ -n "$p" ] || continue
    for _ in $(seq 100); do [ -d "/proc/$p" ] || break; sleep 0.1; done
    kill "$p" 2>/dev/null || true
  done
  for p in $pids_running; do wait "$p" 2>/dev/null || true; done
  pids_running=""
}
# The engine's load pauses in this round: their count and their seconds, from both logs.
pauses_of() {
  cat "$dhome"/.local/share/Zenvoro/instances/*/data/Zenvoro/Logs/tavlen_deamon.tlg 2>/dev/null |
    sed -n 's/.*\[Sleep\]sleep \([0-9]*\) ,CPU RATE.*/\1/p' |
    awk '{ n++; ms += $1 } END { printf "%d (%.1f s)", n, ms / 1000 }'
}
wait_pid_of() { for _ in $(seq 300); do daemon_pid "$1" && return 0; sleep 0.1; done; return 1; }

# ---- the Syncthing pair ----------------------------------------------------------------------
st_conf() {
  # home own-port peer-id peer-port folder-path own-id gui-port
  python3 - "$@" <<'EOF'
import sys, xml.etree.ElementTree as ET
home, port, peer, peer_port, path, me, gui = sys.argv[1:8]
cfg = home + "/config.xml"
tree = ET.parse(cfg)
root = tree.getroot()
g = root.find("gui")
g.find("address").text = "127.0.0.1:" + gui
g.find("apikey").text = "bench-key"
o = root.find("options")
def setopt(name, value):
    for e in o.findall(name):
        o.remove(e)
    ET.SubElement(o, name).text = value
setopt("listenAddress", "tcp://127.0.0.1:" + port)
for name, value in [("globalAnnounceEnabled", "false"), ("localAnnounceEnabled", "false"),
                    ("relaysEnabled", "false"), ("natEnabled", "false"), ("urAccepted", "-1"),
                    ("autoUpgradeIntervalH", "0"), ("crashReportingEnabled", "false"),
                    ("startBrowser", "false"), ("setLowPriority", "false")]:
    setopt(name, value)
for d in root.findall("device"):
    root.remove(d)
for did, addr in [(me, "dynamic"), (peer, "tcp://127.0.0.1:" + peer_port)]:
    d = ET.SubElement(root, "device", id=did, name=did[:7], compression="metadata",
                      introducer="false", skipIntroductionRemovals="false",
                      introducedBy="")
    ET.SubElement(d, "address").text = addr
    ET.SubElement(d, "paused").text = "false"
    ET.SubElement(d, "autoAcceptFolders").text = "false"
f = ET.SubElement(root, "folder", id="bench", label="bench", path=path, type="sendreceive",
                  rescanIntervalS="3600", fsWatcherEnabled="true", fsWatcherDelayS="10",
                  ignorePerms="false", autoNormalize="true")
for did in (me, peer):
    ET.SubElement(f, "device", id=did, introducedBy="")
ET.SubElement(f, "filesystemType").text = "basic"
tree.write(cfg)
EOF
}
st_pids=""
# Keys and configuration of both instances, made before the clock starts: the daemons have
# nothing of the kind to make, so both pairs are timed from the start of their programs.
prepare_syncthing() {
  local a=$work/sta b=$work/stb ida idb
  rm -rf "$a" "$b"
  syncthing generate --home="$a" --no-default-folder --skip-port-probing >/dev/null 2>&1
  syncthing generate --home="$b" --no-default-folder --skip-port-probing >/dev/null 2>&1
  ida=$(syncthing serve --home="$a" --device-id)
  idb=$(syncthing serve --home="$b" --device-id)
  st_conf "$a" 22101 "$idb" 22102 "$work/A" "$ida" 8391
  st_conf "$b" 22102 "$ida" 22101 "$work/B" "$idb" 8392
}
start_syncthing() {
  local a=$work/sta b=$work/stb
  STNODEFAULTFOLDER=1 syncthing serve --home="$a" --no-browser --no-restart \
    --logfile="$work/st-a.log" >/dev/null 2>&1 &
  st_pids="$!"
  STNODEFAULTFOLDER=1 syncthing serve --home="$b" --no-browser --no-restart \
    --logfile="$work/st-b.log" >/dev/null 2>&1 &
  st_pids="$st_pids $!"
  pids_running="$pids_running $st_pids"
}
# Syncthing forks a monitor unless --no-restart; the serving process is the one with the port.
st_rest() { curl -s -m 5 -H 'X-API-Key: bench-key' "http://127.0.0.1:$1$2"; }
st_done() {
  # B holds everything A announced: nothing needed, idle, and the files counted.
  local s
  s=$(st_rest 8392 "/rest/db/status?folder=bench" 2>/dev/null) || return 1
  [ -n "$s" ] || return 1
  echo "$s" | jq -e --argjson n "$1" \
    '.state == "idle" and .needTotalItems == 0 and .localFiles == $n and .globalFiles == $n' \
    >/dev/null 2>&1
}
# The process that serves: the one started, or its child when it runs under a monitor.
st_server() { local c; c=$(pgrep -P "$1" -x syncthing | head -1 || true); echo "${c:-$1}"; }
stop_syncthing() {
  local p
  for p in $st_pids; do kill "$p" 2>/dev/null || true; done
  for p in $st_pids; do wait "$p" 2>/dev/null || true; done
  st_pids=""
}

# ---- one round of one tool ------------------------------------------------------------------
# Waits until B agrees with the source tree; prints the seconds.  $1 = the completion check.
agree_wait() {
  local began=$1 check=$2 n=$3 want t
  want=$(tree_of "$src")
  while :; do
    t=$(now)
    if $check "$n" && [ "$(tree_of "$work/B")" = "$want" ]; then
      elapsed "$began" "$t"
      return 0
    fi
    if [ "$(elapsed "$began" "$t" | cut -d. -f1)" -gt "$limit" ]; then
      echo "no agreement after $limit s: $(count_of "$work/B") of $n files" >&2
      return 1
    fi
    sleep 0.25
  done
}
count_done() { [ "$(count_of "$work/B")" -eq "$1" ]; }

fresh_folders() {
  rm -rf "$work/A" "$work/B" "$work/drive" "$dhome" "$work/run" "$work/unison"
  mkdir -p "$work/run" "$dhome"
  chmod 700 "$work/run"
  cp -a "$src" "$work/A"
  mkdir -p "$work/B"
  sync
}

run_daemons() {  # case round n idle?
  local began secs pa pb cpu
  fresh_folders
  began=$(now)
  start_daemon "$work/A"
  start_daemon "$work/B"
  wait_pid_of "$work/A" >/dev/null
  wait_pid_of "$work/B" >/dev/null
  pa=$(daemon_pid "$work/A")
  pb=$(daemon_pid "$work/B")
  local perf_pid=""
  if [ -n "${PERF_OUT:-}" ] && [ "$2" = 1 ]; then
    # The profile of both daemons during the first round: perf report -i $PERF_OUT-<case>.
    perf record -q -g -F 499 -p "$pa,$pb" -o "$PERF_OUT-$1" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  secs=$(agree_wait "$began" count_done "$3")
  # A recorder that ended by itself (a daemon it followed went first) is passed over.
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid" 2>/dev/null || true; wait "$perf_pid" || true; fi
  cpu=$(cpu_of "$pa" "$pb")
  record "$1 daemons time $secs"
  record "$1 daemons cpu $cpu"
  record "$1 daemons mem_a $(hwm_of "$pa")"
  record "$1 daemons mem_b $(hwm_of "$pb")"
  echo "  round $2 daemons:   $secs s, cpu $cpu s, peak $(hwm_of "$pa") / $(hwm_of "$pb") MiB," \
       "load pauses $(pauses_of), nice $(nice_of "$pa" "$pb")"
  if [ "${4:-}" = idle ]; then idle_of daemons "$pa" "$pb"; fi
  stop_daemons
}
run_syncthing() {
  local began secs pa pb cpu
  fresh_folders
  prepare_syncthing
  began=$(now)
  start_syncthing
  until st_rest 8391 /rest/system/status >/dev/null 2>&1 &&
        st_rest 8392 /rest/system/status >/dev/null 2>&1; do sleep 0.1; done
  secs=$(agree_wait "$began" st_done "$3")
  pa=$(st_server "${st_pids%% *}")
  pb=$(st_server "${st_pids##* }")
  cpu=$(cpu_of "$pa" "$pb")
  record "$1 syncthing time $secs"
  record "$1 syncthing cpu $cpu"
  record "$1 syncthing mem_a $(hwm_of "$pa")"
  record "$1 syncthing mem_b $(hwm_of "$pb")"
  echo "  round $2 Syncthing: $secs s, cpu $cpu s, peak $(hwm_of "$pa") / $(hwm_of "$pb") MiB," \
       "nice $(nice_of "$pa" "$pb")"
  if [ "${4:-}" = idle ]; then idle_of syncthing "$pa" "$pb"; fi
  stop_syncthing
}
run_unison() {
  local began t secs
  fresh_folders
  began=$(now)
  UNISON=$work/unison unison "$work/A" "$work/B" -batch -auto -silent -times \
    -confirmbigdeletes=false >/dev/null 2>&1
  t=$(now)
  secs=$(elapsed "$began" "$t")
  [ "$(tree_of "$work/B")" = "$(tree_of "$src")" ] || { echo "unison: trees differ" >&2; return 1; }
  record "$1 unison time $secs"
  echo "  round $2 unison:    $secs s"
}
# The daemons alone: B started after A's first run has uploaded everything ("after"), or at
# once while A uploads ("during"); the seconds from B's start until B holds A's tree.
run_agree() {  # mode
  local began secs
  fresh_folders
  touch "$work/filled"
  start_daemon "$work/A"
  wait_pid_of "$work/A" >/dev/null
  if [ "$1" = after ]; then
    # A's first run ends with its uploads; its history file is written when that run ends.
    until [ -n "$(find "$work/A/.kalder" -name synchist.db -newer "$work/filled" 2>/dev/null)" ]; do
      sleep 0.5
    done
  fi
  began=$(now)
  start_daemon "$work/B"
  wait_pid_of "$work/B" >/dev/null
  secs=$(agree_wait "$began" count_done 20000)
  record "agree-$1 daemons time $secs"
  echo "  B started $1 A's upload: B agrees with A after $secs s (20000 files)"
  stop_daemons
}

# Per thread of the processes given: "pid/tid name switches cpu-ticks" (context switches, both
# kinds, and user + system ticks so far).
threads_of() {
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      [ -r "$t/status" ] || continue
      printf '%s/%s %s %s %s\n' "$p" "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
        "$(awk '/ctxt_switches/ { n += $2 } END { print n }' "$t/status")" \
        "$(sed 's/^.*) //' "$t/stat" | awk '{ print $12 + $13 }')"
    done
  done
}
# Both daemons' runs have ended: the last line each job printed says so (B may hold every
# file while its run still compares, paced by the machine's load).
runs_ended() {
  local f
  for f in "$work/job-A.log" "$work/job-B.log"; do
    tail -n 1 "$f" 2>/dev/null | grep -q '^sync [0-9]* ended: ' || return 1
  done
}
runs_of() { cat "$work/job-A.log" "$work/job-B.log" | grep -c '^sync [0-9]* ended: ' || true; }
# The CPU seconds of an agreed pair over 60 s, after 15 s to settle (the daemons' runs ended
# first).  IDLE_THREADS=1 also prints the threads that woke in that minute, busiest first.
idle_of() {
  local c0 c1 t0 r0=""
  if [ "$1" = daemons ]; then
    echo "  runs ended $(wait_until "$(now)" "the daemons' runs" runs_ended) s after agreement"
  fi
  sleep 15
  [ "$1" != daemons ] || r0=$(runs_of)
  c0=$(cpu_of "$2" "$3")
  t0=$(threads_of "$2" "$3")
  sleep 60
  c1=$(cpu_of "$2" "$3")
  if [ -n "${IDLE_THREADS:-}" ]; then
    echo "  threads that woke (switches and CPU ticks over the minute):"
    join <(echo "$t0" | sort) <(threads_of "$2" "$3" | sort) |
      awk '{ d = $6 - $3; c = $7 - $4; if (d > 0) printf "    %-16s %-18s %6d %4d\n", $1, $2, d, c }' |
      sort -k3,3nr | head -25
  fi
  if [ -n "$r0" ] && [ "$(runs_of)" != "$r0" ]; then
    echo "  (the daemons ran $(( $(runs_of) - r0 )) more run(s) in that minute)"
  fi
  record "idle $1 cpu $(elapsed "$c0" "$c1")"
  echo "  idle $1: $(elapsed "$c0" "$c1") CPU s over 60 s" \
       "($(awk -v c="$(elapsed "$c0" "$c1")" 'BEGIN { printf "%.2f", c / 60 * 100 }') % of a core)"
}

# ---- the transfer path alone ------------------------------------------------------------------
# Files in place in a folder: staging files of a download on their way are not counted.
placed_of() { files_of "$1" | grep -cv '\.kdcopy-' || true; }
drive_files() {
  sqlite3 -cmd ".timeout 2000" "$work/drive/drive.db" "SELECT count(*) FROM files" 2>/dev/null ||
    echo 0
}
wait_until() {  # began description command... ; prints the seconds once the command succeeds
  local began=$1 what=$2 t
  shift 2
  while :; do
    t=$(now)
    "$@" && { elapsed "$began" "$t"; return 0; }
    if [ "$(elapsed "$began" "$t" | cut -d. -f1)" -gt "$limit" ]; then
      echo "$what: not done after $limit s" >&2
      return 1
    fi
    # A check costs a few ms (a sqlite3 or find process); every 20 ms keeps the figures within
    # about 20 ms of the moment the tree was complete without crowding the daemon's cores.
    sleep 0.02
  done
}
drive_holds() { [ "$(drive_files)" -ge "$1" ]; }
b_holds() { [ "$(placed_of "$work/B")" -ge "$1" ]; }
first_run_ended() { [ -n "$(find "$1/.kalder" -name synchist.db -newer "$work/filled" 2>/dev/null)" ]; }
perf_pid=""
start_profile() {  # pid name: a profile of the process into $PERF_OUT-name, when asked for
  perf_pid=""
  [ -n "${PERF_OUT:-}" ] || return 0
  perf record -q -g -F 999 -p "$1" -o "$PERF_OUT-$2" >/dev/null 2>&1 &
  perf_pid=$!
}
end_profile() { [ -z "$perf_pid" ] || { kill -INT "$perf_pid" 2>/dev/null || true; wait "$perf_pid" || true; }; }
# One daemon alone on a folder, from its start until the check holds; records the seconds.
time_daemon() {  # case round what folder check files
  local began secs p
  began=$(now)
  start_daemon "$4"
  wait_pid_of "$4" >/dev/null
  p=$(daemon_pid "$4")
  perf_pid=""
  [ "$2" != 1 ] || start_profile "$p" "$1-$3"
  secs=$(wait_until "$began" "$3" "$5" "$6")
  end_profile
  record "$1 $3 time $secs"
  printf '  round %s %-9s %s s, cpu %s s\n' "$2" "$3:" "$secs" "$(cpu_of "$p")"
  stop_daemons
}
run_transfer_round() {  # case round files
  local began secs
  rm -rf "$work/C"
  sync
  began=$(now)
  cp -r "$src" "$work/C"
  find "$work/C" -type f -exec sync {} +
  sync "$work/C"
  secs=$(elapsed "$began" "$(now)")
  record "$1 cp-fsync time $secs"
  rm -rf "$work/C"
  echo "  round $2 cp+fsync: $secs s"

  fresh_folders
  time_daemon "$1" "$2" upload "$work/A" drive_holds "$3"
  time_daemon "$1" "$2" download "$work/B" b_holds "$3"
  [ "$(tree_of "$work/B")" = "$(tree_of "$src")" ] || { echo "download: trees differ" >&2; return 1; }
}
# A daemon on an empty folder, from its start until its first run has ended.
run_transfer_start() {
  local began secs
  rm -rf "$work/A" "$work/drive"
  mkdir -p "$work/A"
  touch "$work/filled"
  began=$(now)
  start_daemon "$work/A"
  wait_pid_of "$work/A" >/dev/null
  secs=$(wait_until "$began" start first_run_ended "$work/A")
  record "transfer start time $secs"
  echo "  start on an empty folder: $secs s"
  stop_daemons
}
transfer_case() {  # rounds
  local r tree n
  echo "== transfer: upload and download of one daemon, beside cp+fsync; load $(cut -d' ' -f1-3 /proc/loadavg)"
  for tree in large mid; do
    case $tree in
      large) src=$work/srcL; make_large "$src"; n=1 ;;
      mid) src=$work/srcM; make_mid "$src"; n=48 ;;
    esac
    echo " $tree ($(du -sh "$src" | cut -f1), $n file(s))"
    for r in $(seq "$1"); do run_transfer_round "transfer-$tree" "$r" "$n"; done
  done
  for r in $(seq "$1"); do run_transfer_start; done
}

run_case() {  # name files rounds [idle]
  local r
  echo "== $1: $2 files, $3 round(s); load $(cut -d' ' -f1-3 /proc/loadavg)"
  for r in $(seq "$3"); do
    run_daemons "$1" "$r" "$2" "${4:-}"
    [ "$daemons_only" = 0 ] || continue
    run_syncthing "$1" "$r" "$2" "${4:-}"
    run_unison "$1" "$r" "$2"
  done
}

# ---- the summary ----------------------------------------------------------------------------
stats() {  # case tool metric -> "min median max"
  awk -v c="$1" -v t="$2" -v m="$3" '$1 == c && $2 == t && $3 == m { print $4 }' "$results" |
    sort -g | awk '{ v[NR] = $1 } END {
      if (NR == 0) { print "- - -"; exit }
      med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%s %s %s\n", v[1], med, v[NR] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a != "-") printf "%.2fx", a / b; else print "-" }'; }
summary() {
  local c n mt ms mu
  echo
  echo "== summary (seconds min/median/max; ratios of medians)${machine_load:+, the daemons saw an idle machine}; load $(cut -d' ' -f1-3 /proc/loadavg)"
  for c in small2k small8k small20k small80k large; do
    grep -q "^$c " "$results" || continue
    read -r _ mt _ <<<"$(stats "$c" daemons time)"
    read -r _ ms _ <<<"$(stats "$c" syncthing time)"
    read -r _ mu _ <<<"$(stats "$c" unison time)"
    printf '%-9s daemons %-22s Syncthing %-22s unison %-20s daemons/Syncthing %s  daemons/unison %s\n' \
      "$c" "$(stats "$c" daemons time | tr ' ' /)" "$(stats "$c" syncthing time | tr ' ' /)" \
      "$(stats "$c" unison time | tr ' ' /)" "$(ratio "$mt" "$ms")" "$(ratio "$mt" "$mu")"
    printf '%-9s cpu: daemons %s s, Syncthing %s s (%s); peak MiB: daemons %s / %s, Syncthing %s / %s\n' \
      "" "$(stats "$c" daemons cpu | cut -d' ' -f2)" "$(stats "$c" syncthing cpu | cut -d' ' -f2)" \
      "$(ratio "$(stats "$c" daemons cpu | cut -d' ' -f2)" "$(stats "$c" syncthing cpu | cut -d' ' -f2)")" \
      "$(stats "$c" daemons mem_a | cut -d' ' -f3)" "$(stats "$c" daemons mem_b | cut -d' ' -f3)" \
      "$(stats "$c" syncthing mem_a | cut -d' ' -f3)" "$(stats "$c" syncthing mem_b | cut -d' ' -f3)"
  done
  for c in transfer-large transfer-mid; do
    grep -q "^$c " "$results" || continue
    read -r _ mc _ <<<"$(stats "$c" cp-fsync time)"
    read -r _ mup _ <<<"$(stats "$c" upload time)"
    read -r _ mdown _ <<<"$(stats "$c" download time)"
    printf '%-15s cp+fsync %-20s upload %-20s (%s)  download %-20s (%s)\n' "$c" \
      "$(stats "$c" cp-fsync time | tr ' ' /)" "$(stats "$c" upload time | tr ' ' /)" \
      "$(ratio "$mup" "$mc")" "$(stats "$c" download time | tr ' ' /)" "$(ratio "$mdown" "$mc")"
  done
  if grep -q '^transfer start' "$results"; then
    echo "transfer: a daemon's start on an empty folder $(stats transfer start time | tr ' ' /) s (in every upload and download above)"
  fi
  if grep -q '^small20k daemons time' "$results" && grep -q '^small80k daemons time' "$results"; then
    read -r _ a _ <<<"$(stats small20k daemons time)"
    read -r _ b _ <<<"$(stats small80k daemons time)"
    echo "time per file, 80,000 against 20,000 files: $(ratio "$(awk -v b="$b" 'BEGIN{print b/80000}')" \
      "$(awk -v a="$a" 'BEGIN{print a/20000}')")"
    read -r _ _ b <<<"$(stats small80k daemons mem_b)"
    read -r _ _ a <<<"$(stats small80k daemons mem_a)"
    echo "daemon memory per file at 80,000 files: A $(awk -v m="$a" 'BEGIN{printf "%.2f", m*1024/80000}') KiB," \
      "B $(awk -v m="$b" 'BEGIN{printf "%.2f", m*1024/80000}') KiB"
  fi
  if grep -q '^idle ' "$results"; then
    for t in daemons syncthing; do
      echo "idle $t: $(stats idle "$t" cpu | cut -d' ' -f2) CPU s over 60 s" \
        "($(awk -v c="$(stats idle "$t" cpu | cut -d' ' -f2)" 'BEGIN { printf "%.2f", c / 60 * 100 }') % of a core)"
    done
  fi
}

# ---- a newcomer's first run ------------------------------------------------------------------
first_run_case() {
  local clone began t
  echo "== first run: scripts/run.sh in a fresh clone, until its first synced file"
  clone=$work/clone
  git clone -q "$top" "$clone"
  rm -rf "$work/F" "$work/fhome"
  mkdir -p "$work/F" "$work/fhome" "$work/frun"
  chmod 700 "$work/frun"
  # The drive holds the tree of the last case; the new folder starts empty.
  began=$(now)
  env HOME=$work/fhome XDG_RUNTIME_DIR=$work/frun TAVLEN_DRIVE_FOLDER=$work/keep-drive \
    ${machine_load:+TAVLEN_TEST_CPU_LOAD=$machine_load} \
    setsid "$clone/scripts/run.sh" "$work/F" >"$work/first.log" 2>&1 &
  local p=$!
  until [ "$(count_of "$work/F" | head -1)" -gt 0 ]; do
    kill -0 "$p" 2>/dev/null || { echo "run.sh ended: $(tail -3 "$work/first.log")" >&2; return 1; }
    sleep 0.5
  done
  t=$(now)
  echo "  first synced file after $(elapsed "$began" "$t") s (the build of a fresh clone included)"
  local id
  id=$(printf '%s' "$work/F" | sha1sum | cut -c1-12)
  HOME=$work/fhome XDG_DATA_HOME=$work/fhome/.local/share/Zenvoro/instances/$id/data \
    XDG_RUNTIME_DIR=$work/frun/tavlen-$id "$clone/build/release/daemon/tavlenctl" quit \
    >/dev/null 2>&1 || true
  wait "$p" 2>/dev/null || true
  echo "  objects built: $(find "$clone/build/release" -name '*.o' | wc -l)"
  # What the newcomer's build made: the programs (no test program belongs there).
  echo "  programs built: $(find "$clone/build/release" -type f -perm -u+x ! -name '*.so*' \
    ! -path '*/CMakeFiles/*' -printf '%f ' | tr ' ' '\n' | sort | tr '\n' ' ')"
  echo "  test programs built: $(find "$clone/build/release" -type f -perm -u+x \
    \( -name '*_test' -o -name '*_tests' \) | wc -l)"
}

for c in $cases; do
  case "$c" in
    small20k) src=$work/src20k; make_small "$src" 200 20000; run_case small20k 20000 "$rounds" ;;
    small2k) src=$work/src2k; make_small "$src" 20 2000; run_case small2k 2000 "$rounds" ;;
    small8k) src=$work/src8k; make_small "$src" 80 8000; run_case small8k 8000 "$rounds" ;;
    small80k) src=$work/src80k; make_small "$src" 800 80000; run_case small80k 80000 1 ;;
    large) src=$work/srcL; make_large "$src"; run_case large 1 "$rounds" ;;
    agree20k) src=$work/src20k; make_small "$src" 200 20000
              echo "== agree20k: the daemon pair alone; load $(cut -d' ' -f1-3 /proc/loadavg)"
              run_agree after; run_agree during ;;
    transfer) transfer_case "$rounds" ;;
    idle) src=$work/src20k; make_small "$src" 200 20000
          echo "== idle: each pair over 60 s once 20,000 files agree"
          run_daemons idle-load 1 20000 idle
          [ "$daemons_only" = 1 ] || run_syncthing idle-load 1 20000 idle ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
if [ "$first_run" = 1 ]; then
  # A drive that holds 2,000 files, put there by a daemon pair.
  src=$work/src2k; make_small "$src" 20 2000
  fresh_folders
  start_daemon "$work/A"
  start_daemon "$work/B"
  agree_wait "$(now)" count_done 2000 >/dev/null
  stop_daemons
  cp -a "$work/drive" "$work/keep-drive"
  first_run_case
fi
summary
