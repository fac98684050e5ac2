#!/usr/bin/env bash
# Multiplexing 60 s of PAL MPEG-2 video (noisy, so near its 6 Mbit/s) and MPEG audio into a DVD
# program stream, against ffmpeg's own DVD muxer on the same streams (`ffmpeg -c copy -f dvd`),
# in one run.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
bin=$build/bin/mux_bench
[ -x "$bin" ] || { echo "missing $bin (build the mux_bench target)" >&2; exit 1; }

data=$build/bench-data
mkdir -p "$data"
video=$data/mux-pal-60s.m2v
audio=$data/mux-tone-60s.mp2
[ -f "$video" ] || ffmpeg -v error -y -nostdin -f lavfi -i testsrc=size=720x576:rate=25:duration=60 \
  -vf noise=alls=12:allf=t -c:v mpeg2video -pix_fmt yuv420p -b:v 6M -maxrate 8M -bufsize 1835k -g 15 -bf 2 -f mpeg2video "$video"
[ -f "$audio" ] || ffmpeg -v error -y -nostdin -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=60 \
  -ac 2 -c:a mp2 -b:a 224k -f mp2 "$audio"
out=$(mktemp -d /dev/shm/tv3-mux-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT

best=0
for _ in 1 2 3; do
  t0=$(date +%s%N)
  ffmpeg -v error -y -nostdin -i "$video" -i "$audio" -c copy -f dvd "$out/ref.mpg"
  t1=$(date +%s%N)
  ns=$((t1 - t0))
  { [ "$best" -eq 0 ] || [ "$ns" -lt "$best" ]; } && best=$ns
done
echo "ffmpeg -f dvd: $((best / 1000000)) ms"

ours=$(MUX_BENCH_VIDEO=$video MUX_BENCH_AUDIO=$audio "$bin" \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_Multiplex.*_mean/ {print $3}')
echo "multiplexing (mean of 3): ${ours} ms"
awk -v o="$ours" -v r="$((best / 1000000))" 'BEGIN { if (r > 0) printf "ratio ours/ffmpeg: %.2f\n", o / r }'
