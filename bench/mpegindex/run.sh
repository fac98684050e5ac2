#!/usr/bin/env bash
# Start plus one GetIndex per second of a 1 GiB transport stream, against
# `ffprobe -v error -show_entries packet=pts,pos -of csv` over the same file, in one run.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
. "$(dirname "$0")/../common.sh"
bin=$(bench_binary "$build" mpegindex_bench)

data=$build/bench-data
clip=$data/mpegindex-clip-15M.ts
file=$data/mpegindex-1GiB-15M.ts
mkdir -p "$data"
if [ ! -f "$file" ]; then
  echo "making $file"
  # A minute of SD MPEG-2 at a broadcast rate (noise keeps the encoder at 15 Mbit/s) with
  # MPEG audio, repeated (stream copy, the time stamps run on) until the file holds 1 GiB.
  ffmpeg -y -hide_banner -loglevel error -nostdin \
    -f lavfi -i testsrc2=size=720x576:rate=25:duration=60 \
    -f lavfi -i sine=frequency=440:duration=60:sample_rate=48000 \
    -vf noise=alls=25:allf=t+u -threads 2 -c:v mpeg2video -g 12 -bf 2 -b:v 15M -maxrate 15M -bufsize 1835k -c:a mp2 -b:a 192k \
    -f mpegts "$clip"
  clip_size=$(stat -c %s "$clip")
  loops=$(( (1 << 30) / clip_size + 1 ))
  ffmpeg -y -hide_banner -loglevel error -nostdin -stream_loop "$loops" -i "$clip" \
    -map 0 -c copy -fs $((1 << 30)) -f mpegts "$file.tmp"
  mv "$file.tmp" "$file"
fi
# The target compares both readers on data in the page cache. Our file reader reads files with
# direct I/O where the file system allows it, bypassing the cache; on tmpfs it reads through
# it. So the measured run uses a tmpfs copy; the run on the build disk is printed for
# information (direct I/O for us, the page cache for ffprobe).
shm=/dev/shm/tv3-mpegindex-bench-$$.ts
trap 'rm -f "$shm"' EXIT
cp "$file" "$shm"
cat "$file" >/dev/null

probe() {
  best_seconds 2 ffprobe -v error -show_entries packet=pts,pos -of csv "$1"
}

echo "== page cache (tmpfs copy): the target"
"$bin" --file="$shm" --ffprobe-seconds="$(probe "$shm")"
echo "== build disk (direct I/O for the indexer), for information"
"$bin" --file="$file" --ffprobe-seconds="$(probe "$file")"
