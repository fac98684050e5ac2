# Sourced by the benchmarks' run.sh scripts.

# bench_binary BUILD_DIR TARGET: the benchmark program, or a message and a failed exit when it is
# not built.
bench_binary() {
  local bin=$1/bin/$2
  [ -x "$bin" ] || { echo "missing $bin (build the $2 target)" >&2; exit 1; }
  echo "$bin"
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
