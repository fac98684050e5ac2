#!/usr/bin/env bash
# The engine's overhead. One conversion of 6 s of MPEG-2 1920x1080i + 8-channel 24-bit SMPTE
# 302M into a DVD program stream through the engine (start to the finished message), against
# the same work split in two and run alone through the bare plug-in host: the import plug-in's
# delivery of every picture and sound block (decode alone), and the DVD destination encoding
# the same material already scaled, letterboxed and downmixed by ffmpeg, served from memory
# (encode alone). Each figure is the mean of three runs. The engine runs decode, conversion and
# encode at once on their own threads, so its time may well be below the sum.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
. "$(dirname "$0")/../common.sh"
bin=$(bench_binary "$build" engine_bench)

data=$build/bench-data
mkdir -p "$data"
ts=$data/engine-1080i-302m-6s.ts
yuy2=$data/engine-480-yuy2-6s.raw
pcm=$data/engine-48k-s16-6s.raw
make_1080i_302m "$ts" 6
[ -f "$yuy2" ] || ffmpeg -v error -y -nostdin -i "$ts" -an \
  -vf "scale=720:360:interl=1,pad=720:480:0:60,format=yuyv422" -f rawvideo "$yuy2"
[ -f "$pcm" ] || ffmpeg -v error -y -nostdin -i "$ts" -vn -ac 2 -ar 48000 -f s16le "$pcm"

export TRANSVUE_PLUGIN_DIR=$build/lib/transvue3/plugins
export TRANSVUE_CODEC_DIR=$build/lib/transvue3/codecs
csv=$(ENGINE_BENCH_TS=$ts ENGINE_BENCH_YUY2=$yuy2 ENGINE_BENCH_PCM=$pcm "$bin" \
  --benchmark_format=csv 2>/dev/null)
figure() { awk -F, -v name="$1" '$1 ~ name {print $3}' <<<"$csv" | head -1; }
decode=$(figure BM_SourceDecodeAlone)
encode=$(figure BM_TargetEncodeAlone)
engine=$(figure BM_ThroughEngine)
echo "decode alone: ${decode} ms"
echo "encode alone: ${encode} ms"
echo "through the engine: ${engine} ms"
awk -v d="$decode" -v e="$encode" -v g="$engine" \
  'BEGIN { if (d + e > 0) printf "ratio engine/(decode + encode): %.2f (target at most 1.10)\n", g / (d + e) }'

# The picture reduction's forms on the main job's shape, each against the SSE2 form.
reduce=$(bench_binary "$build" area_reduce_bench)
"$reduce" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null | awk -F, '
  /_median"?,/ {
    name = $1; gsub(/"/, "", name)
    sub(/_median$/, "", name); split(name, p, "[:/]"); form = p[3]; pics = p[5]
    t[form "," pics] = $3
  }
  END {
    split("plain SSE2 AVX2 AVX-512", label, " ")
    for (pics = 1; pics <= 32; pics += 31) {
      printf "picture reduction, %s:", pics == 1 ? "warm" : "cold"
      for (f = 0; f < 4; ++f)
        if ((f "," pics) in t)
          printf " %s %.0f us (%.2fx SSE2)", label[f + 1], t[f "," pics], t["1," pics] / t[f "," pics]
      printf "\n"
    }
  }'
