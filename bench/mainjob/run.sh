#!/usr/bin/env bash
# The main job against the usual command-line route, on the same 30 s of MPEG-2 1920x1080i
# 29.97 with 8-channel 24-bit SMPTE 302M, in one run: our program as the demo runs it (headless,
# the shipped DVD project, a VOB set) beside `ffmpeg -target ntsc-dvd -ac 2` followed by
# `dvdauthor`. Each side runs pinned to one, two and four of the cores this process may use
# (`taskset -c`) and unpinned, ours and theirs run after run in turn, the best of MAINJOB_RUNS
# (default 2) for each: the wall time, the CPU seconds of the whole process tree and, for ours,
# the peak memory of the tree (each page once), sampled from /proc every 50 ms. A 120 s source is then
# run once for its peak memory (MAINJOB_LONG=0 leaves it out).
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
program=$(bench_binary "$build" Transvue3)
[ -f "$build/bin/VNTKRNL.so" ] || { echo "missing $build/bin/VNTKRNL.so" >&2; exit 1; }
runs=${MAINJOB_RUNS:-2}

data=$build/bench-data
mkdir -p "$data"
ts=$data/mainjob-1080i-302m-30s.ts
make_1080i_302m "$ts" 30

work=$(mktemp -d "${TMPDIR:-/tmp}/tv3-mainjob-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
run_store "$work" "$build"
# Our runs encode on the grid's worker processes, as many as the free memory allows, as the
# program does by default. MAINJOB_SLOTS=1 has them encode on slots in the program's own
# process instead ("dynamic_encoders" 0); MAINJOB_SLOTS=both runs the two in turn, the slots as
# a side of their own ("slots", with its time against the workers').
slots_system=$work/system-slots
mkdir -p "$slots_system"
cp "$TRANSVUE_SYSTEM_DIR/registry-machine.reg" "$slots_system/"
printf '[SOFTWARE\\Veltrane\\Transvue 3\\Grid]\n"dynamic_encoders"=dword:00000000\n' \
  >>"$slots_system/registry-machine.reg"
if [ "${MAINJOB_SLOTS:-0}" = 1 ]; then
  export TRANSVUE_SYSTEM_DIR=$slots_system
fi
# MAINJOB_BEFORE=BUILD_DIR adds a side "before": the same job on that tree's program, engine and
# plug-ins (its bin/ and lib/transvue3/plugins/), run in turn with ours, so that a change is
# measured against the tree it started from in one run.
before_system=$work/system-before
if [ -n "${MAINJOB_BEFORE:-}" ]; then
  before_dir=$(cd "$MAINJOB_BEFORE" && pwd)
  [ -x "$before_dir/bin/Transvue3" ] || { echo "missing $before_dir/bin/Transvue3" >&2; exit 1; }
  mkdir -p "$before_system"
  BEFORE_ENGINE=$before_dir/bin/VNTKRNL.so awk '/^"KernelDLL"=/ {
      e = ENVIRON["BEFORE_ENGINE"]; gsub(/\\/, "\\\\", e); gsub(/"/, "\\\"", e)
      print "\"KernelDLL\"=sz:\"" e "\""; next } { print }' \
    "$TRANSVUE_SYSTEM_DIR/registry-machine.reg" >"$before_system/registry-machine.reg"
fi
# With both, the other tree's slots run too ("before_slots").
before_slots_system=$work/system-before-slots
if [ -n "${MAINJOB_BEFORE:-}" ] && [ "${MAINJOB_SLOTS:-0}" = both ]; then
  mkdir -p "$before_slots_system"
  cp "$before_system/registry-machine.reg" "$before_slots_system/"
  printf '[SOFTWARE\\Veltrane\\Transvue 3\\Grid]\n"dynamic_encoders"=dword:00000000\n' \
    >>"$before_slots_system/registry-machine.reg"
fi

# The cores this process may run on, from its affinity mask; the pinned runs take the last ones.
mapfile -t allowed < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
cores_list() {
  local n=$1 i out=""
  for ((i = ${#allowed[@]} - n; i < ${#allowed[@]}; ++i)); do out+="${out:+,}${allowed[i]}"; done
  echo "$out"
}
all_cores=$(cores_list "${#allowed[@]}")
# Where a core is left over beside the four the pinned runs take, the bench itself (the memory
# sampler's processes, twenty a second) runs there, not on the cores being measured; the
# unpinned runs are then given every allowed core explicitly.
if [ "${#allowed[@]}" -gt 4 ]; then taskset -cp "${allowed[0]}" $$ >/dev/null; fi

# tree_memory_kb PID: the memory PID and all its descendants hold, in kB, each page once: the
# private pages of every process (from /proc/PID/smaps_rollup) and the shared pages of the one
# that maps the most of them. Summing resident sizes would count twice what the grid's worker
# processes share with the program (their picture sections and the libraries both load).
tree_memory_kb() {
  local total=0 shared=0 p private s kids
  local todo=("$1")
  while [ ${#todo[@]} -gt 0 ]; do
    p=${todo[0]}
    todo=("${todo[@]:1}")
    read -r private s < <(awk '/^Rss:/ { r = $2 } /^Shared_(Clean|Dirty):/ { sh += $2 }
      END { print r - sh, sh + 0 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo "0 0")
    total=$((total + ${private:-0}))
    [ "${s:-0}" -gt "$shared" ] && shared=$s
    kids=$(cat /proc/"$p"/task/*/children 2>/dev/null || true)
    for k in $kids; do todo+=("$k"); done
  done
  echo $((total + shared))
}

# timed PIN OUTFILE COMMAND...: runs COMMAND (under taskset when PIN names cores) and writes
# "wall_ns cpu_seconds peak_kb" into OUTFILE; the CPU seconds are those of every process of the
# tree that was waited for.
timed() {
  local pin=$1 outfile=$2 t0 t1 pid kb peak=0 status=0
  shift 2
  local pre=(taskset -c "${pin:-$all_cores}")
  t0=$(date +%s%N)
  /usr/bin/time -f "%U %S" -o "$outfile.cpu" "${pre[@]}" "$@" >/dev/null 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    kb=$(tree_memory_kb "$pid")
    [ "$kb" -gt "$peak" ] && peak=$kb
    sleep 0.05
  done
  wait "$pid" || status=$?
  t1=$(date +%s%N)
  awk -v w=$((t1 - t0)) -v p="$peak" '{ printf "%.0f %.2f %d\n", w, $1 + $2, p }' "$outfile.cpu" \
    >"$outfile"
  return "$status"
}

ours() {  # ours SOURCE OUTDIR
  mkdir -p "$2"
  "$program" /Nouser "/Log:$2/job.log" "/Targetdir:$2" /Start /Closeapp "$root/examples/demo.TVP" "$1"
}
theirs() {  # theirs SOURCE OUTDIR
  mkdir -p "$2"
  ffmpeg -v error -y -nostdin -i "$1" -target ntsc-dvd -ac 2 "$2/title.mpg" &&
    VIDEO_FORMAT=NTSC dvdauthor -o "$2/dvd" -t "$2/title.mpg" 2>/dev/null &&
    VIDEO_FORMAT=NTSC dvdauthor -o "$2/dvd" -T 2>/dev/null
}
slots() {  # slots SOURCE OUTDIR
  TRANSVUE_SYSTEM_DIR=$slots_system ours "$@"
}
before() {  # before SOURCE OUTDIR
  TRANSVUE_SYSTEM_DIR=$before_system TRANSVUE_PLUGIN_DIR=$before_dir/lib/transvue3/plugins \
    program=$before_dir/bin/Transvue3 ours "$@"
}
before_slots() {  # before_slots SOURCE OUTDIR
  TRANSVUE_SYSTEM_DIR=$before_slots_system TRANSVUE_PLUGIN_DIR=$before_dir/lib/transvue3/plugins \
    program=$before_dir/bin/Transvue3 ours "$@"
}
export -f ours theirs slots before before_slots
export program root slots_system before_system before_slots_system before_dir=${before_dir:-}

# run_once SIDE PIN SOURCE: one run of SIDE, its figures in $work/figures ("wall_ns cpu_s
# peak_kb"); exits on a failed run or a run of ours that wrote no VOB set.
run_once() {
  local side=$1 pin=$2 src=$3 out=$work/$1-run
  rm -rf "$out"
  if ! timed "$pin" "$work/figures" bash -c "$side \"\$0\" \"\$1\"" "$src" "$out"; then
    echo "$side run failed (cores ${pin:-all}):" >&2
    cat "$out/job.log" >&2 2>/dev/null || true
    exit 1
  fi
  if [ "$side" != theirs ] && [ -z "$(find "$out" -name VTS_01_1.VOB -print -quit)" ]; then
    echo "our run wrote no VOB set:" >&2
    cat "$out/job.log" >&2 || true
    exit 1
  fi
  if [ "$side" != theirs ]; then
    find "$out" -name 'VTS_01_*.VOB' | sort | xargs cat | md5sum | cut -d' ' -f1 >"$work/$side.md5"
  fi
  rm -rf "$out"
}

# measure PIN SOURCE SIDE...: the sides in turn, MAINJOB_RUNS times, so that a change in the
# machine's load falls on all alike; for each side the best wall time with that run's CPU
# seconds, the highest peak memory of its runs and the median CPU seconds of its runs (less
# swayed by a loaded machine than any one run's), as "wall_s cpu_s peak_mb median_cpu_s" in
# $work/SIDE.
measure() {
  local pin=$1 src=$2 i side w c p median
  shift 2
  declare -A best=() cpu=() peak=() cpus=()
  for ((i = 0; i < runs; ++i)); do
    for side in "$@"; do
      run_once "$side" "$pin" "$src"
      read -r w c p <"$work/figures"
      if [ -z "${best[$side]:-}" ] || [ "$w" -lt "${best[$side]}" ]; then
        best[$side]=$w cpu[$side]=$c
      fi
      [ "$p" -gt "${peak[$side]:-0}" ] && peak[$side]=$p
      cpus[$side]+="$c "
    done
  done
  for side in "$@"; do
    median=$(tr ' ' '\n' <<<"${cpus[$side]}" | sed '/^$/d' | sort -g |
      awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    awk -v w="${best[$side]}" -v c="${cpu[$side]}" -v p="${peak[$side]}" -v m="$median" \
      'BEGIN { printf "%.2f %.2f %.0f %.3f\n", w / 1e9, c, p / 1024, m }' >"$work/$side"
  done
}

# report LABEL OURS THEIRS TARGET: one line of figures with the ratio against its target.
report() {
  local label=$1 target=$4 ow oc om tw tc
  read -r ow oc om _ <<<"$2"
  read -r tw tc _ <<<"$3"
  awk -v l="$label" -v ow="$ow" -v oc="$oc" -v om="$om" -v tw="$tw" -v tc="$tc" -v t="$target" \
    'BEGIN {
      r = ow / tw
      printf "%-10s ours %6.2f s %6.1f CPU s %4d MB | theirs %6.2f s %6.1f CPU s | wall ratio %.2f",
        l, ow, oc, om, tw, tc, r
      if (t != "") printf " (target at most %.2f: %s)", t, r <= t ? "met" : "MISSED"
      printf "\n"
    }'
}

# against LABEL SIDE BASE: SIDE's wall, CPU and memory against BASE's, and the ratio of their
# median CPU seconds.
against() {
  local sw sc sm smc bw bc bm bmc
  read -r sw sc sm smc <<<"$2"
  read -r bw bc bm bmc <<<"$3"
  awk -v l="$1" -v sw="$sw" -v sc="$sc" -v sm="$sm" -v smc="$smc" -v bw="$bw" -v bc="$bc" \
    -v bm="$bm" -v bmc="$bmc" 'BEGIN {
    printf "  %s: wall %.2f, CPU %.2f (median %.3f), memory %d MB against %d MB\n", l, sw / bw,
      sc / bc, smc / bmc, sm, bm
  }'
}

# same_as_workers SIDE: whether SIDE's VOB set has the bytes of ours.
same_as_workers() {
  if [ "$(cat "$work/$1.md5")" = "$(cat "$work/ours.md5")" ]; then
    echo "  $1: VOB set md5 the same as the workers'"
  else
    echo "  $1: VOB set md5 $(cat "$work/$1.md5"), the workers' $(cat "$work/ours.md5"): DIFFERENT"
  fi
}

echo "main job, 30 s of 1080i with 8 x 302M into a DVD VOB set; cores allowed: ${#allowed[@]}"
unpinned_ours="" unpinned_theirs=""
# MAINJOB_CORES (say "2") runs only those pinned core counts, 0 meaning unpinned.
for n in ${MAINJOB_CORES:-1 2 4 0}; do
  if [ "$n" -gt "${#allowed[@]}" ]; then continue; fi
  pin="" label="unpinned" target=0.5
  if [ "$n" -gt 0 ]; then
    pin=$(cores_list "$n") label="$n core(s)" target=""
    [ "$n" -eq 1 ] && target=0.9
    [ "$n" -eq 2 ] && target=0.6
  fi
  sides=(ours)
  [ -n "${MAINJOB_BEFORE:-}" ] && sides+=(before)
  [ "${MAINJOB_SLOTS:-0}" = both ] && sides+=(slots)
  [ -n "${MAINJOB_BEFORE:-}" ] && [ "${MAINJOB_SLOTS:-0}" = both ] && sides+=(before_slots)
  measure "$pin" "$ts" "${sides[@]}" theirs
  o=$(cat "$work/ours") t=$(cat "$work/theirs")
  report "$label" "$o" "$t" "$target"
  if [ -n "${MAINJOB_BEFORE:-}" ]; then
    report "  before" "$(cat "$work/before")" "$t" "$target"
    against "now / before" "$o" "$(cat "$work/before")"
    if [ "$(cat "$work/ours.md5")" = "$(cat "$work/before.md5")" ]; then
      echo "  VOB set md5 $(cat "$work/ours.md5"), the same before and now"
    else
      echo "  VOB set md5 now $(cat "$work/ours.md5"), before $(cat "$work/before.md5"): DIFFERENT"
    fi
  fi
  if [ "${MAINJOB_SLOTS:-0}" = both ]; then
    report "  slots" "$(cat "$work/slots")" "$t" "$target"
    against "workers / slots" "$o" "$(cat "$work/slots")"
    same_as_workers slots
    if [ -n "${MAINJOB_BEFORE:-}" ]; then
      report "  before, slots" "$(cat "$work/before_slots")" "$t" "$target"
      against "before: workers / slots" "$(cat "$work/before")" "$(cat "$work/before_slots")"
      against "slots now / before" "$(cat "$work/slots")" "$(cat "$work/before_slots")"
      same_as_workers before_slots
    fi
  fi
  [ "$n" -eq 0 ] && unpinned_ours=$o unpinned_theirs=$t
done
if [ -n "$unpinned_ours" ]; then
  read -r _ oc om _ <<<"$unpinned_ours"
  read -r _ tc _ <<<"$unpinned_theirs"
  awk -v oc="$oc" -v tc="$tc" -v om="$om" 'BEGIN {
    r = oc / tc
    printf "CPU seconds ours/theirs (unpinned): %.2f (target at most 0.90: %s)\n", r, r <= 0.9 ? "met" : "MISSED"
    printf "peak memory of our process tree, 30 s source: %d MB (limit 256 MB: %s)\n", om, om < 256 ? "met" : "MISSED"
  }'
fi

if [ "${MAINJOB_LONG:-1}" != 0 ]; then
  long=$data/mainjob-1080i-302m-120s.ts
  make_1080i_302m "$long" 120
  runs=1
  measure "" "$long" ours
  read -r lw _ lm _ <"$work/ours"
  awk -v w="$lw" -v m="$lm" 'BEGIN {
    printf "peak memory of our process tree, 120 s source: %d MB in %.1f s (limit 256 MB: %s)\n", m, w, m < 256 ? "met" : "MISSED"
  }'
fi
