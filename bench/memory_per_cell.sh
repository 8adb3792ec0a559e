#!/usr/bin/env bash
# Peak memory of elevshift and elevalign against the size of the pair: each
# program under /usr/bin/time -v on generated square pairs of two sizes, with
# a mask that marks every cell (the most stable cells, the most memory), and
# the fixed bytes and bytes per cell of the line through the two peaks, beside
# the need the program plans for the larger pair (its --plan, what its memory
# check and elevbatch go by), which must not be less than the peak.
#
# With THREADS set, then the peaks on the larger pair with memory=MEMORY at
# each thread count against the bound that the README states for a run with
# memory=: memory= plus the plan's host plus 64 MiB.
#
# usage: bench/memory_per_cell.sh [build=BUILD_DIR]
#   SIZES="1000 3000"  the two sizes (rows = columns)
#   THREADS=""         thread counts of the bound's table, such as "2 15 64 256"
#   MEMORY=64          memory= of those runs, in MiB
set -euo pipefail
bench_programs="elevshift/elevshift elevalign/elevalign hostgis/hostgis-region bench/samplepair"
source "$(dirname "${BASH_SOURCE[0]}")/build_dir.sh"
read -r small large <<<"${SIZES:-1000 3000}"

dir="$(mktemp -d /tmp/memory-per-cell-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
export ORVANE_MAPSET="$dir"

# Peak resident bytes of the command.
peak() {
  local kb
  kb="$(/usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1)"
  echo $((kb * 1024))
}

# The command line of program $1 on the pair of size $2.
command_of() {
  local p="p$2"
  if [ "$1" = elevshift ]; then
    echo "$build/elevshift/elevshift" sfm="${p}_mov" lidar="${p}_ref" stable_mask="${p}_full" \
      output="${p}_out" --overwrite --quiet
  else
    echo "$build/elevalign/elevalign" reference="${p}_ref" source="${p}_mov" mask="${p}_full" \
      output="${p}_out" --overwrite --quiet
  fi
}

# Peak bytes of program $1 on the pair of size $2.
run() {
  [ "$1" = elevshift ] || "$build/hostgis/hostgis-region" raster="p$2_ref"
  # shellcheck disable=SC2046 # the words of the command line hold no blank
  peak $(command_of "$1" "$2")
}

# The bytes program $1 plans to need on the pair of size $2.
planned() {
  [ "$1" = elevshift ] || "$build/hostgis/hostgis-region" raster="p$2_ref"
  # shellcheck disable=SC2046
  $(command_of "$1" "$2") --plan | sed -n 's/^need=//p'
}

for n in "$small" "$large"; do
  "$build/bench/samplepair" dir="$dir" prefix="p$n" rows="$n" cols="$n" res=2 seed=7 \
    dx=3 dy=-2 dz=1.5 yaw=0.2 >/dev/null
  gdal_create -q -if "$dir/p${n}_ref.tif" -bands 1 -burn 1 -ot Byte "$dir/p${n}_full.tif"
done

printf '%-10s %14s %14s %14s %12s %14s\n' program "peak $small^2" "peak $large^2" "plan $large^2" \
  "fixed MB" "bytes/cell"
for program in elevshift elevalign; do
  a="$(run "$program" "$small")"
  b="$(run "$program" "$large")"
  c="$(planned "$program" "$large")"
  awk -v p="$program" -v a="$a" -v b="$b" -v c="$c" -v s="$small" -v l="$large" 'BEGIN {
    per = (b - a) / (l * l - s * s)
    printf "%-10s %11.0f MB %11.0f MB %11.0f MB %12.1f %14.2f\n", p, a / 1e6, b / 1e6, c / 1e6,
      (a - per * s * s) / 1e6, per
  }'
done

[ -n "${THREADS:-}" ] || exit 0
memory="${MEMORY:-64}"
printf '\n%-10s %8s %12s %12s %12s\n' program threads "peak MiB" "host MiB" "bound MiB"
for program in elevshift elevalign; do
  for t in $THREADS; do
    [ "$program" = elevshift ] || "$build/hostgis/hostgis-region" raster="p${large}_ref"
    # shellcheck disable=SC2046
    host="$($(command_of "$program" "$large") memory="$memory" threads="$t" --plan |
      sed -n 's/^host=//p')"
    # shellcheck disable=SC2046
    p="$(peak $(command_of "$program" "$large") memory="$memory" threads="$t")"
    printf '%-10s %8d %12d %12d %12d\n' "$program" "$t" $((p >> 20)) $((host >> 20)) \
      $((memory + (host >> 20) + 64))
  done
done
