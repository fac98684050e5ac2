#!/usr/bin/env bash
# Demultiplexes a 1 GiB transport stream (from the page cache) into the PES payloads of all
# its PIDs and compares with `ffmpeg -i in.ts -map 0 -c copy -f null -` on the same file.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
. "$(dirname "$0")/../common.sh"
bin=$(bench_binary "$build" mpegsystem_bench)

data=$build/bench-data
file=$data/mpegsystem-1GiB.ts
size=$(( (1 << 30) / 188 * 188 ))
mkdir -p "$data"
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" != "$size" ]; then
  seg=$data/mpegsystem-segment.ts
  echo "making $file"
  ffmpeg -y -hide_banner -loglevel error -nostdin \
    -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 \
    -f lavfi -i sine=f=660:sample_rate=48000 -t 20 \
    -map 0:v -map 1:a -map 2:a -c:v mpeg2video -b:v 12M -maxrate 12M -bufsize 4M \
    -c:a:0 mp2 -c:a:1 ac3 -f mpegts "$seg"
  : >"$file.tmp"
  while [ "$(stat -c %s "$file.tmp")" -lt "$size" ]; do cat "$seg" >>"$file.tmp"; done
  truncate -s "$size" "$file.tmp"
  mv "$file.tmp" "$file"
fi
cat "$file" >/dev/null  # into the page cache

secs=$(best_seconds 2 ffmpeg -hide_banner -loglevel error -nostdin -i "$file" -map 0 -c copy -f null -)
"$bin" --file="$file" --ffmpeg-seconds="$secs"
