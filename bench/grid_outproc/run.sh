#!/usr/bin/env bash
# Grid-encodes 60 s of 1080i (the grid benchmark's four ffmpeg scenes, 67 frames each, in turn)
# once with 4 in-process encoders and once over 4 worker processes, in the same run on the same
# frames, and prints both times and their ratio. The program checks that the two streams are
# the same bytes, hold every frame with continuous GOP time codes and end in one sequence end
# code, and that no worker process is left; ffprobe then counts the frames of the workers'
# stream and reports decode errors.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
shift
. "$(dirname "$0")/../common.sh"
bin=$(bench_binary "$build" grid_outproc_bench)

data=$build/bench-data
scenes=$data/grid-scenes-1080.yuv
mkdir -p "$data"
if [ ! -s "$scenes" ]; then
  echo "making $scenes"
  ffmpeg -y -hide_banner -loglevel error -nostdin -threads 1 -filter_complex \
    "testsrc2=size=1920x1080:rate=30000/1001,trim=end_frame=1[a];smptehdbars=size=1920x1080,trim=end_frame=1[b];mandelbrot=size=1920x1080,trim=end_frame=1[c];rgbtestsrc=size=1920x1080,trim=end_frame=1[d];[a][b][c][d]concat=n=4,noise=alls=10:allf=t" \
    -pix_fmt yuyv422 -f rawvideo "$scenes.tmp"
  mv "$scenes.tmp" "$scenes"
fi
out=$data/grid-outproc-1080i.m2v
"$bin" --scenes="$scenes" --out="$out" "$@"
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$out" | tr -d ,)
errors=$(ffmpeg -v error -nostdin -i "$out" -f null - 2>&1 | head -5)
echo "ffprobe: $frames frames; decode errors: ${errors:-none}"
