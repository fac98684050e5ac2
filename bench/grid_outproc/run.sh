#!/usr/bin/env bash
# Grid-encodes 60 s of 1080i (the grid benchmark's four ffmpeg scenes, 67 frames each, in turn)
# with N = min(8, cores) in-process encoders, over N worker processes and with one encoder, in
# the same run on the same frames, and prints the times, their ratio and the workers' speed-up
# over one encoder (target: at least 0.4 x N), within the read-ahead the program gives them
# (--read-ahead=N sets another) and again with whole segments read ahead. The program checks that the two streams are
# the same bytes, hold every frame with continuous GOP time codes and end in one sequence end
# code, and that no worker process is left; ffprobe then counts the frames of the workers'
# stream and reports decode errors.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
shift
. "$(dirname "$0")/../common.sh"
. "$(dirname "$0")/../grid/scenes.sh"
bin=$(bench_binary "$build" grid_outproc_bench)

scenes=$(grid_scenes "$build")
out=$build/bench-data/grid-outproc-1080i.m2v
"$bin" --scenes="$scenes" --out="$out" "$@"
grid_probe "$out"
