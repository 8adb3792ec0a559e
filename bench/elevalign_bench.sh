#!/usr/bin/env bash
# Times elevalign on a generated rigid pair (default 8000 x 8000 cells) with
# default options, with 1 and 2 threads: whole run, phases (from the time
# stamps of its progress messages), peak memory, and the in-process phase
# benchmark with the time per ICP iteration at each level beside the host's
# plain write of a map of the same size, and the floor: the host alone
# reading the inputs and writing the output map, with the run's ratio to it.
#
# usage: bench/elevalign_bench.sh [size=8000] [dir=/tmp/elevalign_bench] [build=BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
size=8000
dir=/tmp/elevalign_bench
build="${BUILD_DIR:-$root/build}"
for arg in "$@"; do
  case "$arg" in
    size=*) size="${arg#size=}" ;;
    dir=*) dir="${arg#dir=}" ;;
    build=*) build="${arg#build=}" ;;
    *) echo "usage: $0 [size=N] [dir=DIR] [build=BUILD_DIR]" >&2; exit 2 ;;
  esac
done
for exe in elevalign/elevalign hostgis/hostgis-region bench/samplepair bench/elevalign_phases; do
  [ -x "$build/$exe" ] || { echo "missing $build/$exe: build it first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package 'time')" >&2; exit 1; }

mkdir -p "$dir"
export ORVANE_MAPSET="$dir"
prefix="pair$size"
if [ ! -f "$dir/${prefix}_truth.txt" ]; then
  echo "generating a $size x $size pair in $dir ..."
  "$build/bench/samplepair" dir="$dir" prefix="$prefix" rows="$size" cols="$size" res=10 \
    seed=11 dx=6.5 dy=-4.2 dz=1.75 yaw=0.35 >/dev/null
fi
"$build/hostgis/hostgis-region" raster="${prefix}_ref"
cells=$((size * size))

stamp() { while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared; figures move with it)"
for threads in 1 2; do
  log="$dir/run_t$threads.log"
  echo "load average before the run with $threads thread(s): $(cut -d' ' -f1-3 /proc/loadavg)"
  start=$(date +%s.%N)
  /usr/bin/time -v "$build/elevalign/elevalign" reference="${prefix}_ref" source="${prefix}_mov" \
    output="aligned_t$threads" transform_out="$dir/transform_t$threads.txt" \
    stats_out="$dir/stats_t$threads.txt" threads="$threads" --overwrite 2>&1 | stamp >"$log"
  at() { grep -F "$1" "$log" | head -1 | cut -d' ' -f1; }
  t_normals=$(at "Computing target normals")
  t_icp=$(at "Running ICP")
  t_resample=$(at "Resampling source")
  t_end=$(at "Elapsed (wall clock)")
  rss_kb=$(grep -F "Maximum resident set size" "$log" | awk '{print $NF}')
  awk -v s="$start" -v n="$t_normals" -v i="$t_icp" -v r="$t_resample" -v e="$t_end" \
      -v rss="$rss_kb" -v cells="$cells" -v t="$threads" 'BEGIN {
    printf "elevalign threads=%d: whole run %.2f s (load %.2f, normals %.2f, ICP %.2f, resample+write %.2f), peak RSS %.0f MiB = %.1f bytes/cell\n",
      t, e - s, n - s, i - n, r - i, e - r, rss / 1024, rss * 1024 / cells }'
  echo "icp_phase_t$threads $(awk -v i="$t_icp" -v r="$t_resample" 'BEGIN{print r - i}')" >>"$dir/icp_times"
  awk -v s="$start" -v e="$t_end" 'BEGIN { print e - s }' >"$dir/whole_t$threads"
done
awk '/icp_phase_t1/ {a = $2} /icp_phase_t2/ {b = $2} END { printf "ICP phase speed-up with 2 threads: %.2fx\n", a / b }' \
  <(tail -2 "$dir/icp_times")
echo "transforms (1 and 2 threads) and truth:"
paste "$dir/transform_t1.txt" "$dir/transform_t2.txt" | tail -6
grep -E '^(tx|ty|tz|yaw)=' "$dir/${prefix}_truth.txt" | tr '\n' ' '; echo "(yaw in degrees)"

for threads in 1 2; do
  echo "--- in-process phases, threads=$threads (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  "$build/bench/elevalign_phases" reference="${prefix}_ref" source="${prefix}_mov" threads="$threads" |
    tee "$dir/phases_t$threads"
  # The floor: the host alone reading the inputs and writing the one output
  # map, on the same threads.
  awk -v whole="$(cat "$dir/whole_t$threads")" '
    /^load \(host reads\):/ { load = $4 } /^host plain write of one map:/ { write = $7 }
    END { printf "floor (host reads the inputs, writes one map) %.2f s; whole run / floor = %.2f\n",
                 load + write, whole / (load + write) }' "$dir/phases_t$threads"
done
