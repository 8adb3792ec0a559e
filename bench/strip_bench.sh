#!/usr/bin/env bash
# A wide strip against a square of the same number of cells: elevshift's
# whole run and the host's reading and writing of maps must cost the same
# per cell whatever the shape (target: the strip within 1.2 times the
# square). The two shapes run in turn, ROUNDS times each, so that a change
# of load on a shared machine falls on both; the load average is printed
# with every run, and the medians at the end.
#
# usage: bench/strip_bench.sh [build=BUILD_DIR]
#   ROUNDS=3         runs of each shape
#   BENCH_DIR=DIR    mapset to use and keep (the pairs are generated once);
#                    without it a temporary mapset is made and removed
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
for arg in "$@"; do
  case "$arg" in
    build=*) build="${arg#build=}" ;;
    *) echo "usage: $0 [build=BUILD_DIR]" >&2; exit 2 ;;
  esac
done
rounds="${ROUNDS:-3}"

for t in elevshift/elevshift bench/elevshift_phases bench/samplepair; do
  [ -x "$build/$t" ] || { echo "missing $build/$t: build the project first" >&2; exit 1; }
done

if [ -n "${BENCH_DIR:-}" ]; then
  dir="$BENCH_DIR"
  mkdir -p "$dir"
else
  dir="$(mktemp -d /tmp/strip-bench-XXXXXX)"
  trap 'rm -rf "$dir"' EXIT
fi
export ORVANE_MAPSET="$dir"

# 1200 x 48000 and 7590 x 7590: 57.6 million cells each (the square has
# 0.01 % more).
shapes=("strip 1200 48000" "square 7590 7590")
for shape in "${shapes[@]}"; do
  read -r name rows cols <<<"$shape"
  if [ ! -f "$dir/${name}_ref.tif" ]; then
    echo "== generating the $name pair ($rows x $cols) in $dir"
    "$build/bench/samplepair" dir="$dir" prefix="$name" rows="$rows" cols="$cols" res=2 \
      dx=3.1 dy=-1.3 dz=0.8 noise=0.2
  fi
done

load() { cut -d' ' -f1 /proc/loadavg; }

# One run of a shape: the phase benchmark's read and write times, then the
# whole program; appends "name read write whole load" to the results.
results="$dir/strip_bench.results"
: >"$results"
run_shape() {
  local name="$1" rows="$2" cols="$3" before phases read write whole
  before="$(load)"
  phases="$("$build/bench/elevshift_phases" prefix="$name" 2>/dev/null)"
  read="$(sed -n 's/^read 3 maps *wall *\([0-9.]*\) s.*/\1/p' <<<"$phases")"
  write="$(sed -n 's/^write output + residual *wall *\([0-9.]*\) s.*/\1/p' <<<"$phases")"
  /usr/bin/time -f '%e' -o "$dir/time.log" "$build/elevshift/elevshift" sfm="${name}_mov" \
    lidar="${name}_ref" stable_mask="${name}_mask" output="${name}_out" --overwrite \
    >/dev/null 2>"$dir/run.log" || { cat "$dir/run.log" >&2; exit 1; }
  whole="$(tail -n 1 "$dir/time.log")"
  printf '%-7s %5d x %-5d read %6.2f s  write %6.2f s  whole run %6.2f s  load %s -> %s\n' \
    "$name" "$rows" "$cols" "$read" "$write" "$whole" "$before" "$(load)"
  echo "$name $read $write $whole $before" >>"$results"
}

for ((round = 1; round <= rounds; round++)); do
  echo "== round $round of $rounds"
  for shape in "${shapes[@]}"; do
    # shellcheck disable=SC2086
    run_shape $shape
  done
done

echo "== medians of $rounds runs (seconds) and strip / square"
awk '
  function median(list, n,   sorted, i, j, t) {
    for (i = 1; i <= n; i++) sorted[i] = list[i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
      if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
  }
  { n[$1]++; r[$1, n[$1]] = $2; w[$1, n[$1]] = $3; t[$1, n[$1]] = $4; l[$1, n[$1]] = $5 }
  END {
    for (s in n) {
      for (i = 1; i <= n[s]; i++) { a[i] = r[s, i]; b[i] = w[s, i]; c[i] = t[s, i]; d[i] = l[s, i] }
      mr[s] = median(a, n[s]); mw[s] = median(b, n[s]); mt[s] = median(c, n[s]); ml[s] = median(d, n[s])
      printf "%-7s read %6.2f  write %6.2f  whole run %6.2f  (load %.2f)\n", s, mr[s], mw[s], mt[s], ml[s]
    }
    printf "strip / square: read %.2f  write %.2f  whole run %.2f\n",
      mr["strip"] / mr["square"], mw["strip"] / mw["square"], mt["strip"] / mt["square"]
  }' "$results"
