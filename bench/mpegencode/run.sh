#!/usr/bin/env bash
# Encodes 5 s of 720x480 YUYV test pattern into a DVD MPEG-2 stream through the video encoder
# element and, in the same run on the same frames,
#   ffmpeg -f rawvideo -pix_fmt yuyv422 -s 720x480 -framerate 30000/1001 -i in.yuv \
#     -c:v mpeg2video -b:v 6M -maxrate 9.8M -bufsize 1835k -g 15 out.m2v
# (the frame rate given so both code 29.97 pictures), then prints both speeds and both luma
# PSNRs against the source. Target: at least 0.9x ffmpeg's speed at equal or better PSNR.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
. "$(dirname "$0")/../common.sh"
bin=$(bench_binary "$build" mpegencode_bench)

data=$build/bench-data
yuv=$data/mpegencode-480.yuv
mkdir -p "$data"
if [ ! -s "$yuv" ]; then
  echo "making $yuv"
  ffmpeg -y -hide_banner -loglevel error -nostdin \
    -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -frames:v 150 \
    -pix_fmt yuyv422 -f rawvideo "$yuv.tmp"
  mv "$yuv.tmp" "$yuv"
fi
ours=$data/mpegencode-ours.m2v
theirs=$data/mpegencode-ffmpeg.m2v

secs=$(best_seconds 3 ffmpeg -y -hide_banner -loglevel error -nostdin -f rawvideo -pix_fmt yuyv422 -s 720x480 \
  -framerate 30000/1001 -i "$yuv" -c:v mpeg2video -b:v 6M -maxrate 9.8M -bufsize 1835k -g 15 \
  "$theirs")
"$bin" --file="$yuv" --out="$ours" --ffmpeg-seconds="$secs"

# Luma PSNR of each stream against the source, pictures paired in order.
psnr() {
  ffmpeg -hide_banner -nostdin -i "$1" -f rawvideo -pix_fmt yuyv422 -s 720x480 \
    -framerate 30000/1001 -i "$yuv" \
    -lavfi "[0:v]setpts=N/(30000/1001*TB),format=yuv420p[a];[1:v]setpts=N/(30000/1001*TB),format=yuv420p[b];[a][b]psnr" \
    -f null - 2>&1 | sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p'
}
rate() {
  local bytes; bytes=$(stat -c %s "$1")
  awk "BEGIN { printf \"%.2f\", $bytes * 8 / (150 * 1001 / 30000) / 1e6 }"
}
echo "luma PSNR: element $(psnr "$ours") dB at $(rate "$ours") Mbit/s; ffmpeg $(psnr "$theirs") dB at $(rate "$theirs") Mbit/s"
