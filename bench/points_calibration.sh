#!/usr/bin/env bash
# Calibration of elevshift's 95 % intervals for a fit to points: simulated
# tracks (bench/track_points) over generated terrain, RUNS realisations per
# setting, each with noise of its own along the tracks, on one of TERRAINS
# generated pairs. For each setting and each of dz, dx, dy it prints the
# share of runs whose interval holds the planted value (and the runs that
# gave no interval), the median half-width, and the share that the
# least-squares interval of independent points (value +/- 1.96
# se_independent) holds.
#
# A setting is SHIFT:SIGMA:LENGTH[:DEM_SIGMA:DEM_LENGTH]: the planted shift
# (small: dx = 7 m, dy = -4 m at 10 m cells, fractions of a cell; large:
# dx = 27 m, dy = -18 m, several cells; dz = 1 m both), the points' noise
# (m) and its correlation length along track (m; correlation
# exp(-d / LENGTH)); and, when given, noise of the moving surface itself,
# a Gaussian random field of DEM_SIGMA m with correlation length DEM_LENGTH
# cells (bench/grf_noise), which correlates the errors of neighbouring
# tracks too.
#
# usage: bench/points_calibration.sh [build=BUILD_DIR]
#   SETTINGS="small:0.1:100 small:0.3:300 large:0.1:100 large:0.05:0"
#   RUNS=100    realisations per setting
#   TERRAINS=4  generated pairs per setting (SIDE x SIDE cells of 10 m)
#   SIDE=512
#   GAP=400     metres between tracks
#   STEP=20     metres between points along a track
#   OUT=DIR     keep the per-run lines and the table there
set -euo pipefail
bench_programs="elevshift/elevshift bench/track_points bench/samplepair bench/grf_noise"
source "$(dirname "${BASH_SOURCE[0]}")/build_dir.sh"
command -v jq >/dev/null || { echo "needs jq" >&2; exit 1; }
command -v parallel >/dev/null || { echo "needs GNU parallel" >&2; exit 1; }
settings="${SETTINGS:-small:0.1:100 small:0.3:300 large:0.1:100 large:0.05:0}"
runs="${RUNS:-100}"
terrains="${TERRAINS:-4}"
side="${SIDE:-512}"
gap="${GAP:-400}"
step="${STEP:-20}"
if [ -n "${OUT:-}" ]; then
  out="$OUT"
  mkdir -p "$out"
else
  out="$(mktemp -d /tmp/points-calibration-XXXXXX)"
  trap 'rm -rf "$out"' EXIT
fi

make_terrains() {
  local shift="$1" t dx dy
  if [ "$shift" = large ]; then dx=27; dy=-18; else dx=7; dy=-4; fi
  for t in $(seq 0 $((terrains - 1))); do
    [ -f "$out/terrain_${shift}_$t/p_ref.tif" ] && continue
    mkdir -p "$out/terrain_${shift}_$t"
    "$build/bench/samplepair" dir="$out/terrain_${shift}_$t" prefix=p rows="$side" cols="$side" \
      res=10 seed=$((t + 1)) dx="$dx" dy="$dy" dz=1 noise=0 unstable=0 holes=0 >/dev/null
  done
}

# One realisation: its tracks, the fit, and one line per value: setting
# run name value ci_low ci_high se_independent planted.
one_run() {
  local setting="$1" run="$2"
  local shift sigma length dem_sigma dem_length
  IFS=: read -r shift sigma length dem_sigma dem_length <<<"$setting"
  local terrain="$out/terrain_${shift}_$((run % terrains))"
  local dir="$out/work_${setting//:/_}_$run"
  rm -rf "$dir"
  mkdir -p "$dir"
  export ORVANE_MAPSET="$dir"
  ln -s "$terrain/p_mask.tif" "$dir/"
  if [ -n "$dem_sigma" ]; then
    cp "$terrain/p_mov.tif" "$dir/"
    "$build/bench/grf_noise" map="$dir/p_mov.tif" length="$dem_length" sigma="$dem_sigma" \
      seed=$((run + 7001)) >/dev/null
  else
    ln -s "$terrain/p_mov.tif" "$dir/"
  fi
  "$build/bench/track_points" ref="$terrain/p_ref.tif" out="$dir/t.csv" gap="$gap" step="$step" \
    sigma="$sigma" length="$length" seed=$((run + 1)) 2>/dev/null
  "$build/elevshift/elevshift" sfm=p_mov points="$dir/t.csv" points_crs=EPSG:32633 \
    stable_mask=p_mask output=o report="$dir/r.json" threads=1 --quiet 2>>"$dir/log" || true
  if [ -r "$dir/r.json" ]; then
    for name in dz dx dy; do
      jq -r --arg n "$name" --arg planted "$(sed -n "s/^$name=//p" "$terrain/p_truth.txt")" \
        --arg prefix "$setting $run" \
        '"\($prefix) \($n) \(.transform[$n]) \(.uncertainty[$n].ci95[0] // "null") \(.uncertainty[$n].ci95[1] // "null") \(.uncertainty[$n].se_independent // "null") \($planted)"' \
        "$dir/r.json"
    done
  fi
  rm -rf "$dir"
}
export -f one_run
export out build terrains gap step

results="$out/results.txt"
: >"$results"
for setting in $settings; do
  start=$(date +%s)
  make_terrains "${setting%%:*}"
  seq 0 $((runs - 1)) | parallel -j "${JOBS:-6}" one_run "$setting" {} >>"$results"
  echo "$setting: $runs runs in $(( $(date +%s) - start )) s" >&2
done

echo "setting value runs held_by_interval no_interval median_half_width held_by_independent"
awk '
# The median of the m values of w[1..m] (sorted in place, by insertion).
function median(w, m,    i, j, t) {
  for (i = 2; i <= m; i++)
    for (j = i; j > 1 && w[j - 1] > w[j]; j--) { t = w[j]; w[j] = w[j - 1]; w[j - 1] = t }
  return m ? w[int((m + 1) / 2)] : 0
}
{
  key = $1 " " $3; n[key]++
  if ($5 == "null") { none[key]++; next }
  if ($5 <= $8 && $8 <= $6) held[key]++
  hw[key] = hw[key] " " ($6 - $5) / 2
  if ($7 != "null" && ($4 - 1.96 * $7) <= $8 && $8 <= ($4 + 1.96 * $7)) ind[key]++
} END {
  for (k in n) {
    m = split(hw[k], w, " ")
    given = n[k] - none[k]
    printf "%s %d %.1f%% %d %.4g %.1f%%\n", k, n[k], given ? 100 * held[k] / given : 0, none[k],
      median(w, m), given ? 100 * ind[k] / given : 0
  }
}' "$results" | sort
