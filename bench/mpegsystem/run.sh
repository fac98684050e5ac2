#!/usr/bin/env bash
# Demultiplexes a 1 GiB transport stream (from the page cache, through the file reader as the
# transport-stream source reads it) into the PES payloads of all its PIDs and compares with
# `ffmpeg -i in.ts -map 0 -c copy -f null -` on the same file.
# The two sides run in turn, MPEGSYSTEM_ROUNDS times (default 3), and the best of each is
# compared: a shared machine's speed drifts from one minute to the next, and a side measured
# only before the other would carry that drift into the ratio.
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

rounds=${MPEGSYSTEM_ROUNDS:-3}

# Every figure of ours once (reading, parsing, demultiplexing), and once more with the file read
# by plain read() calls on the pulling thread, as ffmpeg reads it (no target).
"$bin" --file="$file"
"$bin" --file="$file" --read

theirs="" ours=""
for ((round = 1; round <= rounds; ++round)); do
  t=$(best_seconds 1 ffmpeg -hide_banner -loglevel error -nostdin -i "$file" -map 0 -c copy -f null -)
  o=$("$bin" --file="$file" --benchmark_filter=DemuxAllPids --ffmpeg-seconds="$t" |
    sed -n 's/^demux \([0-9.]*\) s,.*/\1/p')
  [ -n "$o" ] || { echo "no demultiplexing time from $bin" >&2; exit 1; }
  echo "round $round: demux $o s, ffmpeg -c copy $t s"
  theirs=$(awk -v a="$theirs" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
  ours=$(awk -v a="$ours" -v b="$o" 'BEGIN { print (a == "" || b < a) ? b : a }')
done
awk -v o="$ours" -v t="$theirs" -v r="$rounds" 'BEGIN {
  printf "demux %.3f s, ffmpeg -c copy %.3f s (best of %d rounds each), ratio %.2fx (target >= 3x)%s\n",
    o, t, r, t / o, (t / o >= 3) ? "" : "  BELOW TARGET" }'
