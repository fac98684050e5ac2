#!/usr/bin/env bash
# Authoring a DVD-Video set from 60 s of PAL MPEG-2 video (noisy, so near its 6 Mbit/s) and MPEG audio, against ffmpeg's
# own DVD program-stream muxer on the same streams (`ffmpeg -c copy -f dvd`), in one run.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
. "$(dirname "$0")/../common.sh"
bin=$(bench_binary "$build" vob_bench)

data=$build/bench-data
mkdir -p "$data"
video=$data/vob-pal-60s.m2v
audio=$data/vob-tone-60s.mp2
make_pal_m2v "$video"
make_tone_mp2 "$audio"
out=$(mktemp -d /dev/shm/tv3-vob-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT

best=$(best_ns 3 ffmpeg -v error -y -nostdin -i "$video" -i "$audio" -c copy -f dvd "$out/ref.vob")
echo "ffmpeg -f dvd: $((best / 1000000)) ms"

ours=$(VOB_BENCH_VIDEO=$video VOB_BENCH_AUDIO=$audio VOB_BENCH_OUT=$out "$bin" \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_AuthorSet_mean/ {print $3}')
echo "authoring (mean of 3): ${ours} ms"
awk -v o="$ours" -v r="$((best / 1000000))" 'BEGIN { if (r > 0) printf "ratio ours/ffmpeg: %.2f\n", o / r }'
