#!/usr/bin/env bash
# Every route of the program against the nearest ffmpeg command on the same input, in one run:
# our installed program (headless, an empty environment, the shipped project of the target)
# beside ffmpeg, both pinned with `taskset` to the same two cores and then to one core, rounds
# alternating ours and theirs so a change in the machine's load falls on both alike. For each
# route and core count it prints the median wall time and CPU seconds of each side, their
# ratios (the median of the rounds' own ratios) and each side's peak resident memory (the
# largest process, from /usr/bin/time), and "BELOW TARGET" with the figures missed where a
# route misses its targets: wall at most 0.7 of ffmpeg's on two cores (the main road 0.55)
# and 1.0 on one (the main road 0.8), CPU seconds at most 0.9 of ffmpeg's, peak memory under
# 256 MB.
#
# The routes into the DVD set are also measured against a second command, `-target ntsc-dvd`
# with the shipped project's picture structure (15-picture GOPs with two B pictures between
# anchors, field-adaptive motion and DCT, top field first, 9-bit DC), the stream ours writes;
# plain `-target ntsc-dvd` codes I and P pictures only, with frame DCT. Those lines are marked
# "same structure" and counted apart.
#
# Where a library both sides share does most of a route's work, the route also times that
# library alone on the same input and cores: libavcodec's decoding of the source's pictures for
# the H.264 and ProRes routes, LAME's coding of the same stereo mix for the MP3 route. No program
# calling that library can take less, so its line ("floor") says how far below ffmpeg's command
# any route of that kind can go.
#
# ROUTES_SECONDS (default 10) is the length of the made sources, ROUTES_ROUNDS (default 3) the
# rounds per route and core count, ROUTES_ONLY a space-separated list of route names to run.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
bench_binary "$build" Transvue3 >/dev/null
seconds=${ROUTES_SECONDS:-10}
rounds=${ROUTES_ROUNDS:-3}
# The routes' names, as the table below has them: a name in ROUTES_ONLY that is none of them
# would leave nothing measured and read as every target met.
route_names="main-road h264-aac prores 302m-mp3 dvd-title qt-avi"
for wanted in ${ROUTES_ONLY:-}; do
  case " $route_names " in
    *" $wanted "*) ;;
    *) echo "ROUTES_ONLY names no route: $wanted (the routes: $route_names)" >&2 && exit 2 ;;
  esac
done
route_bench_setup "$build" routes
mkdir -p "$work/fig"

# --- sources, made once in the build's bench-data folder

data=$build/bench-data
mkdir -p "$data"
pictures() {  # pictures SIZE: a moving test picture at 29.97 and a tone, $seconds long
  echo -f lavfi -i "testsrc2=size=$1:rate=30000/1001:duration=$seconds" \
    -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=$seconds"
}
make_source() {  # make_source FILE FFMPEG_ARGS...: FILE made from the arguments unless it is there
  local file=$1
  shift
  [ -e "$file" ] && return 0
  ffmpeg -v error -y -nostdin "$@" "$file.part" && mv "$file.part" "$file"
}
ts302m=$data/routes-1080i-302m-${seconds}s.ts
make_1080i_302m "$ts302m" "$seconds"
h264=$data/routes-1080i-h264-aac-${seconds}s.ts
# shellcheck disable=SC2046 # the lavfi inputs are words
make_source "$h264" $(pictures 1920x1080) -c:v libx264 -preset veryfast -b:v 15M -maxrate 20M \
  -bufsize 10M -g 15 -bf 2 -pix_fmt yuv420p -flags +ildct+ilme -x264opts tff=1 \
  -c:a aac -ac 2 -b:a 192k -f mpegts
prores=$data/routes-1080-prores-${seconds}s.mov
# shellcheck disable=SC2046
make_source "$prores" $(pictures 1920x1080) -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le \
  -c:a pcm_s24le -ac 2 -f mov
movie=$data/routes-dv-${seconds}s.mov
# shellcheck disable=SC2046
make_source "$movie" $(pictures 720x480) -aspect 4:3 -c:v dvvideo -pix_fmt yuv411p \
  -c:a pcm_s16le -ac 2 -f mov
title=$data/routes-dvd-title-${seconds}s
if [ ! -f "$title/VIDEO_TS/VIDEO_TS.IFO" ]; then
  rm -rf "$title" "$title.mpg"
  # shellcheck disable=SC2046
  ffmpeg -v error -y -nostdin $(pictures 720x480) -target ntsc-dvd -aspect 4:3 -ac 2 "$title.mpg"
  VIDEO_FORMAT=NTSC dvdauthor -o "$title" -t "$title.mpg" 2>/dev/null
  VIDEO_FORMAT=NTSC dvdauthor -o "$title" -T 2>/dev/null
  rm -f "$title.mpg"
fi

# The cores this process may use; the pinned runs take the last two, the bench itself (once
# the sources are made) the first when one is left over.
mapfile -t allowed < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
[ "${#allowed[@]}" -ge 2 ] || { echo "the route bench needs two cores" >&2; exit 1; }
last=${#allowed[@]}
two="${allowed[last - 2]},${allowed[last - 1]}" one="${allowed[last - 1]}"
if [ "$last" -gt 2 ]; then taskset -cp "${allowed[0]}" $$ >/dev/null; fi

# --- the sides

# ours PROJECT SOURCE OUTDIR: the installed program in an empty environment.
ours() {
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp" \
    "$program" /Nouser "/Log:$3/job.log" "/Targetdir:$3" /Start /Closeapp "$1" "$2"
}
# The nearest command for each target: the DVD set as `-target ntsc-dvd` and dvdauthor, the
# MP3 file with the target's LAME bit rate and quality (the same library on both sides), the
# AVI file with the target's pictures (uncompressed 720x480 BGR) and MP3 sound.
#
# Both sides of the MP3 route give LAME the same samples. ffmpeg names the eight channels of
# the 302M sound FL FR FC LFE BL BR DL DR and leaves the last pair out of a stereo mix, where
# our import names them 7.1 and mixes in the side pair too; LAME takes about a quarter longer
# on that mix than on ffmpeg's own. So ffmpeg's channels are named as ours, and its samples
# are 16-bit, as the MP3 target takes them.
theirs_dvd() {  # theirs_dvd SOURCE OUTDIR
  ffmpeg -v error -y -nostdin -i "$1" -target ntsc-dvd -ac 2 "$2/title.mpg" &&
    VIDEO_FORMAT=NTSC dvdauthor -o "$2/dvd" -t "$2/title.mpg" 2>/dev/null &&
    VIDEO_FORMAT=NTSC dvdauthor -o "$2/dvd" -T 2>/dev/null
}
# The project's picture structure, as `ffprobe`'s header trace of our VOB shows it.
theirs_dvd_same() {  # theirs_dvd_same SOURCE OUTDIR
  ffmpeg -v error -y -nostdin -i "$1" -target ntsc-dvd -g 15 -bf 2 -dc 9 -flags +ildct+ilme \
    -top 1 -ac 2 "$2/title.mpg" &&
    VIDEO_FORMAT=NTSC dvdauthor -o "$2/dvd" -t "$2/title.mpg" 2>/dev/null &&
    VIDEO_FORMAT=NTSC dvdauthor -o "$2/dvd" -T 2>/dev/null
}
theirs_mp3() {
  ffmpeg -v error -y -nostdin -i "$1" -vn -af "channelmap=channel_layout=7.1" -ac 2 -ar 48000 \
    -sample_fmt s16p -c:a libmp3lame -b:a 192k -compression_level 2 "$2/out.mp3"
}
# The shared library alone: decoding every picture (libavcodec's own threads), or LAME on the
# route's stereo mix, read from a WAV file made once.
floor_decode() {
  ffmpeg -v error -y -nostdin -i "$1" -an -f null -
}
floor_lame() {
  ffmpeg -v error -y -nostdin -i "$mix" -c:a libmp3lame -b:a 192k -compression_level 2 "$2/out.mp3"
}
theirs_avi() {
  ffmpeg -v error -y -nostdin -i "$1" -s 720x480 -c:v rawvideo -pix_fmt bgr24 -ac 2 -ar 48000 \
    -c:a libmp3lame -b:a 192k -compression_level 2 "$2/out.avi"
}

# The routes: name, our project, our source, their command, their source, what ours must
# write (a file name pattern), the two-core and one-core wall targets, and the shared library's
# floor command where there is one.
routes=(
  "main-road|demo.TVP|$ts302m|theirs_dvd|$ts302m|VTS_01_1.VOB|0.55|0.8"
  "h264-aac|demo.TVP|$h264|theirs_dvd|$h264|VTS_01_1.VOB|0.7|1.0|floor_decode"
  "prores|demo.TVP|$prores|theirs_dvd|$prores|VTS_01_1.VOB|0.7|1.0|floor_decode"
  "302m-mp3|mp3.TVP|$ts302m|theirs_mp3|$ts302m|*.mp3|0.7|1.0|floor_lame"
  "dvd-title|demo.TVP|$title/VIDEO_TS/VIDEO_TS.IFO|theirs_dvd|$title/VIDEO_TS/VTS_01_1.VOB|VTS_01_1.VOB|0.7|1.0"
  "qt-avi|avi.TVP|$movie|theirs_avi|$movie|*.avi|0.7|1.0"
)
selected() {
  [ -z "${ROUTES_ONLY:-}" ] && return 0
  case " $ROUTES_ONLY " in *" $1 "*) return 0 ;; esac
  return 1
}
# The MP3 route's floor reads its stereo mix from a file, made once where that route runs.
mix=$data/routes-1080i-302m-${seconds}s-stereo.wav
if selected 302m-mp3 && [ ! -e "$mix" ]; then
  ffmpeg -v error -y -nostdin -i "$ts302m" -vn -af "channelmap=channel_layout=7.1" -ac 2 \
    -ar 48000 -c:a pcm_s16le "$mix.part.wav" && mv "$mix.part.wav" "$mix"
fi

export -f ours theirs_dvd theirs_dvd_same theirs_mp3 theirs_avi floor_decode floor_lame
export work program mix

# run_one ROUTE PIN SIDE: one timed run, its "wall_s cpu_s peak_kb" appended to the route's
# figures; exits with the log when a run fails or ours writes nothing.
run_one() {
  local name project src cmd their_src expect floor pin=$2 side=$3 out=$work/out status=0
  IFS='|' read -r name project src cmd their_src expect _ _ floor <<<"$1"
  rm -rf "$out"
  mkdir -p "$out"
  local args=("$cmd" "$their_src" "$out")
  [ "$side" = ours ] && args=(ours "$examples/$project" "$src" "$out")
  [ "$side" = same ] && args=(theirs_dvd_same "$their_src" "$out")
  [ "$side" = floor ] && args=("$floor" "$their_src" "$out")
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" taskset -c "$pin" \
    bash -c '"$@"' _ "${args[@]}" >/dev/null 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$name: the $side run failed (cores $pin, status $status)" >&2
    [ "$side" = ours ] && cat "$out/job.log" >&2 2>/dev/null
    exit 1
  fi
  if [ "$side" = ours ] && [ -z "$(find "$out" -name "$expect" -print -quit)" ]; then
    echo "$name: our run wrote no $expect (cores $pin):" >&2
    cat "$out/job.log" >&2 2>/dev/null || true
    exit 1
  fi
  awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$work/time" >>"$work/fig/$name.$pin.$side"
  rm -rf "$out"
}

echo "routes against ffmpeg: ${seconds} s sources, median of $rounds rounds, cores $two and $one"
for ((round = 0; round < rounds; ++round)); do
  for route in "${routes[@]}"; do
    selected "${route%%|*}" || continue
    for pin in "$two" "$one"; do
      # Who goes first changes from round to round.
      sides=(ours theirs)
      [[ $route == *"|theirs_dvd|"* ]] && sides+=(same)
      [[ $route == *"|floor_"* ]] && sides+=(floor)
      if ((round % 2 == 1)); then sides=("${sides[@]:1}" ours); fi
      for side in "${sides[@]}"; do run_one "$route" "$pin" "$side"; done
    done
  done
done

# median FILE: the median wall and CPU seconds of the runs and the highest peak, in MB.
median() {
  local mid w c p
  mid=$((($(wc -l <"$1") + 1) / 2))
  w=$(sort -n -k1,1 "$1" | sed -n "${mid}p" | cut -d' ' -f1)
  c=$(sort -n -k2,2 "$1" | sed -n "${mid}p" | cut -d' ' -f2)
  p=$(sort -n -k3,3 "$1" | tail -n 1 | cut -d' ' -f3)
  echo "$w $c $((p / 1024))"
}

# paired A_FILE B_FILE: the median over the rounds of A's wall and CPU seconds over B's in the
# same round. The two runs of a round follow each other, so a change in the machine's speed
# between rounds (which moves both sides' times by a third here) falls out of each ratio.
paired() {
  paste -d' ' "$1" "$2" |
    awk '{ print ($4 > 0 ? $1 / $4 : 0), ($5 > 0 ? $2 / $5 : 0) }' >"$work/pairs"
  local mid r c
  mid=$((($(wc -l <"$work/pairs") + 1) / 2))
  r=$(sort -g -k1,1 "$work/pairs" | sed -n "${mid}p" | cut -d' ' -f1)
  c=$(sort -g -k2,2 "$work/pairs" | sed -n "${mid}p" | cut -d' ' -f2)
  echo "$r $c"
}

printf '%-10s %-5s | %8s %8s %6s | %7s %7s %5s | %6s %6s | %s\n' route cores "ours s" \
  "ffmpeg s" ratio "ours cpu" "ff cpu" ratio "our MB" "ff MB" verdict
misses=0 same_misses=0
# verdict NAME CORES OURS_FILE THEIRS_FILE TARGET LABEL: one line of figures and its verdict.
verdict() {
  local ow oc om tw tc tm r c
  read -r ow oc om <<<"$(median "$3")"
  read -r tw tc tm <<<"$(median "$4")"
  read -r r c <<<"$(paired "$3" "$4")"
  awk -v n="$1" -v k="$2" -v ow="$ow" -v oc="$oc" -v om="$om" -v tw="$tw" \
    -v tc="$tc" -v tm="$tm" -v t="$5" -v label="$6" -v r="$r" -v c="$c" 'BEGIN {
      miss = ""
      if (r > t) miss = miss sprintf(" wall %.3f > %.2f", r, t)
      if (c > 0.9) miss = miss sprintf(" CPU %.3f > 0.90", c)
      if (om >= 256) miss = miss sprintf(" memory %d MB", om)
      printf "%-10s %-5s | %8.2f %8.2f %6.2f | %7.2f %7.2f %5.2f | %6d %6d | %s%s\n", n, k, ow,
        tw, r, oc, tc, c, om, tm, miss == "" ? "met" : "BELOW TARGET:" miss, label
    }'
}
# floor_line NAME CORES FLOOR_FILE THEIRS_FILE TARGET: the shared library alone against ffmpeg's
# whole command, and whether the route's wall target is within reach of any program using it.
floor_line() {
  local fw fc fm tw tc tm r c
  read -r fw fc fm <<<"$(median "$3")"
  read -r tw tc tm <<<"$(median "$4")"
  read -r r c <<<"$(paired "$3" "$4")"
  awk -v n="$1" -v k="$2" -v fw="$fw" -v fc="$fc" -v fm="$fm" -v tw="$tw" -v tc="$tc" \
    -v tm="$tm" -v t="$5" -v r="$r" -v c="$c" 'BEGIN {
      printf "%-10s %-5s | %8.2f %8.2f %6.2f | %7.2f %7.2f %5.2f | %6d %6d | floor: %s\n", n, k,
        fw, tw, r, fc, tc, c, fm, tm,
        (r > t ? sprintf("the shared library alone takes %.2f > %.2f", r, t) : "below the target")
    }'
}
for route in "${routes[@]}"; do
  IFS='|' read -r name _ _ _ _ _ t2 t1 _ <<<"$route"
  selected "$name" || continue
  for pin in "$two" "$one"; do
    target=$t2 cores=2
    [ "$pin" = "$one" ] && target=$t1 cores=1
    line=$(verdict "$name" "$cores" "$work/fig/$name.$pin.ours" "$work/fig/$name.$pin.theirs" \
      "$target" "")
    echo "$line"
    case $line in *"BELOW TARGET"*) misses=$((misses + 1)) ;; esac
    if [ -f "$work/fig/$name.$pin.same" ]; then
      line=$(verdict "$name" "$cores" "$work/fig/$name.$pin.ours" "$work/fig/$name.$pin.same" \
        "$target" " (same structure)")
      echo "$line"
      case $line in *"BELOW TARGET"*) same_misses=$((same_misses + 1)) ;; esac
    fi
    [ -f "$work/fig/$name.$pin.floor" ] || continue
    floor_line "$name" "$cores" "$work/fig/$name.$pin.floor" "$work/fig/$name.$pin.theirs" "$target"
  done
done
echo "routes below target: $misses (against the same structure: $same_misses)"

# The H.264 route on four cores, against ffmpeg's own four threads.
# On the cores this run was given: the bench itself sits on the first one only.
if selected h264-4cores; then
  taskset -c "$(IFS=,; echo "${allowed[*]}")" "$root/bench/routes/four_cores.sh" "$build" || true
fi
