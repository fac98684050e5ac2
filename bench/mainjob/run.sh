#!/usr/bin/env bash
# The main job against the usual command-line route, on the same 30 s of MPEG-2 1920x1080i
# 29.97 with 8-channel 24-bit SMPTE 302M, in one run: our program as the demo runs it (headless,
# the shipped DVD project, a VOB set) beside `ffmpeg -target ntsc-dvd` followed by
# `dvdauthor`. Wall time of each (start to exit, the best of two), and the peak memory of our
# whole process tree, sampled from /proc every 50 ms, against 512 MB.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
program=$(bench_binary "$build" Transvue3)
[ -f "$build/bin/VNTKRNL.so" ] || { echo "missing $build/bin/VNTKRNL.so" >&2; exit 1; }

data=$build/bench-data
mkdir -p "$data"
ts=$data/mainjob-1080i-302m-30s.ts
make_1080i_302m "$ts" 30

work=$(mktemp -d "${TMPDIR:-/tmp}/tv3-mainjob-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
# A registry store of the run's own that names this build's engine.
export TRANSVUE_SYSTEM_DIR=$work/system XDG_CONFIG_HOME=$work/config TMPDIR=$work/tmp
mkdir -p "$TRANSVUE_SYSTEM_DIR" "$XDG_CONFIG_HOME" "$TMPDIR"
engine=$build/bin/VNTKRNL.so
escaped=${engine//\\/\\\\}
escaped=${escaped//\"/\\\"}
printf '; Transvue 3 registry store\n[SOFTWARE\\Veltrane\\Transvue 3\\Common]\n"KernelDLL"=sz:"%s"\n' \
  "$escaped" >"$TRANSVUE_SYSTEM_DIR/registry-machine.reg"

# tree_rss_kb PID: the resident memory of PID and all its descendants, in kB.
tree_rss_kb() {
  local total=0 p rss kids
  local todo=("$1")
  while [ ${#todo[@]} -gt 0 ]; do
    p=${todo[0]}
    todo=("${todo[@]:1}")
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || true)
    total=$((total + ${rss:-0}))
    kids=$(cat /proc/"$p"/task/*/children 2>/dev/null || true)
    for k in $kids; do todo+=("$k"); done
  done
  echo "$total"
}

peak_kb=0
ours_best=""
for run in 1 2; do
  out=$work/ours-$run
  mkdir -p "$out"
  t0=$(date +%s%N)
  "$program" /Nouser "/Log:$out/job.log" "/Targetdir:$out" /Start /Closeapp \
    "$root/examples/demo.TVP" "$ts" >/dev/null 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    kb=$(tree_rss_kb "$pid")
    [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
    sleep 0.05
  done
  status=0
  wait "$pid" || status=$?
  t1=$(date +%s%N)
  if [ "$status" -ne 0 ] || [ -z "$(find "$out" -name VTS_01_1.VOB -print -quit)" ]; then
    echo "our run failed (status $status):" >&2
    cat "$out/job.log" >&2 || true
    exit 1
  fi
  t=$((t1 - t0))
  if [ -z "$ours_best" ] || [ "$t" -lt "$ours_best" ]; then ours_best=$t; fi
  rm -rf "$out"
done

reference() {
  local dir=$1
  mkdir -p "$dir"
  ffmpeg -v error -y -nostdin -i "$ts" -target ntsc-dvd "$dir/title.mpg" &&
    VIDEO_FORMAT=NTSC dvdauthor -o "$dir/dvd" -t "$dir/title.mpg" 2>/dev/null &&
    VIDEO_FORMAT=NTSC dvdauthor -o "$dir/dvd" -T 2>/dev/null
}
theirs_best=""
for run in 1 2; do
  t0=$(date +%s%N)
  reference "$work/ref-$run"
  t1=$(date +%s%N)
  t=$((t1 - t0))
  if [ -z "$theirs_best" ] || [ "$t" -lt "$theirs_best" ]; then theirs_best=$t; fi
  rm -rf "$work/ref-$run"
done

awk -v o="$ours_best" -v r="$theirs_best" -v m="$peak_kb" 'BEGIN {
  printf "main job (Transvue3 /Start /Closeapp): %.2f s\n", o / 1e9
  printf "ffmpeg -target ntsc-dvd + dvdauthor: %.2f s\n", r / 1e9
  printf "ratio ours/theirs: %.2f (target at most 1.00)\n", o / r
  printf "peak memory of our process tree: %.0f MB (limit 512 MB)\n", m / 1024
}'
