#!/usr/bin/env bash
# elevshift on a generated SIZE x SIZE pair (defaults, bilinear, no -k):
# the host's own read/write time (the floor), the program phase by phase, and the real
# program under /usr/bin/time -v (wall time, its ratio to the floor, peak
# memory per cell).
#
# usage: bench/elevshift_bench.sh [build=BUILD_DIR]
#   SIZE=8000        rows and columns of the pair
#   THREADS=N        the threads answer (default 0: every processor)
#   BENCH_DIR=DIR    mapset to use and keep (the pair is generated once);
#                    without it a temporary mapset is made and removed
set -euo pipefail
bench_programs="elevshift/elevshift bench/elevshift_phases bench/samplepair"
source "$(dirname "${BASH_SOURCE[0]}")/build_dir.sh"
size="${SIZE:-8000}"
threads="${THREADS:-0}"

if [ -n "${BENCH_DIR:-}" ]; then
  dir="$BENCH_DIR"
  mkdir -p "$dir"
else
  dir="$(mktemp -d /tmp/elevshift-bench-XXXXXX)"
  trap 'rm -rf "$dir"' EXIT
fi
export ORVANE_MAPSET="$dir"

if [ ! -f "$dir/big_ref.tif" ]; then
  echo "== generating a ${size} x ${size} pair in $dir"
  "$build/bench/samplepair" dir="$dir" prefix=big rows="$size" cols="$size" res=1 seed=42 \
    dx=0.37 dy=-0.21 dz=1.25
fi
echo "== truth"
grep -E '^d[xyz]=' "$dir/big_truth.txt"

echo "== host alone: read the 3 inputs, write 2 Float32 maps"
"$build/bench/elevshift_phases" prefix=big mode=host threads="$threads" | tee "$dir/host_alone.txt"

echo "== phases (same functions as the program, plus one extra fit, spread and warp)"
"$build/bench/elevshift_phases" prefix=big threads="$threads" 2>/dev/null

echo "== whole program"
log="$dir/elevshift_time.log"
/usr/bin/time -v "$build/elevshift/elevshift" sfm=big_mov lidar=big_ref stable_mask=big_mask \
  output=big_out threads="$threads" --overwrite 2>"$log"
grep -E 'Outer pass|Converged|WARNING' "$log" || true
wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")"
rss_kb="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")"
user="$(sed -n 's/.*User time (seconds): //p' "$log")"
sys="$(sed -n 's/.*System time (seconds): //p' "$log")"
echo "wall $wall  user ${user} s  sys ${sys} s"
# The floor: the host alone reading the inputs and writing the output maps,
# on the same threads.
awk -v wall="$wall" '/^host:/ { for (i = 1; i < NF; i++) if ($i == "wall") floor = $(i + 1) }
  END { n = split(wall, p, ":"); s = p[n] + (n > 1 ? 60 * p[n - 1] : 0)
        printf "whole program / floor (host alone) = %.2f / %.2f s = %.2f\n", s, floor, s / floor }' \
  "$dir/host_alone.txt"
awk -v kb="$rss_kb" -v n="$size" \
  'BEGIN { printf "peak RSS %.0f MB = %.1f bytes per cell\n", kb / 1024, kb * 1024 / (n * n) }'
