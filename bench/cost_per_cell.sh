#!/usr/bin/env bash
# Time and peak memory per cell of elevshift and elevalign against the size
# of the pair, with the arrays in memory and in work files: each program
# under /usr/bin/time on generated square pairs (the parameters of
# elevshift_bench.sh), once with its defaults and once with each memory=
# setting asked for, in turn, ROUNDS times (the transform files go to the
# mapset); the median wall time, the
# nanoseconds per cell, the largest peak resident memory (MiB), whether the run
# went to work files, and whether its transform file is the one of the run
# with its defaults, byte for byte.
#
# usage: bench/cost_per_cell.sh [build=BUILD_DIR]
#   SIZES="2000 8000"   sizes of the pairs (rows = columns)
#   MEMORY="512"        memory= settings beside the defaults ("" for none)
#   ROUNDS=3            runs of each setting
#   THREADS=2           the threads answer
#   PROGRAMS="elevshift elevalign"
#   BENCH_ROOT=DIR      where the pairs are made once and kept, DIR/SIZE;
#                       without it a temporary directory is made and removed
#   TMPDIR              where the work files go
set -euo pipefail
bench_programs="elevshift/elevshift elevalign/elevalign hostgis/hostgis-region bench/samplepair"
source "$(dirname "${BASH_SOURCE[0]}")/build_dir.sh"
sizes="${SIZES:-2000 8000}"
settings="${MEMORY-512}"
rounds="${ROUNDS:-3}"
threads="${THREADS:-2}"
programs="${PROGRAMS:-elevshift elevalign}"

if [ -n "${BENCH_ROOT:-}" ]; then
  root="$BENCH_ROOT"
else
  root="$(mktemp -d /tmp/cost-per-cell-XXXXXX)"
  trap 'rm -rf "$root"' EXIT
fi

# The pair of size $1 in its own mapset, made once.
pair_dir() {
  local dir="$root/$1"
  mkdir -p "$dir"
  if [ ! -f "$dir/big_ref.tif" ]; then
    "$build/bench/samplepair" dir="$dir" prefix=big rows="$1" cols="$1" res=1 seed=42 \
      dx=0.37 dy=-0.21 dz=1.25 >/dev/null
  fi
  echo "$dir"
}

# Runs program $1 in mapset $2 with more options $3 (words), tagged $4;
# prints "seconds peak_kb files".
run_once() {
  local program="$1" dir="$2" more="$3" tag="$4" args timing
  if [ "$program" = elevshift ]; then
    args="sfm=big_mov lidar=big_ref stable_mask=big_mask output=cpc_$tag transform_output=cpc_$tag.txt"
  else
    args="reference=big_ref source=big_mov mask=big_mask output=cpc_$tag transform_out=cpc_$tag.txt"
  fi
  # shellcheck disable=SC2086 # the options are words without blanks
  timing="$(cd "$dir" && ORVANE_MAPSET="$dir" /usr/bin/time -f 'TIME %e %M' "$build/$program/$program" $args \
    threads="$threads" $more --overwrite 2>&1 | tr '\r' '\n')"
  local files=memory
  grep -q 'go to work files' <<<"$timing" && files=files
  echo "$(sed -n 's/^TIME //p' <<<"$timing") $files"
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '%-10s %6s %8s %9s %9s %10s %8s %s\n' program size memory seconds ns/cell "peak MiB" path \
  same-transform
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for size in $sizes; do
  dir="$(pair_dir "$size")"
  ORVANE_MAPSET="$dir" "$build/hostgis/hostgis-region" raster=big_ref
  for program in $programs; do
    declare -A times=() peaks=() paths=()
    for round in $(seq "$rounds"); do
      for setting in default $settings; do
        more=""
        [ "$setting" = default ] || more="memory=$setting"
        read -r seconds peak path < <(run_once "$program" "$dir" "$more" "$setting")
        times[$setting]+="$seconds "
        [ "${peaks[$setting]:-0}" -ge "$peak" ] || peaks[$setting]="$peak"
        paths[$setting]="$path"
      done
    done
    for setting in default $settings; do
      seconds="$(tr ' ' '\n' <<<"${times[$setting]}" | grep . | median)"
      same=yes
      cmp -s "$dir/cpc_default.txt" "$dir/cpc_$setting.txt" || same=NO
      printf '%-10s %6s %8s %9.2f %9.1f %10d %8s %s\n' "$program" "$size" "$setting" "$seconds" \
        "$(awk -v s="$seconds" -v n="$size" 'BEGIN { print s * 1e9 / (n * n) }')" \
        $((peaks[$setting] / 1024)) "${paths[$setting]}" "$same"
    done
    unset times peaks paths
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
