#!/usr/bin/env bash
# 1080i H.264 with AAC sound into the DVD set on four cores: our installed program (headless,
# an empty environment, the shipped DVD project) beside `ffmpeg -threads 4 -target ntsc-dvd`
# and dvdauthor, both pinned with `taskset` to the same four cores, rounds alternating ours and
# theirs. Prints the median wall time and CPU seconds of each side and their ratio, and
# "BELOW TARGET" when ours takes longer than theirs.
#
# ROUTES_SECONDS (default 10) is the length of the made source, ROUTES_ROUNDS (default 3) the
# rounds.
set -euo pipefail
build=$(cd "${1:?usage: four_cores.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
bench_binary "$build" Transvue3 >/dev/null
seconds=${ROUTES_SECONDS:-10}
rounds=${ROUTES_ROUNDS:-3}
mapfile -t allowed < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
[ "${#allowed[@]}" -ge 4 ] || { echo "the four-core bench needs four cores" >&2; exit 1; }
last=${#allowed[@]}
four="${allowed[last - 4]},${allowed[last - 3]},${allowed[last - 2]},${allowed[last - 1]}"
if [ "$last" -gt 4 ]; then taskset -cp "${allowed[0]}" $$ >/dev/null; fi

route_bench_setup "$build" four-cores
project=$examples/demo.TVP

# The source of the two-core routes, shared with them in the build's bench-data folder.
data=$build/bench-data
mkdir -p "$data"
h264=$data/routes-1080i-h264-aac-${seconds}s.ts
if [ ! -e "$h264" ]; then
  ffmpeg -v error -y -nostdin \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30000/1001:duration=$seconds" \
    -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=$seconds" \
    -c:v libx264 -preset veryfast -b:v 15M -maxrate 20M -bufsize 10M -g 15 -bf 2 \
    -pix_fmt yuv420p -flags +ildct+ilme -x264opts tff=1 -c:a aac -ac 2 -b:a 192k -f mpegts \
    "$h264.part" && mv "$h264.part" "$h264"
fi

ours() {
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp" \
    "$program" /Nouser "/Log:$1/job.log" "/Targetdir:$1" /Start /Closeapp "$project" "$h264"
}
theirs() {
  ffmpeg -v error -y -nostdin -threads 4 -i "$h264" -threads 4 -target ntsc-dvd -ac 2 \
    "$1/title.mpg" &&
    VIDEO_FORMAT=NTSC dvdauthor -o "$1/dvd" -t "$1/title.mpg" 2>/dev/null &&
    VIDEO_FORMAT=NTSC dvdauthor -o "$1/dvd" -T 2>/dev/null
}
export -f ours theirs
export work program project h264

run_one() {  # run_one SIDE: one timed run, "wall_s cpu_s" appended to the side's figures
  local out=$work/out status=0
  rm -rf "$out"
  mkdir -p "$out"
  /usr/bin/time -f "%e %U %S" -o "$work/time" taskset -c "$four" bash -c '"$@"' _ "$1" "$out" \
    >/dev/null 2>&1 || status=$?
  if [ "$status" -ne 0 ] || [ -z "$(find "$out" -name VTS_01_1.VOB -print -quit)" ]; then
    echo "the $1 run failed or wrote no VOB set (cores $four, status $status)" >&2
    cat "$out/job.log" >&2 2>/dev/null || true
    exit 1
  fi
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$work/time" >>"$work/$1"
  rm -rf "$out"
}

echo "1080i H.264 into the DVD set: ${seconds} s source, median of $rounds rounds, cores $four"
for ((round = 0; round < rounds; ++round)); do
  if ((round % 2 == 0)); then
    run_one ours
    run_one theirs
  else
    run_one theirs
    run_one ours
  fi
done
median() {  # median FILE: the median wall and CPU seconds
  local mid
  mid=$((($(wc -l <"$1") + 1) / 2))
  echo "$(sort -n -k1,1 "$1" | sed -n "${mid}p" | cut -d' ' -f1)" \
    "$(sort -n -k2,2 "$1" | sed -n "${mid}p" | cut -d' ' -f2)"
}
read -r ow oc <<<"$(median "$work/ours")"
read -r tw tc <<<"$(median "$work/theirs")"
awk -v ow="$ow" -v oc="$oc" -v tw="$tw" -v tc="$tc" 'BEGIN {
  r = tw > 0 ? ow / tw : 0
  printf "ours %.2f s (%.2f s CPU), ffmpeg + dvdauthor %.2f s (%.2f s CPU): wall ratio %.2f, %s\n",
    ow, oc, tw, tc, r, r <= 1.0 ? "met" : "BELOW TARGET"
  exit r <= 1.0 ? 0 : 1
}'
