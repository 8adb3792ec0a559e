#!/usr/bin/env bash
# elevshift fitted to points against the same program fitted to the
# reference map, on one generated SIZE x SIZE pair: POINTS (about) points
# on tracks sampled from the reference (bench/track_points), then both runs
# under /usr/bin/time -v (wall time, peak memory) and their ratio.
#
# usage: bench/points_bench.sh [build=BUILD_DIR]
#   SIZE=8000        rows and columns of the pair (1 m cells)
#   POINTS=1000000   points wanted: tracks every SIZE^2 / (POINTS x 0.7) m, a
#                    point every 0.7 m
#   THREADS=N        the threads answer (default 0: every processor)
#   BENCH_DIR=DIR    mapset to use and keep (the pair is generated once)
set -euo pipefail
bench_programs="elevshift/elevshift bench/track_points bench/samplepair"
source "$(dirname "${BASH_SOURCE[0]}")/build_dir.sh"
size="${SIZE:-8000}"
points="${POINTS:-1000000}"
threads="${THREADS:-0}"

if [ -n "${BENCH_DIR:-}" ]; then
  dir="$BENCH_DIR"
  mkdir -p "$dir"
else
  dir="$(mktemp -d /tmp/points-bench-XXXXXX)"
  trap 'rm -rf "$dir"' EXIT
fi
export ORVANE_MAPSET="$dir"

if [ ! -f "$dir/big_ref.tif" ]; then
  echo "== generating a ${size} x ${size} pair in $dir"
  "$build/bench/samplepair" dir="$dir" prefix=big rows="$size" cols="$size" res=1 seed=42 \
    dx=0.37 dy=-0.21 dz=1.25 >/dev/null
fi
step=0.7
gap="$(awk -v s="$size" -v n="$points" -v st="$step" 'BEGIN { printf "%.3f", s * s / (n * st) }')"
"$build/bench/track_points" ref="$dir/big_ref.tif" out="$dir/tracks.csv" gap="$gap" step="$step" \
  sigma=0.1 length=20 seed=1
echo "== truth"
grep -E '^d[xyz]=' "$dir/big_truth.txt"

timed() {
  local name="$1"
  shift
  local log="$dir/$name.log"
  /usr/bin/time -v "$@" threads="$threads" --overwrite 2>"$log"
  grep -E 'Converged|Did not|Points:' "$log" || true
  local wall rss
  wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")"
  rss="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")"
  awk -v w="$wall" -v r="$rss" -v n="$name" 'BEGIN {
    k = split(w, p, ":"); s = 0; for (i = 1; i <= k; i++) s = s * 60 + p[i];
    printf "%s: wall %.2f s, peak %.0f MB\n", n, s, r / 1024 }' | tee "$dir/$name.figures"
}

echo "== fitted to the reference map"
timed raster "$build/elevshift/elevshift" sfm=big_mov lidar=big_ref stable_mask=big_mask \
  output=big_out
echo "== fitted to the points"
timed points "$build/elevshift/elevshift" sfm=big_mov points="$dir/tracks.csv" \
  points_crs=EPSG:32633 stable_mask=big_mask output=big_out_points
awk '/wall/ { gsub(",", ""); t[$1] = $3 } END {
  printf "points / raster wall time: %.2f\n", t["points:"] / t["raster:"] }' \
  "$dir/raster.figures" "$dir/points.figures"
