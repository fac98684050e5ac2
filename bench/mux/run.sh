#!/usr/bin/env bash
# Multiplexing 60 s of PAL MPEG-2 video (noisy, so near its 6 Mbit/s) and MPEG audio into a DVD
# program stream, against ffmpeg's own DVD muxer on the same streams (`ffmpeg -c copy -f dvd`),
# in one run.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
. "$(dirname "$0")/../common.sh"
bin=$(bench_binary "$build" mux_bench)

data=$build/bench-data
mkdir -p "$data"
video=$data/mux-pal-60s.m2v
audio=$data/mux-tone-60s.mp2
make_pal_m2v "$video"
make_tone_mp2 "$audio"
out=$(mktemp -d /dev/shm/tv3-mux-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT

best=$(best_ns 3 ffmpeg -v error -y -nostdin -i "$video" -i "$audio" -c copy -f dvd "$out/ref.mpg")
echo "ffmpeg -f dvd: $((best / 1000000)) ms"

ours=$(MUX_BENCH_VIDEO=$video MUX_BENCH_AUDIO=$audio "$bin" \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_Multiplex.*_mean/ {print $3}')
echo "multiplexing (mean of 3): ${ours} ms"
awk -v o="$ours" -v r="$((best / 1000000))" 'BEGIN { if (r > 0) printf "ratio ours/ffmpeg: %.2f\n", o / r }'
