/* Whole maps in memory: a map read row by row into the region, as heights
 * or as a mask of the cells that are set. Each map read is a phase of the
 * progress shown on a terminal. */
#include <math.h>
#include <string.h>

#include "internal.h"
#include "raster.h"
#include "hg_memory.h"
#include "hg_maps.h"
#include "hg_load.h"
#include "hg_progress.h"

/* Rows read in one request straight into a whole map's array: nothing is
 * held beside the array, so a request can span enough blocks for GDAL to
 * decode on all its threads at once. */
#define HEIGHTS_REQUEST_BYTES (64u << 20)

/* A mask's rows are read as doubles into a buffer of about the rows the
 * host counts for reading any map (hostgis_read_buffer_bytes). */
#define MASK_REQUEST_BYTES (16u << 20)

/* Every null becomes the one quiet NaN, whatever NaN the map held, so that
 * later copies compare bit for bit. */
static double null_as_quiet_nan(double value)
{
    if (!isnan(value))
        return value;
    const uint64_t bits = 0x7FF8000000000000ULL;
    double nan_value;
    memcpy(&nan_value, &bits, sizeof nan_value);
    return nan_value;
}

/* Rows of a request of about bytes: whole rows of blocks, so that GDAL
 * decodes each block once; in a run whose arrays are in work files, no
 * more than an eighth of the work pages it may hold, whatever the blocks,
 * since the block cache keeps the blocks that the next request reads
 * again. */
static int rows_per_request(int fd, size_t bytes, int cols)
{
    if (!hostgis_bounded())
        return hostgis_rows_per_read(fd, bytes);
    const int64_t eighth = hostgis_work_held_most() / 8;
    const int64_t share = eighth < (int64_t)bytes ? eighth : (int64_t)bytes;
    const int64_t rows = share / ((int64_t)cols * (int64_t)sizeof(double));
    const int most = Rast_window_rows();
    return rows < 1 ? 1 : rows < most ? (int)rows : most;
}

/* The n heights of a row as read into out, each null the one NaN. */
static void heights_of_row(const double *row, int n, double *out)
{
    for (int col = 0; col < n; col++)
        out[col] = null_as_quiet_nan(row[col]);
}

static void read_rows_through_buffer(int fd, int rows, int cols, double *values)
{
    double *row_buf = Rast_allocate_d_buf();
    for (int row = 0; row < rows; row++) {
        hg_work_check();
        Rast_get_d_row(fd, row_buf, row);
        heights_of_row(row_buf, cols, values + (int64_t)row * cols);
        hg_progress(row + 1, rows);
    }
    G_free(row_buf);
}

/* GDAL's threads decode each request's blocks and write them, converted,
 * into the array, so the array's fresh pages are also faulted in on all
 * of them; the nulls are then made the one NaN on the program's
 * threads. */
static void read_rows_straight(int fd, int rows, int cols, double *values)
{
    const int step = rows_per_request(fd, HEIGHTS_REQUEST_BYTES, cols);
    for (int first = 0; first < rows; first += step) {
        hg_work_check();
        const int n = rows - first < step ? rows - first : step;
        double *chunk = values + (int64_t)first * cols;
        hostgis_read_rows_into(fd, first, n, chunk);
        const int64_t cells = (int64_t)n * cols;
#pragma omp parallel for schedule(static)
        for (int64_t k = 0; k < cells; k++)
            chunk[k] = null_as_quiet_nan(chunk[k]);
        hg_progress(first + n, rows);
    }
}

static void read_map_into_d(const char *name, double *values)
{
    const int fd = hg_open_old_as(name, "", HG_CONTINUOUS);
    const int rows = Rast_window_rows();
    const int cols = Rast_window_cols();
    hg_progress(0, rows);
    if (hostgis_reads_cell_for_cell(fd))
        read_rows_straight(fd, rows, cols, values);
    else
        read_rows_through_buffer(fd, rows, cols, values);
    Rast_close(fd);
}

double *hg_load_map_d(const char *name)
{
    const int64_t cells = (int64_t)Rast_window_rows() * Rast_window_cols();
    double *values = (double *)hostgis_malloc_heights(cells);
    read_map_into_d(name, values);
    return values;
}

static unsigned char is_set(double value)
{
    return !isnan(value) && value != 0.0;
}

/* As read_rows_straight, through a buffer of rows. */
static void load_mask_straight(int fd, int rows, int cols, unsigned char *mask)
{
    const int step = rows_per_request(fd, MASK_REQUEST_BYTES, cols);
    double *chunk = (double *)G_malloc((size_t)step * (size_t)cols * sizeof(double));
    for (int first = 0; first < rows; first += step) {
        hg_work_check();
        const int n = rows - first < step ? rows - first : step;
        hostgis_read_rows_into(fd, first, n, chunk);
        unsigned char *out = mask + (int64_t)first * cols;
        const int64_t cells = (int64_t)n * cols;
#pragma omp parallel for schedule(static)
        for (int64_t k = 0; k < cells; k++)
            out[k] = is_set(chunk[k]);
        hg_progress(first + n, rows);
    }
    G_free(chunk);
}

/* Whether each of the n cells of a row as read is set, into out. */
static void mask_of_row(const double *row, int n, unsigned char *out)
{
    for (int col = 0; col < n; col++)
        out[col] = is_set(row[col]);
}

static void load_mask_as_doubles(int fd, int rows, int cols, unsigned char *mask)
{
    double *row_buf = Rast_allocate_d_buf();
    for (int row = 0; row < rows; row++) {
        hg_work_check();
        Rast_get_d_row(fd, row_buf, row);
        mask_of_row(row_buf, cols, mask + (int64_t)row * cols);
        hg_progress(row + 1, rows);
    }
    G_free(row_buf);
}

unsigned char *hg_load_mask(const char *name)
{
    if (hg_names_outlines(name))
        return hg_load_outlines(name, NULL);
    const int fd = hg_open_old_as(name, "", HG_CATEGORICAL);
    const int rows = Rast_window_rows();
    const int cols = Rast_window_cols();
    unsigned char *mask = (unsigned char *)hg_malloc_cells((int64_t)rows * cols, 1);
    hg_progress(0, rows);
    if (hostgis_reads_cell_for_cell(fd))
        load_mask_straight(fd, rows, cols, mask);
    else
        load_mask_as_doubles(fd, rows, cols, mask);
    Rast_close(fd);
    return mask;
}
