#!/usr/bin/env bash
# Memory benchmark: the total PSS of the program's process tree (the window and the web engine's
# zygotes, renderer and helpers), measured from outside while the program runs as an ordinary
# user, so that the engine's sandbox is on as on a desktop. Measured 15 s after start (the
# banner loaded, the program idle) and again after a download from the offline demo site,
# which the run drives with keys as a user would (xdotool). A bare Qt window is the reference;
# a bare web view (bench_bare_webview: the engine set up as the program sets it up, showing the
# same advertisement and nothing else) shows what the engine holds by itself.
# Prints every start and the medians, per process kind. Beside the kernel's PSS, "alone" divides
# each page only among the tree's own processes (bench_treepss): other programs that map the web
# engine at the same time lower the kernel's figure, not this one. Not a test.
#
#   bench/memory/run.sh BUILD_DIR
#
# Needs root (to run the program as another user, and to read the smaps and page frames of the
# engine's processes, which the sandbox makes unreadable to their own user), Xvfb, dbus-run-session and
# xdotool. Environment: TAVU_BENCH_USER (default tavubench, created when missing),
# TAVU_BENCH_MEMORY_RUNS (default 3), TAVU_BENCH_MEMORY_SETTLE (seconds, default 15),
# TAVU_BENCH_MEMORY_MAPS=1 also prints the largest mappings of each process kind.
set -euo pipefail

BUILD=${1:?usage: bench/memory/run.sh BUILD_DIR}
TREEPSS=$(realpath "$BUILD/bin/bench_treepss")
RUNS=${TAVU_BENCH_MEMORY_RUNS:-3}
SETTLE=${TAVU_BENCH_MEMORY_SETTLE:-15}
USER_NAME=${TAVU_BENCH_USER:-tavubench}

if [ "$(id -u)" != 0 ]; then
  echo "(needs root: runs the program as the user $USER_NAME and reads its engine's smaps; skipped)"
  exit 0
fi
for tool in Xvfb dbus-run-session xdotool runuser; do
  command -v "$tool" >/dev/null 2>&1 || { echo "($tool is missing: skipped)"; exit 0; }
done
id "$USER_NAME" >/dev/null 2>&1 || useradd --create-home "$USER_NAME"
# Every process of the user counts as the program's when a start is stopped; one left from an
# earlier run that was cut short would stop this run after its first start.
if pgrep -u "$USER_NAME" >/dev/null; then
  echo "the user $USER_NAME still has processes (an earlier run cut short?); stop them first:" >&2
  pgrep -a -u "$USER_NAME" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/tavu-memory.XXXXXX)
chmod 755 "$WORK"
CHILDREN=()
cleanup() {
  [ -n "${STARTED:-}" ] && stop_started
  for pid in "${CHILDREN[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${CHILDREN[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${TAVU_BENCH_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ---- the demo site and the user's copy of the program ---------------------------------------
"$BUILD/bin/tavu-demo-site" --port 0 --cut-every 0 --rate 0 >"$WORK/site.log" 2>&1 &
CHILDREN+=($!)
for _ in $(seq 100); do
  grep -q '^listening on ' "$WORK/site.log" && break
  sleep 0.1
done
PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/site.log")
[ -n "$PORT" ] || { cat "$WORK/site.log" >&2; exit 1; }
PLAY_PAGE=$(sed -n 's/^  play page *//p' "$WORK/site.log")
# The advertisement's path on the site, fetched directly by the bare web view (it has no proxy).
AD_PAGE="http://127.0.0.1:$PORT/$(sed -n 's|^  advertisement *http://[^/]*/||p' "$WORK/site.log")"
TITLE=$(sed -n 's/^  title *//p' "$WORK/site.log")
VIDEO_SIZE=$(sed -n 's/^  video .*(\([0-9]*\) bytes.*/\1/p' "$WORK/site.log")

# A copy the user owns, with its own settings file beside it pointing the proxy at the site.
APP="$WORK/app"
mkdir -p "$APP"
cp "$BUILD/bin/TavuVDL" "$BUILD/bin/tavubanner.so" "$BUILD/bin/bench_bare_window" \
  "$BUILD/bin/bench_bare_webview" "$APP/"
printf '[Proxy]\r\nEnable=1\r\nHost=127.0.0.1\r\nPort=%s\r\n' "$PORT" >"$APP/TavuVDL.ini"
chown -R "$USER_NAME" "$APP"

# ---- an X server of its own (root's: the user's processes are all the program's) --------------------------------------------------------
Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp >"$WORK/display" 2>/dev/null &
CHILDREN+=($!)
for _ in $(seq 100); do
  [ -s "$WORK/display" ] && break
  sleep 0.1
done
DISPLAY_NUMBER=$(head -n1 "$WORK/display")
[ -n "$DISPLAY_NUMBER" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$DISPLAY_NUMBER"

# ---- measuring ------------------------------------------------------------------------------
# The process and all its descendants, one pid a line.
tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      want[root] = 1
      for (grew = 1; grew;) {
        grew = 0
        for (p in parent) if (!(p in want) && (parent[p] in want)) { want[p] = 1; grew = 1 }
      }
      for (p in want) print p
    }'
}

# What a process of the tree is: "main" for the program itself, else the engine's --type.
kind() {
  local type
  [ "$1" = "$2" ] && { echo main; return; }
  type=$(tr '\0 ' '\n\n' <"/proc/$1/cmdline" 2>/dev/null | sed -n 's/^--type=//p' | head -n1)
  echo "${type:-other}"
}

# Prints "kind KiB" for every process of the tree under $1, then "kind@alone KiB" for the same
# process with pages divided only among the tree's own mappings of them.
measure() {
  local pid pids
  pids=$(tree "$1")
  for pid in $pids; do
    awk -v k="$(kind "$pid" "$1")" '/^Pss:/ { print k, $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true
  done
  # shellcheck disable=SC2086
  "$TREEPSS" $pids | while read -r pid kib; do
    echo "$(kind "$pid" "$1")@alone $kib"
  done
}

# The largest mappings (PSS, KiB) of each kind, summed by file.
maps() {
  local pid
  for pid in $(tree "$1"); do
    awk -v k="$(kind "$pid" "$1")" '
      /^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anon]" }
      /^Pss:/ { pss[name] += $2 }
      END { for (n in pss) print k, pss[n], n }' "/proc/$pid/smaps" 2>/dev/null || true
  done | awk '{ s[$1 " " $3] += $2 } END { for (x in s) { split(x, f, " "); if (s[x] >= 1024) print f[1], s[x], f[2] } }' | sort -k1,1 -k2,2nr | awk '{ if (seen[$1]++ < 12) printf "    %-12s %7.1f MiB  %s\n", $1, $2 / 1024, $3 }'
}

# "total=KiB kind=KiB/processes ... alone=KiB" for one measurement.
summary() {
  awk '$1 ~ /@alone$/ { alone += $2; part[$1] += $2; next }
       { sum[$1] += $2; n[$1]++; total += $2 }
       END {
         printf "total=%d", total; for (k in sum) printf " %s=%d/%d", k, sum[k], n[k]
         printf " alone=%d", alone; for (k in part) printf " %s=%d/1", k, part[k]; print ""
       }'
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

show() {
  local line=$1 out="" item
  for item in $line; do
    case "$item" in
      total=*) out="total $(mib "${item#total=}") MiB:" ;;
      alone=*) out+="; alone $(mib "${item#alone=}")" ;;
      *@alone=*) local v=${item#*=}; k=${item%%=*}; out+=" ${k%@alone} $(mib "${v%/*}")" ;;
      *=*/*) local v=${item#*=}; out+=" ${item%%=*} $(mib "${v%/*}")" ; [ "${v#*/}" != 1 ] && out+=" (${v#*/})" ;;
    esac
  done
  echo "$out"
}

window_of() { # the pid's visible window whose title matches, empty until there is one
  xdotool search --all --onlyvisible --pid "$1" --name "$2" 2>/dev/null | head -n1
}

wait_for() { # command, tenths of a second
  local i
  for ((i = 0; i < $2; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

# Starts a program as the user in a fresh home on a private session bus; sets STARTED to its pid.
start_as_user() {
  local home="$WORK/home" runtime="$WORK/runtime"
  rm -rf "$home" "$runtime"
  mkdir -p "$home" "$runtime"
  chmod 700 "$runtime"
  chown "$USER_NAME" "$home" "$runtime"
  (cd "$home" && exec runuser -u "$USER_NAME" -- env -i PATH=/usr/bin:/bin HOME="$home" \
    XDG_RUNTIME_DIR="$runtime" DISPLAY="$DISPLAY" LANG=C.UTF-8 ${TAVU_BENCH_MEMORY_ENV:-} \
    dbus-run-session -- "$@" >"$WORK/program.log" 2>&1) &
  CHILDREN+=($!)
  STARTED=""
  local name
  name=$(basename "$1")
  wait_for 'STARTED=$(pgrep -n -u "$USER_NAME" -x "${name:0:15}")' 100 || { echo "$name did not start" >&2; exit 1; }
}

stop_started() {
  local pids
  pids=$(tree "$STARTED")
  kill "$STARTED" 2>/dev/null || true
  STARTED=""
  wait_for '[ -z "$(pgrep -u "$USER_NAME")" ]' 100 && return
  # shellcheck disable=SC2086
  kill -9 $pids 2>/dev/null || true
  wait_for '[ -z "$(pgrep -u "$USER_NAME")" ]' 100 && return
  echo "processes of $USER_NAME outlived the program:" >&2
  pgrep -a -u "$USER_NAME" >&2
  return 1
}

download() {
  local window dialog saved="$WORK/home/$TITLE.flv"
  wait_for 'window=$(window_of "$STARTED" "^Tavu视频下载器\$")' 300 || return 1
  xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowactivate --sync "$window"
  xdotool type --delay 5 "$PLAY_PAGE"
  xdotool key Return
  wait_for 'dialog=$(window_of "$STARTED" "^保存到")' 600 || return 1
  xdotool windowfocus --sync "$dialog" 2>/dev/null || true
  xdotool key Home
  xdotool type --delay 5 "$WORK/home/"
  xdotool key Return
  wait_for '[ "$(stat -c %s "$saved" 2>/dev/null)" = "$VIDEO_SIZE" ]' 1200 || return 1
  # The finishing steps (the record, the thumbnail) and the idle after them.
  sleep 3
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Runs one program RUNS times; prints each start and the medians per measurement point.
bench() {
  local label=$1 with_download=$2 run point
  shift 2
  : >"$WORK/$label.banner"
  : >"$WORK/$label.download"
  for ((run = 1; run <= RUNS; run++)); do
    start_as_user "$@"
    sleep "$SETTLE"
    measure "$STARTED" | summary >>"$WORK/$label.banner"
    echo "  $label start $run, ${SETTLE} s: $(show "$(tail -n1 "$WORK/$label.banner")")"
    [ "${TAVU_BENCH_MEMORY_MAPS:-0}" = 1 ] && maps "$STARTED"
    if [ "$with_download" = 1 ]; then
      if download; then
        measure "$STARTED" | summary >>"$WORK/$label.download"
        echo "  $label start $run, after a download: $(show "$(tail -n1 "$WORK/$label.download")")"
        [ "${TAVU_BENCH_MEMORY_MAPS:-0}" = 1 ] && maps "$STARTED"
      else
        echo "  $label start $run: the download did not finish" >&2
      fi
    fi
    stop_started
  done
  for point in banner download; do
    [ -s "$WORK/$label.$point" ] || continue
    local kinds k line=""
    kinds=$(tr ' ' '\n' <"$WORK/$label.$point" | sed -n 's/=.*//p' | grep -v '@alone' | sort -u)
    line="total=$(sed 's/^total=\([0-9]*\).*/\1/' "$WORK/$label.$point" | median)"
    for k in $kinds; do
      case $k in total | alone) continue ;; esac
      line+=" $k=$(grep -o " $k=[0-9]*" "$WORK/$label.$point" | sed 's/.*=//' | median)/1"
    done
    line+=" alone=$(grep -o " alone=[0-9]*" "$WORK/$label.$point" | sed 's/.*=//' | median)"
    for k in $kinds; do
      case $k in total | alone) continue ;; esac
      line+=" $k@alone=$(grep -o " $k@alone=[0-9]*" "$WORK/$label.$point" | sed 's/.*=//' | median)/1"
    done
    case $point in
      banner) echo "$label, ${SETTLE} s after start, median of $RUNS: $(show "$line")" ;;
      download) echo "$label, after a download, median of $RUNS: $(show "$line")" ;;
    esac
  done
}

others=$({ grep -l libQt6WebEngineCore /proc/[0-9]*/maps 2>/dev/null || true; } | wc -l)
echo "PSS in MiB of the process tree, run as the user $USER_NAME (sandbox on), on display $DISPLAY."
echo "\"alone\": the same with each page divided among the tree's own mappings only, as on a machine"
echo "where nothing else maps the web engine (here $others other processes did when the run began)."
bench "bare window" 0 "$APP/bench_bare_window"
bench "bare web view" 0 "$APP/bench_bare_webview" "$AD_PAGE"
bench TavuVDL 1 "$APP/TavuVDL"
