#!/usr/bin/env bash
# Calibration of elevshift's 95 % intervals for a fit to points: simulated
# tracks (bench/track_points) over generated terrain or windows of real
# DEMs, RUNS realisations per setting, each with noise of its own along the
# tracks. For each setting and each of dz, dx, dy it prints the share of
# the runs that gave an interval whose interval holds the planted value,
# the share of runs where the program says it cannot tell (it refuses with
# a message, or the value has no interval or told=false) and the share
# that are wrong (an interval that misses, or a run that fails without a
# message), the median half-width, and the share that the least-squares
# interval of independent points (value +/- 1.96 se_independent) holds.
#
# A setting is TERRAIN:SIGMA:LENGTH[:DEM_SIGMA:DEM_LENGTH[:GAP]]: the
# terrain and the planted shift, the points' noise (m) and its correlation
# length along track (m; correlation exp(-d / LENGTH)); and, when given,
# noise of the moving surface itself, a Gaussian random field of DEM_SIGMA
# m with correlation length DEM_LENGTH cells (bench/grf_noise, 0:
# independent cells), which correlates the errors of neighbouring tracks
# too; GAP the metres between tracks (default $GAP).
#   small, large   one of TERRAINS generated pairs of SIDE x SIDE cells of
#                  10 m, shifted by dx = 7 m, dy = -4 m (fractions of a
#                  cell) or dx = 27 m, dy = -18 m (several cells), dz = 1 m
#   DEM@small, DEM@large   a window of a real DEM at its own cells (DEM:
#                  srtm30, glacier20 or anatolia90; bench/real_pairs.sh),
#                  at a place of its own in every run, shifted by 0.37 or
#                  2.6 cells in a direction that turns from run to run, dz =
#                  5 m. The window is the moving DEM (dz and its noise
#                  added); the points lie on its terrain, the window's
#                  lanczos surface (gdalwarp -r lanczos to an eighth of a
#                  cell) moved back by the planted shift, each track
#                  starting at a distance of its own from the north edge.
#                  The other way round (the moving DEM the window warped
#                  by lanczos, the points on the window's surface) pulls a
#                  fraction of a cell towards the window's own grid by
#                  about 0.015 cell on the 30 m DEM: the lanczos surface of
#                  a grid holds detail tied to that grid, which real
#                  terrain under tracks does not.
#
# usage: bench/points_calibration.sh [build=BUILD_DIR]
#   SETTINGS="small:0.1:100 ..."   default: the generated settings, then
#                 the real ones
#   RUNS=100    realisations per setting
#   TERRAINS=4  generated pairs per setting (SIDE x SIDE cells of 10 m)
#   SIDE=512
#   GAP=400     metres between tracks
#   STEP=20     metres between points along a track
#   DATA=DIR    real DEMs (default /work/shared/data/real)
#   JOBS=6      parallel runs (at most 6)
#   OUT=DIR     keep the per-run lines and the table there
set -euo pipefail
bench_programs="elevshift/elevshift bench/track_points bench/samplepair bench/grf_noise"
source "$(dirname "${BASH_SOURCE[0]}")/build_dir.sh"
source "$(dirname "${BASH_SOURCE[0]}")/real_pairs.sh"
command -v jq >/dev/null || { echo "needs jq" >&2; exit 1; }
command -v parallel >/dev/null || { echo "needs GNU parallel" >&2; exit 1; }
generated_settings="small:0.1:100 small:0.3:300 large:0.1:100 large:0.05:0 small:0.1:100:3:0
small:0.1:100:8:0 large:0.1:100:3:5"
real_settings="srtm30@small:0.1:100:1:0:500 srtm30@large:0.1:100:1:0:500
srtm30@small:0.3:300:3:0:1000 srtm30@small:0.05:0:0.5:5:300 srtm30@large:0.2:200:2:5:1000
glacier20@small:0.1:100:0.5:0:300 glacier20@large:0.3:300:2:5:500
anatolia90@small:0.2:200:3:0:1000 anatolia90@large:0.1:100:1:5:2000
glacier20@small:0.1:100:8:0:300 srtm30@small:0.1:100:10:0:300"
settings="${SETTINGS:-$generated_settings $real_settings}"
runs="${RUNS:-100}"
terrains="${TERRAINS:-4}"
side="${SIDE:-512}"
gap="${GAP:-400}"
step="${STEP:-20}"
data="${DATA:-/work/shared/data/real}"
sampler=lanczos
if [ -n "${OUT:-}" ]; then
  out="$OUT"
  mkdir -p "$out"
else
  out="$(mktemp -d /tmp/points-calibration-XXXXXX)"
  trap 'rm -rf "$out"' EXIT
fi

# A real DEM's settings: the file under DATA, its system, the window's side
# and margin in cells.
real_dem() {
  case "$1" in
    srtm30) echo "bigtujunga-srtm-utm11/bigtujunga_srtm30m_utm11.tif EPSG:32611 256 8" ;;
    glacier20) echo "southglacier-oggm/dem_southglacier_20m.tif EPSG:32607 200 8" ;;
    anatolia90) echo "srtm-anatolia/srtm_ref_utm37n_90m_derived.tif EPSG:32637 256 24" ;;
    *) echo "unknown DEM $1" >&2; return 1 ;;
  esac
}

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

# A real pair in $dir for a run of a DEM@SIZE setting: the window as the
# moving DEM (p_mov, dz and noise planted), p_mask, p_truth.txt, and the
# terrain the points sample (terrain.tif): the window's own lanczos surface
# at an eighth of a cell, moved by the planted shift. Prints the DEM's
# system.
real_run_pair() {
  local terrain="$1" run="$2" dem_sigma="$3" dem_length="$4"
  local file crs sizes sx sy res
  read -r file crs cell_side cell_edge < <(real_dem "${terrain%@*}")
  cell_name="$terrain" cell_dz=5 cell_sampler=default
  if [ "${terrain#*@}" = large ]; then sizes=2.6; else sizes=0.37; fi
  read -r sx sy < <(planted_shift "$run" "$sizes" 0)
  real_pair "$data/$file" 0 0 $((run + 1)) >&2
  res="$(gdalinfo -json "$dir/p_ref.tif" | jq -r '.geoTransform[1]')"
  awk -v x="$sx" -v y="$sy" -v res="$res" -v dz="$cell_dz" 'BEGIN {
    printf "dx=%.10f\ndy=%.10f\ndz=%.10f\n", x * res, y * res, dz }' >"$dir/p_truth.txt"
  gdalwarp -q -r "$sampler" -tr "$(awk -v r="$res" 'BEGIN { print r / 8 }')" \
    "$(awk -v r="$res" 'BEGIN { print r / 8 }')" "$dir/p_ref.tif" "$dir/terrain.tif" >&2
  local ulx uly lrx lry
  read -r ulx uly lrx lry < <(gdalinfo -json "$dir/terrain.tif" | jq -r --arg dx "$(sed -n 's/^dx=//p' "$dir/p_truth.txt")" \
    --arg dy "$(sed -n 's/^dy=//p' "$dir/p_truth.txt")" \
    '.cornerCoordinates | "\(.upperLeft[0] - ($dx | tonumber)) \(.upperLeft[1] - ($dy | tonumber)) \(.lowerRight[0] - ($dx | tonumber)) \(.lowerRight[1] - ($dy | tonumber))"')
  gdal_edit.py -a_ullr "$ulx" "$uly" "$lrx" "$lry" "$dir/terrain.tif"
  cp "$dir/p_ref.tif" "$dir/p_mov.tif"
  "$build/bench/grf_noise" map="$dir/p_mov.tif" length="${dem_length:-0}" \
    sigma="${dem_sigma:-0}" seed=$((run + 7001)) offset="$cell_dz" >/dev/null
  echo "$crs"
}

# A generated pair's moving map in $dir, with noise when asked for.
generated_run_pair() {
  local terrain="$1" run="$2" dem_sigma="$3" dem_length="$4"
  ln -s "$terrain/p_mask.tif" "$terrain/p_ref.tif" "$terrain/p_truth.txt" "$dir/"
  if [ -n "$dem_sigma" ]; then
    cp "$terrain/p_mov.tif" "$dir/"
    "$build/bench/grf_noise" map="$dir/p_mov.tif" length="$dem_length" sigma="$dem_sigma" \
      seed=$((run + 7001)) >/dev/null
  else
    ln -s "$terrain/p_mov.tif" "$dir/"
  fi
}

# One realisation: its pair, its tracks, the fit, and one line per value:
# setting run name value ci_low ci_high se_independent planted told status
# (status: ok, refused: a non-zero exit with an error message, failed:
# one without, or no record).
one_run() {
  local setting="$1" run="$2"
  local terrain sigma length dem_sigma dem_length track_gap crs=EPSG:32633 ref stagger=0
  IFS=: read -r terrain sigma length dem_sigma dem_length track_gap <<<"$setting"
  dir="$out/work_${setting//[:@]/_}_$run"
  rm -rf "$dir"
  mkdir -p "$dir"
  export ORVANE_MAPSET="$dir"
  if [ "${terrain#*@}" != "$terrain" ]; then
    crs="$(real_run_pair "$terrain" "$run" "$dem_sigma" "$dem_length")"
    ref="$dir/terrain.tif"
    stagger=1
  else
    generated_run_pair "$out/terrain_${terrain}_$((run % terrains))" "$run" "$dem_sigma" \
      "$dem_length"
    ref="$dir/p_ref.tif"
  fi
  "$build/bench/track_points" ref="$ref" out="$dir/t.csv" gap="${track_gap:-$gap}" \
    step="$step" sigma="$sigma" length="$length" stagger="$stagger" seed=$((run + 1)) 2>/dev/null
  local status=ok
  "$build/elevshift/elevshift" sfm=p_mov points="$dir/t.csv" points_crs="$crs" \
    stable_mask=p_mask output=o report="$dir/r.json" threads=1 --quiet 2>>"$dir/log" ||
    { if grep -q '^ERROR' "$dir/log"; then status=refused; else status=failed; fi; }
  [ "$status" = ok ] && [ ! -r "$dir/r.json" ] && status=failed
  for name in dz dx dy; do
    local planted
    planted="$(sed -n "s/^$name=//p" "$dir/p_truth.txt")"
    if [ "$status" = ok ]; then
      jq -r --arg n "$name" --arg planted "$planted" --arg prefix "$setting $run" \
        '"\($prefix) \($n) \(.transform[$n]) \(.uncertainty[$n].ci95[0] // "null") \(.uncertainty[$n].ci95[1] // "null") \(.uncertainty[$n].se_independent // "null") \($planted) \(.uncertainty[$n].told // "null") ok"' \
        "$dir/r.json"
    else
      echo "$setting $run $name null null null null $planted null $status"
    fi
  done
  rm -rf "$dir"
}
export -f one_run real_run_pair generated_run_pair real_dem draw planted_shift real_pair
export out build terrains gap step data sampler

results="$out/results.txt"
: >"$results"
for setting in $settings; do
  start=$(date +%s)
  terrain="${setting%%:*}"
  [ "${terrain#*@}" = "$terrain" ] && make_terrains "$terrain"
  seq 0 $((runs - 1)) | parallel -j "${JOBS:-6}" one_run "$setting" {} >>"$results"
  echo "$setting: $runs runs in $(( $(date +%s) - start )) s" >&2
done

echo "setting value runs held_of_told cannot_tell wrong median_half_width held_by_independent"
awk '
# The median of the m values of w[1..m] (sorted in place, by insertion).
function median(w, m,    i, j, t) {
  for (i = 2; i <= m; i++)
    for (j = i; j > 1 && w[j - 1] > w[j]; j--) { t = w[j]; w[j] = w[j - 1]; w[j - 1] = t }
  return m ? w[int((m + 1) / 2)] : 0
}
{
  key = $1 " " $3; n[key]++
  if ($10 == "failed") { wrong[key]++; next }
  if ($10 == "refused" || $5 == "null" || $9 == "false") { none[key]++; next }
  if ($5 <= $8 && $8 <= $6) held[key]++; else wrong[key]++
  hw[key] = hw[key] " " ($6 - $5) / 2
  if ($7 != "null" && ($4 - 1.96 * $7) <= $8 && $8 <= ($4 + 1.96 * $7)) ind[key]++
} END {
  for (k in n) {
    m = split(hw[k], w, " ")
    told = n[k] - none[k] - 0
    printf "%s %d %.1f%% %.1f%% %.1f%% %.4g %.1f%%\n", k, n[k], told ? 100 * held[k] / told : 0,
      100 * none[k] / n[k], 100 * wrong[k] / n[k], median(w, m), told ? 100 * ind[k] / told : 0
  }
}' "$results" | sort
