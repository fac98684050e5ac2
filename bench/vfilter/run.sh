#!/usr/bin/env bash
# Each width scaler on 1080-line 8-bit YUYV frames from memory, against
# `ffmpeg -threads 1 -f rawvideo ... -vf scale=TO:1080:flags=fast_bilinear -pix_fmt yuyv422
# -f null -` on the same frames in the same run. Target: every scaler at least 1x ffmpeg's rate.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
. "$(dirname "$0")/../common.sh"
bin=$(bench_binary "$build" vfilter_bench)

data=$build/bench-data
mkdir -p "$data"
frames=60
status=0
for scaler in 1280to960 960to1280 1920to1440 1440to1920 1920to1280 1280to1920 1440to1280 1280to1440; do
  from=${scaler%to*}
  to=${scaler#*to}
  file=$data/vfilter-${from}x1080.yuyv
  if [ ! -s "$file" ]; then
    ffmpeg -y -hide_banner -loglevel error -nostdin -threads 1 \
      -f lavfi -i "testsrc2=size=${from}x1080:rate=30000/1001" -frames:v $frames \
      -pix_fmt yuyv422 -f rawvideo "$file.tmp"
    mv "$file.tmp" "$file"
  fi
  secs=$(best_seconds 3 ffmpeg -hide_banner -loglevel error -nostdin -threads 1 \
    -f rawvideo -pix_fmt yuyv422 -s "${from}x1080" -i "$file" \
    -vf "scale=${to}:1080:flags=fast_bilinear" -pix_fmt yuyv422 -f null -)
  "$bin" --file="$file" --scaler="$scaler" --height=1080 --ffmpeg-seconds="$secs" \
    --benchmark_format=csv 2>/dev/null | tail -1 || status=1
done
exit $status
