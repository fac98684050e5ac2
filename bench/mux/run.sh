#!/usr/bin/env bash
# Multiplexing 60 s of PAL MPEG-2 video (noisy, so near its 6 Mbit/s) and MPEG audio into a DVD
# program stream, against ffmpeg's own DVD muxer on the same streams (`ffmpeg -c copy -f dvd`),
# in one run.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
. "$(dirname "$0")/../common.sh"
dvd_against_ffmpeg "$build" mux mpg 'BM_Multiplex.*_mean' multiplexing
