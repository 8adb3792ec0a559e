# Planted pairs over windows of the real DEMs, for the calibration scripts
# (bench/calibration_matrix.sh, bench/points_calibration.sh), which source
# this file. real_pair reads the settings of the caller's cell: cell_name,
# cell_side, cell_edge, cell_dz, cell_sampler (default: $sampler), and
# writes into $dir.

# A number from 0 to n-1 drawn from a seed and a salt.
draw() {
  awk -v s="$1" -v salt="$2" -v n="$3" 'BEGIN { srand(3 * s + salt); print int(rand() * n) }'
}

# The planted shift of run r in cells (east, north): the cell's sizes in
# turn, the direction turning by the golden angle.
planted_shift() {
  local run="$1" sizes="$2" salt="$3"
  awk -v r="$run" -v sizes="$sizes" -v salt="$salt" 'BEGIN {
    n = split(sizes, s, ","); m = s[r % n + 1]
    a = (r * 137.50776405 + salt * 23) * 3.141592653589793 / 180
    printf "%.10f %.10f\n", m * cos(a), m * sin(a) }'
}

# A real pair in $dir: p_ref, p_mov, p_mask, p_truth.txt (heights before
# relief and noise; those come after).
real_pair() {
  local dem="$1" sx="$2" sy="$3" seed="$4"
  local info cols rows x0 y0 res ix iy fx fy margin col0 row0
  info="$(gdalinfo -json "$dem")"
  read -r cols rows x0 res y0 < <(jq -r '"\(.size[0]) \(.size[1]) \(.geoTransform[0]) \(.geoTransform[1]) \(.geoTransform[3])"' <<<"$info")
  read -r ix iy fx fy < <(awk -v x="$sx" -v y="$sy" 'BEGIN { ix = int(x); if (ix > x) ix--
    iy = int(y); if (iy > y) iy--; printf "%d %d %.12f %.12f\n", ix, iy, x - ix, y - iy }')
  # The kernels reach 3 cells at most; the integer offset must stay inside.
  margin=$(( cell_edge + 4 + (ix < 0 ? -ix : ix) + (iy < 0 ? -iy : iy) ))
  [ $((cols - cell_side - 2 * margin)) -ge 0 ] && [ $((rows - cell_side - 2 * margin)) -ge 0 ] ||
    { echo "cell $cell_name: $dem is too small for windows of $cell_side cells" >&2; return 1; }
  col0=$(( margin + $(draw "$seed" 1 $((cols - cell_side - 2 * margin + 1))) ))
  row0=$(( margin + $(draw "$seed" 2 $((rows - cell_side - 2 * margin + 1))) ))
  local k=4 big=$((cell_side + 8))
  local west north east south
  read -r west north east south < <(awk -v x0="$x0" -v y0="$y0" -v res="$res" -v c="$col0" \
    -v r="$row0" -v s="$cell_side" 'BEGIN { printf "%.6f %.6f %.6f %.6f\n", x0 + c * res,
    y0 - r * res, x0 + (c + s) * res, y0 - (r + s) * res }')
  gdal_translate -q -srcwin "$col0" "$row0" "$cell_side" "$cell_side" "$dem" "$dir/p_ref.tif"
  # The window the moving map is read from, k cells wider on each side, laid
  # on the reference's grid by its integer offset and moved by the fraction.
  local ulx uly lrx lry
  read -r ulx uly lrx lry < <(awk -v w="$west" -v n="$north" -v res="$res" -v k="$k" \
    -v big="$big" -v fx="$fx" -v fy="$fy" 'BEGIN { ulx = w + (fx - k) * res; uly = n + (fy + k) * res
    printf "%.6f %.6f %.6f %.6f\n", ulx, uly, ulx + big * res, uly - big * res }')
  gdal_translate -q -of VRT -srcwin $((col0 - ix - k)) $((row0 + iy - k)) "$big" "$big" \
    -a_ullr "$ulx" "$uly" "$lrx" "$lry" "$dem" "$dir/moved.vrt"
  local kernel="$cell_sampler"
  [ "$kernel" = default ] && kernel="$sampler"
  gdalwarp -q -overwrite -r "$kernel" -ot Float32 -te "$west" "$south" "$east" "$north" -tr "$res" "$res" \
    "$dir/moved.vrt" "$dir/p_mov.tif"
  gdal_create -q -if "$dir/p_ref.tif" -burn 1 -ot Byte -a_nodata 0 "$dir/p_mask.tif"
  awk -v x="$sx" -v y="$sy" -v res="$res" -v dz="$cell_dz" 'BEGIN { dx = x * res; dy = y * res
    printf "dx=%.10f\ndy=%.10f\ndz=%.10f\ntx=%.10f\nty=%.10f\ntz=%.10f\nyaw=0\n", dx, dy, dz,
    -dx + 0, -dy + 0, -dz + 0 }' >"$dir/p_truth.txt"
  echo "window $col0 $row0 of $dem" >"$dir/pair.txt"
}
