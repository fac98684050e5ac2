#!/usr/bin/env bash
# Grid-encodes 60 s of 1080i (four ffmpeg scenes, 67 frames each, in turn) with
# N = min(8, cores) local encoders and, in the same run on the same frames, with one encoder,
# and prints both times and the ratio. Target: at least 0.5 x N faster with N encoders. The
# program checks both streams (same bytes, every frame, continuous GOP time codes, one end
# code); ffprobe then counts the frames of the N-encoder stream and reports decode errors.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
. "$(dirname "$0")/../common.sh"
. "$(dirname "$0")/./scenes.sh"
bin=$(bench_binary "$build" grid_bench)

scenes=$(grid_scenes "$build")
out=$build/bench-data/grid-1080i.m2v
"$bin" --scenes="$scenes" --out="$out" "$@"
grid_probe "$out"
