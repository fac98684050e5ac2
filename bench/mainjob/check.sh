#!/usr/bin/env bash
# What the main job writes, for comparing one build's output with another's: runs our program
# once on the 30 s source of run.sh, writes ffprobe's listing of the VOB set (streams, then
# each video frame's time, type and field order, then each sound packet's time) into
# LISTING_FILE, and prints the PSNR of Y, U and V against the source scaled the same way (each
# field to 720x360 and from BT.709 to BT.601, letterboxed into 720x480), pictures paired in
# order. The reference changes matrices on full-chroma pictures with the colorspace filter: the
# scaler's own matrix change between Y'CbCr rasters leaves luma about one level dark.
set -euo pipefail
build=$(cd "${1:?usage: check.sh BUILD_DIR LISTING_FILE}" && pwd)
listing=${2:?usage: check.sh BUILD_DIR LISTING_FILE}
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
program=$(bench_binary "$build" Transvue3)
data=$build/bench-data
mkdir -p "$data"
ts=$data/mainjob-1080i-302m-30s.ts
make_1080i_302m "$ts" 30

work=$(mktemp -d "${TMPDIR:-/tmp}/tv3-mainjob-check-XXXXXX")
trap 'rm -rf "$work"' EXIT
run_store "$work" "$build"

out=$work/out
mkdir -p "$out"
"$program" /Nouser "/Log:$out/job.log" "/Targetdir:$out" /Start /Closeapp \
  "$root/examples/demo.TVP" "$ts" >/dev/null 2>&1 || { cat "$out/job.log" >&2; exit 1; }
mapfile -t vobs < <(find "$out" -name 'VTS_01_[1-9].VOB' | sort)
[ ${#vobs[@]} -gt 0 ] || { echo "our run wrote no VOB set" >&2; exit 1; }
set_url="concat:$(IFS='|'; echo "${vobs[*]}")"

{
  ffprobe -v error -show_entries \
    stream=index,codec_type,codec_name,profile,width,height,sample_aspect_ratio,display_aspect_ratio,pix_fmt,field_order,r_frame_rate,sample_rate,channels,bit_rate \
    -of compact "$set_url"
  ffprobe -v error -select_streams v -show_entries \
    frame=pts_time,pict_type,interlaced_frame,top_field_first,repeat_pict -of compact "$set_url"
  ffprobe -v error -select_streams a -show_entries packet=pts_time,duration_time -of compact \
    "$set_url"
} >"$listing"
echo "video frames: $(grep -c '^frame' "$listing"); listing in $listing"

ffmpeg -nostdin -i "$set_url" -i "$ts" -filter_complex \
  "[1:v]scale=iw:ih:interl=1:flags=bicubic,format=yuv444p,colorspace=ispace=bt709:space=smpte170m:itrc=bt709:trc=bt709:iprimaries=bt709:primaries=bt709:irange=tv:range=tv:format=yuv444p,scale=720:360:interl=1:flags=bicubic,pad=720:480:0:60,format=yuv420p,setpts=N/(30000/1001*TB)[r];[0:v]format=yuv420p,setpts=N/(30000/1001*TB)[o];[o][r]psnr" \
  -f null - 2>&1 | sed -n 's/.*PSNR \(y:[0-9.inf]* u:[0-9.inf]* v:[0-9.inf]*\).*/PSNR \1 dB/p'
