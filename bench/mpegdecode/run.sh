#!/usr/bin/env bash
# Decodes a 1920x1080 MPEG-2 stream into packed 4:2:2 frames through the MPEG video decoder
# element and compares its frames per second with
# `ffmpeg -threads 1 -i in.m2v -pix_fmt yuyv422 -f null -` on the same file in the same run.
# Target: at least 0.9x ffmpeg's rate.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
. "$(dirname "$0")/../common.sh"
bin=$(bench_binary "$build" mpegdecode_bench)

data=$build/bench-data
file=$data/mpegdecode-1080i.m2v
mkdir -p "$data"
if [ ! -s "$file" ]; then
  echo "making $file"
  ffmpeg -y -hide_banner -loglevel error -nostdin \
    -f lavfi -i testsrc2=size=1920x1080:rate=30000/1001 -t 10 \
    -c:v mpeg2video -pix_fmt yuv420p -b:v 25M -maxrate 25M -bufsize 9M -g 15 -bf 2 \
    -flags +ilme+ildct -top 1 -f mpeg2video "$file.tmp"
  mv "$file.tmp" "$file"
fi

secs=$(best_seconds 3 ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -i "$file" -pix_fmt yuyv422 -f null -)
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$file")
"$bin" --file="$file" --ffmpeg-seconds="$secs" --ffmpeg-frames="$frames"
