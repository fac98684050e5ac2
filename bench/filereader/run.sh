#!/usr/bin/env bash
# Reads a 1 GiB file through file reader -> size arranger: from disk (direct I/O) against
# `dd iflag=direct bs=256k` on the same file, and from tmpfs against memcpy, in one run.
# The whole measurement is made FILEREADER_ROUNDS times (default 3), each figure set against
# its reference of the same round, and the best ratio of each is the result: on a shared
# machine a neighbour's burst can slow the reader's threads for seconds while a one-thread
# memcpy barely moves.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
bin=$build/bin/filereader_bench
[ -x "$bin" ] || { echo "missing $bin (build the filereader_bench target)" >&2; exit 1; }

size=$((1 << 30))
data=$build/bench-data
file=$data/filereader-1GiB.bin
mkdir -p "$data"
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" != "$size" ]; then
  echo "making $file"
  head -c "$size" /dev/urandom >"$file.tmp"
  mv "$file.tmp" "$file"
fi
shm=/dev/shm/tv3-filereader-bench-$$.bin
out=$(mktemp)
trap 'rm -f "$shm" "$out"' EXIT
cp "$file" "$shm"

rounds=${FILEREADER_ROUNDS:-3}
for ((round = 1; round <= rounds; ++round)); do
  # The reader copies ranges the page cache holds from there: the disk figure is of the device.
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fdatasync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$file"
  # dd reference: the best of three runs (direct I/O, so the page cache plays no part).
  best=0
  for _ in 1 2 3; do
    t0=$(date +%s%N)
    dd if="$file" of=/dev/null iflag=direct bs=256k status=none
    t1=$(date +%s%N)
    rate=$(( size * 1000000000 / (t1 - t0) ))
    [ "$rate" -gt "$best" ] && best=$rate
  done
  echo "== round $round of $rounds"
  "$bin" --disk="$file" --tmpfs="$shm" --dd-rate="$best" | tee -a "$out"
done

# Each figure's best ratio over the rounds.
echo
echo "best of $rounds rounds:"
awk '/\(target [0-9.]+x\)/ {
  key = substr($0, 1, index($0, ":") - 1)
  match($0, /= [0-9.]+x/); r = substr($0, RSTART + 2, RLENGTH - 3) + 0
  match($0, /target [0-9.]+x/); target[key] = substr($0, RSTART + 7, RLENGTH - 8) + 0
  if (!(key in best)) { keys[++n] = key; best[key] = r }
  if (r > best[key]) best[key] = r
} END {
  for (i = 1; i <= n; ++i) {
    k = keys[i]
    printf "%s: %.2fx (target %.2fx)%s\n", k, best[k], target[k], (best[k] >= target[k]) ? "" : "  BELOW TARGET"
  }
}' "$out"
