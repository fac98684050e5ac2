# Sourced by the benchmarks' run.sh scripts.

# bench_binary BUILD_DIR TARGET: the benchmark program, or a message and a failed exit when it is
# not built.
bench_binary() {
  local bin=$1/bin/$2
  [ -x "$bin" ] || { echo "missing $bin (build the $2 target)" >&2; exit 1; }
  echo "$bin"
}

# run_store WORK BUILD_DIR: points the registry, the user's settings and the temporary folder
# into WORK (exported) and writes a machine registry store there that names BUILD_DIR's engine,
# so a bench run neither reads nor leaves anything outside WORK.
run_store() {
  local work=$1 engine=$2/bin/VNTKRNL.so
  export TRANSVUE_SYSTEM_DIR=$work/system XDG_CONFIG_HOME=$work/config TMPDIR=$work/tmp
  mkdir -p "$TRANSVUE_SYSTEM_DIR" "$XDG_CONFIG_HOME" "$TMPDIR"
  local escaped=${engine//\\/\\\\}
  escaped=${escaped//\"/\\\"}
  printf '; Transvue 3 registry store\n[SOFTWARE\\Veltrane\\Transvue 3\\Common]\n"KernelDLL"=sz:"%s"\n' \
    "$escaped" >"$TRANSVUE_SYSTEM_DIR/registry-machine.reg"
}

# best_ns RUNS COMMAND...: the shortest of RUNS runs of COMMAND (its output dropped), in
# nanoseconds; fails when a run fails.
best_ns() {
  local runs=$1 best="" t0 t1 t i
  shift
  for ((i = 0; i < runs; ++i)); do
    t0=$(date +%s%N)
    "$@" >/dev/null || return 1
    t1=$(date +%s%N)
    t=$((t1 - t0))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

# best_seconds RUNS COMMAND...: the same in seconds, to the millisecond.
best_seconds() {
  local ns
  ns=$(best_ns "$@") || return 1
  awk "BEGIN { printf \"%.3f\", $ns / 1e9 }"
}

# make_pal_m2v FILE: 60 s of noisy PAL MPEG-2 video (near its 6 Mbit/s), made once.
make_pal_m2v() {
  [ -f "$1" ] || ffmpeg -v error -y -nostdin -f lavfi -i testsrc=size=720x576:rate=25:duration=60 \
    -vf noise=alls=12:allf=t -c:v mpeg2video -pix_fmt yuv420p -b:v 6M -maxrate 8M -bufsize 1835k -g 15 -bf 2 -f mpeg2video "$1"
}

# make_tone_mp2 FILE: 60 s of a 1 kHz stereo tone as MPEG audio, made once.
make_tone_mp2() {
  [ -f "$1" ] || ffmpeg -v error -y -nostdin -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=60 \
    -ac 2 -c:a mp2 -b:a 224k -f mp2 "$1"
}

# make_1080i_302m FILE SECONDS: MPEG-2 1920x1080i 29.97 with 8-channel 24-bit SMPTE 302M in a
# transport stream, SECONDS long, made once.
make_1080i_302m() {
  local tones="" ch
  for ch in 0 1 2 3 4 5 6 7; do tones+="${tones:+|}0.5*sin($((300 + 110 * ch))*2*PI*t)"; done
  [ -f "$1" ] || ffmpeg -v error -y -nostdin \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30000/1001:duration=$2" \
    -f lavfi -i "aevalsrc=${tones}:s=48000:d=$2" \
    -c:v mpeg2video -flags +ilme+ildct -top 1 -aspect 16:9 -b:v 15M -maxrate 20M -bufsize 9781248 \
    -g 15 -af "asetnsamples=n=1602:p=1" -c:a s302m -strict -2 -sample_fmt s32 -f mpegts "$1"
}

# dvd_against_ffmpeg BUILD_DIR TOPIC REF_EXT BENCHMARK LABEL: 60 s of PAL video and MPEG audio
# through TOPIC_bench (given the streams and a scratch folder as TOPIC_BENCH_VIDEO, _AUDIO and
# _OUT), against `ffmpeg -c copy -f dvd` into a REF_EXT file on the same streams, in one run;
# prints both times (ours the mean of BENCHMARK's three runs) and their ratio.
dvd_against_ffmpeg() {
  local build=$1 topic=$2 ext=$3 benchmark=$4 label=$5
  local bin data video audio out best ours var
  bin=$(bench_binary "$build" "${topic}_bench")
  data=$build/bench-data
  mkdir -p "$data"
  video=$data/$topic-pal-60s.m2v
  audio=$data/$topic-tone-60s.mp2
  make_pal_m2v "$video"
  make_tone_mp2 "$audio"
  out=$(mktemp -d "/dev/shm/tv3-$topic-bench-XXXXXX")
  # shellcheck disable=SC2064 # the folder is known now; the trap runs after this function
  trap "rm -rf '$out'" EXIT

  best=$(best_ns 3 ffmpeg -v error -y -nostdin -i "$video" -i "$audio" -c copy -f dvd "$out/ref.$ext")
  echo "ffmpeg -f dvd: $((best / 1000000)) ms"

  var=$(tr '[:lower:]' '[:upper:]' <<<"$topic")_BENCH
  ours=$(env "${var}_VIDEO=$video" "${var}_AUDIO=$audio" "${var}_OUT=$out" "$bin" \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="$benchmark" '$0 ~ name {print $3}')
  echo "$label (mean of 3): ${ours} ms"
  awk -v o="$ours" -v r="$((best / 1000000))" 'BEGIN { if (r > 0) printf "ratio ours/ffmpeg: %.2f\n", o / r }'
}

# route_bench_setup BUILD NAME: the route benches' common start. Checks the tools they call,
# makes the scratch folder $work (in memory where it can, as outputs of a few hundred MB would
# otherwise measure the disk; removed on exit) and installs the program there as a user does,
# with the machine store of the installed prefix: $program, $examples, and an empty home,
# configuration and temporary folder for it.
route_bench_setup() {
  local tool scratch=/dev/shm
  for tool in ffmpeg dvdauthor taskset /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
  [ -d "$scratch" ] && [ -w "$scratch" ] || scratch=${TMPDIR:-/tmp}
  work=$(mktemp -d "$scratch/tv3-$2-bench-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cmake --install "$1" --prefix "$work/install" >/dev/null
  program=$work/install/bin/Transvue3
  examples=$work/install/share/transvue3/examples
  mkdir -p "$work/home" "$work/config" "$work/tmp"
}
