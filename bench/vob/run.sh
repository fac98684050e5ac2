#!/usr/bin/env bash
# Authoring a DVD-Video set from 60 s of PAL MPEG-2 video (noisy, so near its 6 Mbit/s) and MPEG audio, against ffmpeg's
# own DVD program-stream muxer on the same streams (`ffmpeg -c copy -f dvd`), in one run.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
. "$(dirname "$0")/../common.sh"
dvd_against_ffmpeg "$build" vob vob 'BM_AuthorSet_mean' authoring
