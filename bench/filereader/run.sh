#!/usr/bin/env bash
# Reads a 1 GiB file through file reader -> size arranger: from disk (direct I/O) against
# `dd iflag=direct bs=256k` on the same file, and from tmpfs against memcpy, in one run.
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
trap 'rm -f "$shm"' EXIT
cp "$file" "$shm"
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

"$bin" --disk="$file" --tmpfs="$shm" --dd-rate="$best"
