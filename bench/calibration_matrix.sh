#!/usr/bin/env bash
# Calibration matrix of the 95 % intervals of both programs: for every cell
# of a matrix of settings (terrain, relief, where the noise is, its size and
# correlation, the planted motion) RUNS planted pairs, both programs with
# their defaults on each (threads=1, --quiet), and per transform value the
# share of runs whose interval holds the planted value.
#
# Scoring of one value in one run, from the record (report=):
#   holds        .uncertainty[v].ci95 = [low, high] holds the planted value
#   cannot tell  the program says so: it exits non-zero with a message
#                (refused), or ci95 is null, or .uncertainty[v].told is false
#   wrong        otherwise (an interval that misses, or a run that fails
#                without a message or without a record)
# A cell passes for a value when wrong runs are at most 10 % of the runs and
# holds are at most 98 % of the runs that gave an interval ("told"); it fails
# "narrow" when wrong runs exceed 10 %, "wide" when holds exceed 98 % of the
# told runs. With 200 runs a share has a sampling error of about 1.5
# percentage points (3 at RUNS=50, where 50 holds of 50 read as "wide" for a
# true coverage of 95 % in about 8 % of the cells). Output: the table per
# cell, program and value (runs, holds as a share of the told runs, cannot
# tell and wrong as shares of the runs, median half-width of the told
# intervals and median |estimate - planted|, metres, yaw radians, and the
# verdict), then the same at a glance (holds/cannot tell/wrong, %).
#
# The pairs. Every run has a pair of its own: a terrain (or window) of its
# own, noise of its own, and a planted horizontal shift of |shift| cells
# whose direction turns by the golden angle from run to run (a cell may list
# several sizes, taken in turn), with a planted dz.
#   gen    samplepair terrain (the moving map the moved terrain evaluated
#          exactly at its cells), heights scaled by relief=, yaw= a rotation
#          about the grid's centre in degrees.
#   plane  samplepair with relief=0 and a plane rising tilt= m/m.
#   FILE   a real DEM (under DATA) at its own cell size: a window of side
#          cells at a place of its own in every run, edge= cells or more from
#          the DEM's border. The reference is the window as it is. The moving
#          map: the integer part of the shift is an exact offset of the
#          window read from the DEM; the fraction of a cell is planted by
#          giving that window a geotransform moved by the fraction and
#          warping it back onto the reference's grid with GDAL's cubic
#          convolution (gdal_translate -srcwin -a_ullr, gdalwarp -r cubic),
#          an interpolating kernel that is not the programs' bilinear and
#          leaves a whole-cell shift exact. dz, a relief factor and the noise
#          are added by grf_noise (z' = relief z + dz + noise).
#          The kernel matters on clean terrain. On generated terrain, where
#          the moved terrain is known exactly, a quarter of a cell planted
#          from the reference by cubic, cubicspline or bilinear gives the
#          programs the exact pair's answer to within 0.0005 cell, and
#          lanczos one 0.019 cell short of it: lanczos misplaces the
#          fraction towards the whole cell (on the 30 m DEM by a median
#          0.010 cell, against 0.0003 by cubic), so it is no default.
#          cubicspline smooths the moving map, which lowers its peaks and
#          fills its valleys, so that on the 100 m DEM with noise dz comes
#          out 0.6 m from the planted 5 m for a reason no shift explains
#          (SAMPLER=, and the cell srtm30-clean-cubicspline).
# Noise (bench/grf_noise: a Gaussian random field of standard deviation
# sigma m, correlation exp(-r^2 / (2 L^2)) between cells r apart, L =
# length cells, 0 for independent cells): noise=mov in the moving map only,
# both in both maps alike (independent realisations of the same size),
# quarter in both, the reference's sigma a quarter of the moving map's,
# none for clean pairs. The truth: moving(x, y) = reference(x - dx, y - dy)
# + dz; elevalign's tx, ty, tz, yaw the inverse motion (samplepair's truth
# file).
#
# usage: bench/calibration_matrix.sh [build=BUILD_DIR] [list] [score=RUNS_TSV]
#   list          print the cells and their settings, run nothing
#   score=FILE    the tables of a runs.tsv kept by OUT=, run nothing (they go
#                 to stdout and beside the file)
#   RUNS=200      runs per cell
#   CELLS=REGEX   the cells whose names match (grep -E), e.g. CELLS='^gen-mov$'
#   DATA=DIR      real DEMs (default /work/shared/data/real)
#   PROGRAMS="elevshift elevalign"
#   JOBS=6        parallel runs (at most 6)
#   SAMPLER=cubic gdalwarp's kernel for the fraction of a cell on real DEMs,
#                 but for the cells that name their own (cubicspline smooths
#                 the moving map even where the shift is whole cells)
#   OUT=DIR       keep runs.tsv (one row per run, program and value),
#                 table.md and the failed runs' logs there; default: a
#                 temporary directory, removed
# One cell quickly: RUNS=20 CELLS='^gen-both$' bench/calibration_matrix.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/real_pairs.sh"

# name, then the settings that differ from the base (the first line).
# Settings: terrain= res= side= relief= tilt= noise= sigma= length= shift=
# dz= yaw= edge= sampler= (new cells go at the end: a cell's seeds follow its
# place in the table).
cell_table() {
  cat <<'EOF'
base terrain=gen res=10 side=256 relief=1 tilt=0 noise=mov sigma=1 length=0 shift=0.37,2.6 dz=0.5 yaw=0 edge=8 sampler=default
gen-mov
gen-mov-L5 length=5
gen-mov-L20 length=20 side=384
gen-mov-s0.1 sigma=0.1
gen-mov-shift0.37 shift=0.37
gen-mov-shift2.6 shift=2.6
gen-mov-yaw yaw=0.1
gen-both noise=both
gen-both-L5 noise=both length=5
gen-both-L20 noise=both length=20 side=384
gen-both-s0.1 noise=both sigma=0.1
gen-both-s3 noise=both sigma=3
gen-both-shift2.6 noise=both shift=2.6
gen-both-yaw noise=both yaw=0.1
gen-quarter noise=quarter
gen-quarter-L5 noise=quarter length=5
gen-clean noise=none
gen-r0.1-mov relief=0.1
gen-r0.1-both relief=0.1 noise=both
gen-r0.1-both-L5 relief=0.1 noise=both length=5
gen-r0.02-mov relief=0.02
gen-r0.02-both relief=0.02 noise=both
lidar-r1-both-0.2 res=2 noise=both sigma=0.2
lidar-r0.1-both-0.05 res=2 relief=0.1 noise=both sigma=0.05
lidar-r0.1-both-0.2 res=2 relief=0.1 noise=both sigma=0.2
lidar-r0.1-both-0.05-L5 res=2 relief=0.1 noise=both sigma=0.05 length=5
lidar-r0.1-quarter-0.2 res=2 relief=0.1 noise=quarter sigma=0.2
lidar-r0.02-both-0.05 res=2 relief=0.02 noise=both sigma=0.05
lidar-r0.02-both-0.2 res=2 relief=0.02 noise=both sigma=0.2
plane-both terrain=plane res=2 tilt=0.05 noise=both sigma=0.05 shift=0 dz=0
plane-mov terrain=plane res=2 tilt=0.05 noise=mov sigma=0.05 shift=0 dz=0
srtm30-both terrain=bigtujunga-srtm-utm11/bigtujunga_srtm30m_utm11.tif noise=both sigma=3 dz=5
srtm30-both-L5 terrain=bigtujunga-srtm-utm11/bigtujunga_srtm30m_utm11.tif noise=both sigma=3 length=5 dz=5
srtm30-both-L20 terrain=bigtujunga-srtm-utm11/bigtujunga_srtm30m_utm11.tif noise=both sigma=3 length=20 side=384 dz=5
srtm30-both-s7 terrain=bigtujunga-srtm-utm11/bigtujunga_srtm30m_utm11.tif noise=both sigma=7 dz=5
srtm30-quarter terrain=bigtujunga-srtm-utm11/bigtujunga_srtm30m_utm11.tif noise=quarter sigma=3 dz=5
srtm30-mov-s0.5 terrain=bigtujunga-srtm-utm11/bigtujunga_srtm30m_utm11.tif noise=mov sigma=0.5 dz=5
srtm30-r0.1-both terrain=bigtujunga-srtm-utm11/bigtujunga_srtm30m_utm11.tif relief=0.1 noise=both sigma=0.5 dz=5
srtm30-clean terrain=bigtujunga-srtm-utm11/bigtujunga_srtm30m_utm11.tif noise=none dz=5
glacier20-both terrain=southglacier-oggm/dem_southglacier_20m.tif side=200 noise=both sigma=1 dz=5
glacier20-clean terrain=southglacier-oggm/dem_southglacier_20m.tif side=200 noise=none dz=5
anatolia90-both terrain=srtm-anatolia/srtm_ref_utm37n_90m_derived.tif noise=both sigma=3 dz=5 edge=24
anatolia90-clean terrain=srtm-anatolia/srtm_ref_utm37n_90m_derived.tif noise=none dz=5 edge=24
columbia100-both terrain=columbia-oggm/dem_columbia_100m.tif noise=both sigma=3 dz=5
columbia100-clean terrain=columbia-oggm/dem_columbia_100m.tif noise=none dz=5
srtm30-clean-cubicspline terrain=bigtujunga-srtm-utm11/bigtujunga_srtm30m_utm11.tif noise=none dz=5 sampler=cubicspline
EOF
}

# "name key=value ..." for every cell, the base's settings filled in (later
# words win when read in order).
cells_with_settings() {
  local base
  base="$(cell_table | sed -n '1s/^base //p')"
  cell_table | sed 1d | while read -r name rest; do echo "$name $base $rest"; done
}

# The settings of a cell as shell variables (name, then key=value words).
load_cell() {
  local word
  cell_name="$1"
  shift
  for word in "$@"; do
    case "$word" in
      terrain=* | res=* | side=* | relief=* | tilt=* | noise=* | sigma=* | length=* | shift=* | \
      dz=* | yaw=* | edge=* | sampler=*) eval "cell_${word%%=*}=\"\${word#*=}\"" ;;
      *) echo "cell $cell_name: unknown setting $word" >&2; return 1 ;;
    esac
  done
}

# A generated pair (gen, plane) in $dir, motion and relief planted.
generated_pair() {
  local sx="$1" sy="$2" seed="$3" relief="$cell_relief"
  [ "$cell_terrain" = plane ] && relief=0
  "$build/bench/samplepair" dir="$dir" prefix=p rows="$cell_side" cols="$cell_side" \
    res="$cell_res" seed="$seed" relief="$relief" tilt="$cell_tilt" \
    dx="$(awk -v s="$sx" -v r="$cell_res" 'BEGIN { printf "%.10f", s * r }')" \
    dy="$(awk -v s="$sy" -v r="$cell_res" 'BEGIN { printf "%.10f", s * r }')" \
    dz="$cell_dz" yaw="$cell_yaw" noise=0 unstable=0 holes=0 >/dev/null
}

# The noise (and for real pairs relief and dz) on both maps.
add_noise() {
  local seed="$1" real="$2" sref=0 smov="$cell_sigma" scale=1 offset=0
  case "$cell_noise" in
    mov) ;;
    both) sref="$cell_sigma" ;;
    quarter) sref="$(awk -v s="$cell_sigma" 'BEGIN { print s / 4 }')" ;;
    none) smov=0 ;;
    *) echo "cell $cell_name: unknown noise=$cell_noise" >&2; return 1 ;;
  esac
  [ "$real" = 1 ] && scale="$cell_relief" && offset="$cell_dz"
  "$build/bench/grf_noise" map="$dir/p_mov.tif" length="$cell_length" sigma="$smov" \
    seed=$((2 * seed + 1)) scale="$scale" offset="$offset"
  "$build/bench/grf_noise" map="$dir/p_ref.tif" length="$cell_length" sigma="$sref" \
    seed=$((2 * seed + 2)) scale="$scale"
}

# Rows for one program: cell run program value planted estimate low high
# told status message. status: ok, refused (non-zero exit with a message),
# failed (non-zero exit without one, or no record).
program_rows() {
  local program="$1" run="$2" rc="$3" record="$4" names="$5"
  local message status name planted
  # The message: the first error line, else the first line the program wrote.
  message="$( (grep -m 1 '^ERROR' "$dir/$program.log" || grep -v '^[[:space:]]*$' \
    "$dir/$program.log" || true) | head -n 1 | tr '\t' ' ' | cut -c1-160)"
  if [ "$rc" -ne 0 ]; then
    status=failed
    [ -n "$message" ] && status=refused
  elif [ ! -r "$record" ]; then
    status=failed
  else
    status=ok
  fi
  for name in $names; do
    planted="$(sed -n "s/^$name=//p" "$dir/p_truth.txt")"
    planted="${planted:-0}"
    # The truth file gives yaw in degrees, the record radians.
    [ "$name" = yaw ] && planted="$(awk -v d="$planted" 'BEGIN { printf "%.17g", d * 3.141592653589793 / 180 }')"
    if [ "$status" = ok ]; then
      # A value the record gives no interval for counts as cannot tell.
      jq -r --arg n "$name" --arg planted "$planted" --arg prefix "$cell_name	$run	$program" \
        --arg message "$message" '.uncertainty[$n] as $u
        | [$prefix, $n, $planted, (.transform[$n] // "NA"),
           ($u.ci95[0] // "NA"), ($u.ci95[1] // "NA"),
           (if $u.ci95 == null or $u.told == false then "no" else "yes" end), "ok", $message,
           ($u.half_width.sampling // "NA"), ($u.half_width.predictor_noise // "NA"),
           ($u.half_width.unconverged // "NA"), ($u.half_width.map_variation // "NA"),
           ($u.half_width.held_shift // "NA"),
           ($u.half_width.floor // "NA"), ($u.attenuation // "NA")]
        | map(tostring) | join("\t")' "$record"
    else
      printf '%s\t%s\t%s\t%s\t%s\tNA\tNA\tNA\tno\t%s\t%s\tNA\tNA\tNA\tNA\tNA\tNA\tNA\n' "$cell_name" \
        "$run" "$program" "$name" "$planted" "$status" "$message"
    fi
  done
}

# One run of one cell: its pair, both programs, their rows on stdout.
one_run() {
  set -e -o pipefail
  local line="$1" run="$2"
  # shellcheck disable=SC2086
  load_cell $line
  local cell_index seed sx sy real=0
  # The seeds follow the cell's place in the whole table, so that a cell
  # picked alone by CELLS= runs the same pairs.
  cell_index="$(awk -v c="$cell_name" '$1 == c { print NR }' "$out/cells.txt")"
  seed=$((100000 * cell_index + run + 1))
  dir="$out/work/$cell_name/$run"
  rm -rf "$dir"
  mkdir -p "$dir"
  export ORVANE_MAPSET="$dir"
  read -r sx sy < <(planted_shift "$run" "$cell_shift" "$cell_index")
  if [ "$cell_terrain" = gen ] || [ "$cell_terrain" = plane ]; then
    generated_pair "$sx" "$sy" "$seed" || return 1
  else
    real=1
    real_pair "$data/$cell_terrain" "$sx" "$sy" "$seed" || return 1
  fi
  add_noise "$seed" "$real" || return 1
  local program rc keep=0
  for program in $programs; do
    rc=0
    if [ "$program" = elevshift ]; then
      "$build/elevshift/elevshift" sfm=p_mov lidar=p_ref stable_mask=p_mask output=o \
        report="$dir/elevshift.json" threads=1 --quiet >"$dir/elevshift.log" 2>&1 || rc=$?
      program_rows elevshift "$run" "$rc" "$dir/elevshift.json" "dz dx dy"
    else
      "$build/hostgis/hostgis-region" raster=p_ref >/dev/null
      "$build/elevalign/elevalign" reference=p_ref source=p_mov mask=p_mask output=a \
        report="$dir/elevalign.json" threads=1 --quiet >"$dir/elevalign.log" 2>&1 || rc=$?
      program_rows elevalign "$run" "$rc" "$dir/elevalign.json" "tx ty tz yaw"
    fi
    [ "$rc" -eq 0 ] || keep=1
  done
  if [ "$keep" = 1 ]; then
    mkdir -p "$out/refused"
    cat "$dir"/*.log "$dir/pair.txt" 2>/dev/null >"$out/refused/$cell_name-$run.log" || true
  fi
  rm -rf "$dir"
}

# Every run of the selected cells, their rows into $out/runs.tsv.
run_matrix() {
  local rows="$out/runs.tsv" start
  printf 'cell\trun\tprogram\tvalue\tplanted\testimate\tlow\thigh\ttold\tstatus\tmessage' >"$rows"
  printf '\tsampling\tpredictor_noise\tunconverged\tmap_variation\theld_shift\tfloor\tattenuation\n' >>"$rows"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(echo "$selected" | wc -l) cells, $runs runs each, $jobs jobs" >&2
  start=$(date +%s)
  echo "$selected" | while read -r line; do
    for run in $(seq 0 $((runs - 1))); do printf '%s\t%s\n' "$line" "$run"; done
  done | parallel -k -j "$jobs" --colsep '\t' --halt now,fail=1 one_run {1} {2} >>"$rows"
  rm -rf "$out/work"
  echo "wall time: $(( $(date +%s) - start )) s" >&2
}

# The tables of a runs.tsv, on stdout and as table.md and summary.md beside
# it.
print_tables() {
  local rows="$1" dir
  dir="$(dirname "$rows")"
# The table: per cell, program and value.
awk -F'\t' '
  NR == 1 { next }
  { key = $1 SUBSEP $3 SUBSEP $4
    if (!(key in n)) order[++keys] = key
    n[key]++
    if ($6 != "NA") { e = $6 - $5; err[key, ++ne[key]] = e < 0 ? -e : e }
    if ($9 == "yes") {
      told[key]++
      hw[key, told[key]] = ($8 - $7) / 2
      if ($7 <= $5 && $5 <= $8) holds[key]++; else wrong[key]++
    } else if ($10 == "failed") wrong[key]++
    else cannot[key]++ }
  function median(a, key, m,   i, j, t, x) {
    if (m == 0) return "-"
    for (i = 1; i <= m; i++) x[i] = a[key, i]
    for (i = 2; i <= m; i++) { t = x[i]; for (j = i - 1; j >= 1 && x[j] > t; j--) x[j + 1] = x[j]; x[j + 1] = t }
    return sprintf("%.3g", m % 2 ? x[(m + 1) / 2] : (x[m / 2] + x[m / 2 + 1]) / 2) }
  END {
    print "| cell | program | value | runs | holds (% of told) | cannot tell | wrong | median half-width | median abs error | verdict |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    for (k = 1; k <= keys; k++) {
      key = order[k]; split(key, f, SUBSEP); m = n[key]
      # Fewer told runs than a tenth of the runs (or 20) tell nothing of a
      # width: such a value counts by its wrong runs alone.
      verdict = "pass"
      if (wrong[key] > 0.1 * m) verdict = "FAIL narrow"
      else if (told[key] >= 20 && told[key] >= 0.1 * m && holds[key] > 0.98 * told[key]) verdict = "FAIL wide"
      printf "| %s | %s | %s | %d | %s | %.0f %% | %.0f %% | %s | %s | %s |\n", f[1], f[2], f[3], m,
        told[key] ? sprintf("%.1f %% of %d", 100 * holds[key] / told[key], told[key]) : "-",
        100 * cannot[key] / m, 100 * wrong[key] / m, median(hw, key, told[key]),
        median(err, key, ne[key]), verdict
    } }' "$rows" | tee "$dir/table.md"

# The same at a glance: a row per cell, per value holds (% of told) /
# cannot tell / wrong (% of runs) and the verdict.
echo
awk '
  NR <= 2 { next }
  { split($0, f, / *\| */); cell = f[2]; col = f[3] " " f[4]
    if (!(cell in seen)) { seen[cell] = 1; cells[++nc] = cell }
    if (!(col in known)) { known[col] = 1; cols[++ncol] = col }
    h = f[6]; sub(/ %.*/, "", h); sub(/\.0$/, "", h)
    c = f[7]; sub(/ %/, "", c); w = f[8]; sub(/ %/, "", w)
    v = f[11]; v = v == "pass" ? "pass" : v == "FAIL wide" ? "WIDE" : "NARROW"
    at[cell, col] = h "/" c "/" w " " v }
  END {
    line = "| cell |"; rule = "|---|"
    for (j = 1; j <= ncol; j++) { line = line " " cols[j] " |"; rule = rule "---|" }
    print line; print rule
    for (i = 1; i <= nc; i++) {
      line = "| " cells[i] " |"
      for (j = 1; j <= ncol; j++) line = line " " ((cells[i], cols[j]) in at ? at[cells[i], cols[j]] : "") " |"
      print line } }' "$dir/table.md" | tee "$dir/summary.md"
}

main() {
  local root arg list_only=0 score=""
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  build="${BUILD_DIR:-$root/build}"
  for arg in "$@"; do
    case "$arg" in
      build=*) build="${arg#build=}" ;;
      list) list_only=1 ;;
      score=*) score="${arg#score=}" ;;
      *) echo "usage: $0 [build=BUILD_DIR] [list] [score=RUNS_TSV]" >&2; exit 2 ;;
    esac
  done
  if [ "$list_only" = 1 ]; then
    cell_table
    return
  fi
  if [ -n "$score" ]; then
    [ -r "$score" ] || { echo "score=$score: cannot read it" >&2; exit 1; }
    print_tables "$score"
    return
  fi
  runs="${RUNS:-200}"
  data="${DATA:-/work/shared/data/real}"
  programs="${PROGRAMS:-elevshift elevalign}"
  jobs="${JOBS:-6}"
  sampler="${SAMPLER:-cubic}"
  [ "$jobs" -le 6 ] || { echo "JOBS=$jobs: at most 6 (the machine is shared)" >&2; exit 2; }
  local t c
  for t in elevshift/elevshift elevalign/elevalign hostgis/hostgis-region bench/samplepair \
           bench/grf_noise; do
    [ -x "$build/$t" ] || { echo "missing $build/$t: build the project first" >&2; exit 1; }
  done
  for c in jq parallel gdal_translate gdalwarp gdal_create gdalinfo; do
    command -v "$c" >/dev/null || { echo "needs $c" >&2; exit 1; }
  done
  selected="$(cells_with_settings | awk -v re="${CELLS:-.}" '$1 ~ re')"
  [ -n "$selected" ] || { echo "no cell matches CELLS='${CELLS:-}' (see: $0 list)" >&2; exit 2; }
  if [ -n "${OUT:-}" ]; then
    out="$OUT"
    mkdir -p "$out"
  else
    out="$(mktemp -d /tmp/calibration-matrix-XXXXXX)"
    trap 'rm -rf "$out"' EXIT
  fi
  cells_with_settings >"$out/cells.txt"
  # The bench's own tools run one thread each: the runs are what go parallel.
  export OMP_NUM_THREADS=1 GDAL_NUM_THREADS=1
  export -f load_cell draw planted_shift real_pair generated_pair add_noise program_rows one_run
  export out build data programs sampler
  run_matrix
  print_tables "$out/runs.tsv"
}

# On one line, so that bash has read all of it before it runs: an edit of
# this file during a run of the matrix cannot change what the run does.
main "$@"; exit
