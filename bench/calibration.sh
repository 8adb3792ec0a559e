#!/usr/bin/env bash
# Calibration of the 95 % intervals of both programs: planted shifts on
# generated terrain with spatially correlated noise added to the moving
# surface, RUNS realisations per correlation length (noise of its own on
# one of TERRAINS generated pairs). For each length and
# each transform value it prints the share of runs whose interval holds the
# planted value, for the programs' block-bootstrap interval and, beside it,
# for the least-squares interval that takes every cell as independent
# (value +/- 1.96 se_independent of the record), and the median half-width
# and block side.
#
# The noise is a Gaussian random field of standard deviation SIGMA (m)
# whose correlation between cells r apart is exp(-r^2 / (2 L^2)), L the
# correlation length in cells (bench/grf_noise.cpp; L = 0: independent
# cells). The pair: samplepair terrain at 10 m cells, moving surface
# shifted by dx = 7 m, dy = -4 m and raised by dz = 1 m (elevalign: tx, ty,
# tz of the truth file, yaw 0).
#
# usage: bench/calibration.sh [build=BUILD_DIR]
#   LENGTHS="0 5 20 50"  correlation lengths (cells)
#   RUNS=200             realisations per length
#   SIGMA=1              noise (m)
#   PROGRAMS="elevshift elevalign"
#   TERRAINS=4           generated pairs per length
#   SIDE=N               rows and columns of every pair (default: by length)
#   ALIGN_OPTIONS=""     more options for elevalign (key=value words; with dof=6
#                        roll and pitch are counted too, planted 0)
#   OUT=DIR              where the per-run records and the table go (kept);
#                        default: a temporary directory, removed
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
for arg in "$@"; do
  case "$arg" in
    build=*) build="${arg#build=}" ;;
    *) echo "usage: $0 [build=BUILD_DIR]" >&2; exit 2 ;;
  esac
done
lengths="${LENGTHS:-0 5 20 50}"
runs="${RUNS:-200}"
sigma="${SIGMA:-1}"
programs="${PROGRAMS:-elevshift elevalign}"
for t in elevshift/elevshift elevalign/elevalign hostgis/hostgis-region bench/samplepair \
         bench/grf_noise; do
  [ -x "$build/$t" ] || { echo "missing $build/$t: build the project first" >&2; exit 1; }
done
command -v jq >/dev/null || { echo "needs jq" >&2; exit 1; }

if [ -n "${OUT:-}" ]; then
  out="$OUT"
  mkdir -p "$out"
else
  out="$(mktemp -d /tmp/calibration-XXXXXX)"
  trap 'rm -rf "$out"' EXIT
fi

# Grid side per length: small grids, larger for the longer lengths so that
# they hold at least nine blocks of four decorrelation distances (about
# 2.15 L each). With fewer (four blocks of 512 x 512 cells at L = 50) the
# bootstrap has too few blocks to tell the spread, and its Student's t with
# three degrees of freedom makes the intervals of the horizontal values too
# wide (99 to 99.5 % of the runs).
side_for() {
  if [ -n "${SIDE:-}" ]; then echo "$SIDE"; return; fi
  if [ "$1" -ge 40 ]; then echo 1536; elif [ "$1" -ge 10 ]; then echo 384; else echo 256; fi
}

# The terrains of a length: TERRAINS pairs, each generated once; run r
# adds its own noise to pair r mod TERRAINS.
terrains="${TERRAINS:-4}"
make_terrains() {
  local length="$1" t side
  side="$(side_for "$length")"
  for t in $(seq 0 $((terrains - 1))); do
    mkdir -p "$out/terrain_${length}_$t"
    "$build/bench/samplepair" dir="$out/terrain_${length}_$t" prefix=p rows="$side" \
      cols="$side" res=10 seed=$((1000 * length + t + 1)) dx=7 dy=-4 dz=1 noise=0 unstable=0 \
      holes=0 >/dev/null
  done
}

# One realisation: the pair, its noise, both programs; the records' values
# as one line per program: length run program name value se_independent
# ci_low ci_high block_cells planted.
one_run() {
  local length="$1" run="$2"
  local dir="$out/work_${length}_$run" terrain="$out/terrain_${length}_$((run % terrains))"
  rm -rf "$dir"
  mkdir -p "$dir"
  export ORVANE_MAPSET="$dir"
  cp "$terrain/p_ref.tif" "$terrain/p_mov.tif" "$terrain/p_mask.tif" "$terrain/p_truth.txt" "$dir/"
  "$build/bench/grf_noise" map="$dir/p_mov.tif" length="$length" sigma="$sigma" \
    seed=$((1000 * length + run + 1))
  local program
  for program in $programs; do
    if [ "$program" = elevshift ]; then
      "$build/elevshift/elevshift" sfm=p_mov lidar=p_ref stable_mask=p_mask output=o \
        report="$dir/shift.json" threads=1 --quiet 2>>"$dir/log" || true
      [ -r "$dir/shift.json" ] || continue
      for name in dz dx dy; do
        jq -r --arg n "$name" --arg planted "$(sed -n "s/^$name=//p" "$dir/p_truth.txt")" \
          --arg prefix "$length $run elevshift" \
          '"\($prefix) \($n) \(.transform[$n]) \(.uncertainty[$n].se_independent) \(.uncertainty[$n].ci95[0]) \(.uncertainty[$n].ci95[1]) \(.uncertainty.block_cells) \($planted)"' \
          "$dir/shift.json"
      done
    else
      "$build/hostgis/hostgis-region" raster=p_ref >/dev/null
      "$build/elevalign/elevalign" reference=p_ref source=p_mov mask=p_mask output=a \
        report="$dir/align.json" threads=1 ${ALIGN_OPTIONS:-} --quiet 2>>"$dir/log" || true
      [ -r "$dir/align.json" ] || continue
      for name in tx ty tz yaw roll pitch; do
        # roll and pitch are unknowns only with dof=6; the pair plants none.
        [ "$(jq -r --arg n "$name" '.uncertainty | has($n)' "$dir/align.json")" = true ] || continue
        local planted
        planted="$(sed -n "s/^$name=//p" "$dir/p_truth.txt")"
        planted="${planted:-0}"
        # The truth file gives yaw in degrees, the record in radians.
        [ "$name" = yaw ] && planted="$(awk -v d="$planted" 'BEGIN { printf "%.17g", d * 3.141592653589793 / 180 }')"
        jq -r --arg n "$name" --arg planted "$planted" --arg prefix "$length $run elevalign" \
          '"\($prefix) \($n) \(.transform[$n]) \(.uncertainty[$n].se_independent) \(.uncertainty[$n].ci95[0]) \(.uncertainty[$n].ci95[1]) \(.uncertainty.block_cells) \($planted)"' \
          "$dir/align.json"
      done
    fi
  done
  rm -rf "$dir"
}
export -f one_run side_for
export out build sigma programs terrains SIDE ALIGN_OPTIONS

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
results="$out/results.txt"
: >"$results"
for length in $lengths; do
  start=$(date +%s)
  make_terrains "$length"
  seq 0 $((runs - 1)) | parallel -j "$(nproc)" one_run "$length" {} >>"$results"
  echo "length $length: $runs runs in $(( $(date +%s) - start )) s" >&2
done

echo
echo "| program | L (cells) | value | runs | bootstrap 95 % holds | independent 95 % holds | median half-width | median block (cells) |"
echo "|---|---|---|---|---|---|---|---|"
awk '
  { key = $3 " " $1 " " $4
    if (!(key in n)) order[++keys] = key
    n[key]++
    v = $5; se = $6; lo = $7; hi = $8; planted = $10
    if (lo != "null" && lo <= planted && planted <= hi) boot[key]++
    if (se != "null" && v - 1.96 * se <= planted && planted <= v + 1.96 * se) indep[key]++
    hw[key, n[key]] = (hi - lo) / 2; blk[key, n[key]] = $9 }
  function median(a, key, m,   i, j, t, x) {
    for (i = 1; i <= m; i++) x[i] = a[key, i]
    for (i = 2; i <= m; i++) { t = x[i]; for (j = i - 1; j >= 1 && x[j] > t; j--) x[j + 1] = x[j]; x[j + 1] = t }
    return m % 2 ? x[(m + 1) / 2] : (x[m / 2] + x[m / 2 + 1]) / 2 }
  END {
    for (k = 1; k <= keys; k++) {
      key = order[k]; split(key, f, " ")
      printf "| %s | %s | %s | %d | %.1f %% | %.1f %% | %.3g | %g |\n", f[1], f[2], f[3], n[key],
        100 * boot[key] / n[key], 100 * indep[key] / n[key], median(hw, key, n[key]),
        median(blk, key, n[key])
    } }' <(sort -k3,3 -k1,1n -k2,2n "$results")
