#!/usr/bin/env bash
# Reads a 60 s 720p transport stream (MPEG-2 video, MP2 and AC-3 audio) through the indexer,
# the reader and its three branches, and compares with `ffmpeg -i in.ts -map 0 -c copy -f null -`
# on the same file (both from the page cache).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
. "$(dirname "$0")/../common.sh"
bin=$(bench_binary "$build" mpegreader_bench)

data=$build/bench-data
file=$data/mpegreader-60s.ts
mkdir -p "$data"
if [ ! -f "$file" ]; then
  echo "making $file"
  ffmpeg -y -hide_banner -loglevel error -nostdin \
    -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 \
    -f lavfi -i sine=f=660:sample_rate=48000 -t 60 \
    -map 0:v -map 1:a -map 2:a -c:v mpeg2video -b:v 8M -maxrate 8M -bufsize 4M \
    -c:a:0 mp2 -c:a:1 ac3 -f mpegts "$file.tmp.ts"
  mv "$file.tmp.ts" "$file"
fi
cat "$file" >/dev/null  # into the page cache

secs=$(best_seconds 2 ffmpeg -hide_banner -loglevel error -nostdin -i "$file" -map 0 -c copy -f null -)
"$bin" --file="$file" --ffmpeg-seconds="$secs"
