/* Reading a map cell for cell, or by the nearest cell of a map in the
 * region's system: a region row is one map row, its columns taken as
 * planned when the map was opened. A map on the region's grid whose nulls
 * need no mask is also read in whole requests straight into an array of
 * the region's rows. */
#include <math.h>

#include <gdal.h>

#include "internal.h"
#include "raster.h"
#include "read_internal.h"

/* ---- reading cell for cell, or the nearest cell in the region's
 * system ---- */

/* Copies one map row into a region row: map column col_of[c] (or c on the
 * same grid), NaN where the column is outside the map or the cell null. */
template <typename T>
static void copy_row(const map_slot &s, const T *src, const unsigned char *mask, double *buf,
                     int cols)
{
    const int *col_of = s.same_grid ? NULL : s.col_of.data();
    int test_nodata = tests_nodata(s);
    if (!test_nodata && !mask && !col_of) {
        for (int c = 0; c < cols; c++)
            buf[c] = (double)src[c];
        return;
    }
    for (int c = 0; c < cols; c++) {
        int mc = col_of ? col_of[c] : c;
        if (mc < 0) {
            buf[c] = NAN;
            continue;
        }
        double v = (double)src[mc];
        if ((test_nodata && is_nodata(s, v)) || (mask && mask[mc] == 0))
            v = NAN;
        buf[c] = v;
    }
}

void read_map_row_into(map_slot &s, double *buf, int map_row, int cols)
{
    fetch_rows(s, map_row, map_row);
    size_t base = (size_t)(map_row - s.chunk_first) * (size_t)s.map_cols;
    const unsigned char *mask = s.mask_band ? s.chunk_mask.data() + base : NULL;
    if (s.chunk_is_float)
        copy_row(s, s.chunk_f.data() + base, mask, buf, cols);
    else
        copy_row(s, s.chunk_d.data() + base, mask, buf, cols);
}

int hostgis_reads_cell_for_cell(int fd)
{
    const map_slot &s = hostgis_slot_of(fd, 0);
    return s.same_grid && !s.mask_band;
}

int hostgis_rows_per_read(int fd, size_t bytes)
{
    const map_slot &s = hostgis_slot_of(fd, 0);
    const size_t row_bytes = (size_t)s.map_cols * sizeof(double);
    const size_t blocks = bytes / (row_bytes * (size_t)s.block_rows);
    const size_t rows = (blocks > 0 ? blocks : 1) * (size_t)s.block_rows;
    return rows < (size_t)s.map_rows ? (int)rows : s.map_rows;
}

void hostgis_read_rows_into(int fd, int first, int n, double *out)
{
    map_slot &s = hostgis_slot_of(fd, 0);
    if (!hostgis_reads_cell_for_cell(fd) || first < 0 || n < 0 || first + n > s.map_rows)
        G_fatal_error(_("Raster map <%s>: rows %d to %d cannot be read whole"), s.name.c_str(),
                      first, first + n - 1);
    hostgis_gdal_reset();
    if (GDALRasterIO(s.band, GF_Read, 0, first, s.map_cols, n, out, s.map_cols, n, GDT_Float64,
                     0, 0) != CE_None)
        G_fatal_error(_("Cannot read raster map <%s>: %s"), s.name.c_str(), hostgis_gdal_reason());
    if (!tests_nodata(s))
        return;
    /* A request is tens of megabytes: its test is shared out too. */
    const int64_t cells = (int64_t)n * s.map_cols;
#pragma omp parallel for schedule(static)
    for (int64_t k = 0; k < cells; k++)
        if (is_nodata(s, out[k]))
            out[k] = NAN;
}

