#!/usr/bin/env bash
# Full HD colour conversions between YUY2 and the RGB forms, portable level against SSE2, and
# SSE2 against a memcpy of the RGB frame (the larger of the two frames each conversion moves).
# Targets: SSE2 at least 4x the portable level, and at most 3x the memcpy.
# Usage: run.sh <build folder>
set -euo pipefail
build=${1:?usage: run.sh <build folder>}
bench="$build/bin/kvt_bench"
[ -x "$bench" ] || { echo "kvt_bench not built in $build" >&2; exit 1; }

csv=$("$bench" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null)

echo "$csv" | awk -F, '
  /_median"?,/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    t = $3; unit = $5
    if (unit == "ns") t /= 1e6; else if (unit == "us") t /= 1e3; else if (unit == "s") t *= 1e3
    ms[name] = t
  }
  END {
    yuy2 = "Memcpy/4147200"; bgr = "Memcpy/6220800"; bgra = "Memcpy/8294400"
    printf "memcpy of a frame: YUY2 %.3f ms, BGR24 %.3f ms, BGRA32 %.3f ms\n", ms[yuy2], ms[bgr], ms[bgra]
    n = split("YUY2_BGRA32 YUY2_BGR24 BGRA32_YUY2 BGR24_YUY2", conv, " ")
    status = 0
    printf "%-12s %10s %10s %9s %12s %12s\n", "conversion", "level0 ms", "SSE2 ms", "speedup", "/memcpy RGB", "/memcpy YUY2"
    for (i = 1; i <= n; ++i) {
      c = conv[i]
      l0 = ms["Convert/" c "_L0"]; s2 = ms["Convert/" c "_SSE2"]
      rgb = (c ~ /BGRA32/) ? ms[bgra] : ms[bgr]
      speed = l0 / s2; vsRgb = s2 / rgb; vsYuy2 = s2 / ms[yuy2]
      ok = (speed >= 4 && vsRgb <= 3) ? "ok" : "MISSED"
      if (ok != "ok") status = 1
      printf "%-12s %10.3f %10.3f %8.2fx %11.2fx %11.2fx  %s\n", c, l0, s2, speed, vsRgb, vsYuy2, ok
    }
    exit status
  }'
