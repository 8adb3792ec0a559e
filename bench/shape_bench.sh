#!/usr/bin/env bash
# Any shape, same cost: times a program on two generated pairs with the same
# number of cells, a wide one (1000 x 40000 unless wide= says otherwise) and
# a square one (6325 x 6325 unless square= says otherwise),
# with default options, and reports the median wall time of each shape and
# their ratio (the goal: the wide pair within 1.2x of the square one). The
# runs of the two shapes alternate, so that a change in the machine's load
# falls on both.
#
# usage: bench/shape_bench.sh [program=elevalign|elevshift|both] [threads=2] [reps=3]
#                             [wide=1000x40000] [square=6325]
#                             [dir=/tmp/shape_bench] [build=BUILD_DIR]
# threads= is passed only to a program that has the option.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program=elevalign
threads=2
reps=3
dir=/tmp/shape_bench
wide=1000x40000
square=6325
build="${BUILD_DIR:-$root/build}"
for arg in "$@"; do
  case "$arg" in
    program=*) program="${arg#program=}" ;;
    threads=*) threads="${arg#threads=}" ;;
    reps=*) reps="${arg#reps=}" ;;
    wide=*) wide="${arg#wide=}" ;;
    square=*) square="${arg#square=}" ;;
    dir=*) dir="${arg#dir=}" ;;
    build=*) build="${arg#build=}" ;;
    *) echo "usage: $0 [program=elevalign|elevshift|both] [threads=N] [reps=N] [wide=ROWSxCOLS] [square=SIDE] [dir=DIR] [build=BUILD_DIR]" >&2
       exit 2 ;;
  esac
done
case "$program" in
  elevalign | elevshift) programs="$program" ;;
  both) programs="elevalign elevshift" ;;
  *) echo "program must be elevalign, elevshift or both" >&2; exit 2 ;;
esac
for exe in hostgis/hostgis-region bench/samplepair $(for p in $programs; do echo "$p/$p"; done); do
  [ -x "$build/$exe" ] || { echo "missing $build/$exe: build it first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package 'time')" >&2; exit 1; }

# Each shape in a mapset of its own (the region is saved per mapset); no
# rotation, so that both shapes keep the same share of overlapping cells.
shapes="wide square"
declare -A rows=([wide]="${wide%x*}" [square]="$square") cols=([wide]="${wide#*x}" [square]="$square")
for shape in $shapes; do
  mapset="$dir/$shape-${rows[$shape]}x${cols[$shape]}"
  mkdir -p "$mapset"
  if [ ! -f "$mapset/pair_truth.txt" ]; then
    echo "generating the $shape pair (${rows[$shape]} x ${cols[$shape]}) in $mapset ..."
    "$build/bench/samplepair" dir="$mapset" prefix=pair rows="${rows[$shape]}" \
      cols="${cols[$shape]}" res=10 seed=11 dx=6.5 dy=-4.2 dz=1.75 >/dev/null
  fi
  ORVANE_MAPSET="$mapset" "$build/hostgis/hostgis-region" raster=pair_ref
done

# The command line of a program, with threads= when it has the option.
command_of() {
  local p="$1" exe="$build/$1/$1" extra=""
  if "$exe" --help 2>&1 | grep -q '^  threads='; then extra="threads=$threads"; fi
  case "$p" in
    elevalign) echo "$exe reference=pair_ref source=pair_mov output=pair_out $extra --overwrite --quiet" ;;
    elevshift) echo "$exe sfm=pair_mov lidar=pair_ref stable_mask=pair_mask output=pair_out $extra --overwrite --quiet" ;;
  esac
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print v[int((NR + 1) / 2)] }'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared; figures move with it)"
for p in $programs; do
  cmd="$(command_of "$p")"
  for shape in $shapes; do : >"$dir/$p.$shape.times"; done
  for r in $(seq "$reps"); do
    for shape in $shapes; do
      load="$(cut -d' ' -f1 /proc/loadavg)"
      log="$dir/$p.$shape.log"
      if ORVANE_MAPSET="$dir/$shape-${rows[$shape]}x${cols[$shape]}" /usr/bin/time -f '%e %U %S %M' -o "$dir/time.out" $cmd 2>"$log"; then
        read -r wall user sys rss <"$dir/time.out"
        echo "$wall" >>"$dir/$p.$shape.times"
        awk -v p="$p" -v s="$shape" -v r="$r" -v w="$wall" -v u="$user" -v y="$sys" -v m="$rss" \
            -v l="$load" 'BEGIN { printf "%s %-6s run %d: %6.2f s wall, %6.2f s CPU, peak RSS %.0f MiB (load %s)\n",
                                  p, s, r, w, u + y, m / 1024, l }'
      else
        status=$?
        printf '%s %-6s run %d: FAILED (status %d, load %s): %s\n' "$p" "$shape" "$r" "$status" \
          "$load" "$(grep -v '^Command exited' "$log" | tail -1)"
      fi
    done
  done
  wide="$(median <"$dir/$p.wide.times")"
  square="$(median <"$dir/$p.square.times")"
  awk -v p="$p" -v w="$wide" -v s="$square" -v n="$reps" 'BEGIN {
    if (w == "nan" || s == "nan") { printf "%s: no ratio (a shape has no successful run)\n", p; exit }
    printf "%s: median of %d, wide %.2f s, square %.2f s, wide / square %.2fx (goal at most 1.20x)\n",
      p, n, w, s, w / s }'
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
