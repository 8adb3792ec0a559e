/* The run layer under both programs: the records of the maps a run reads,
 * the sampler both use, and the steps around each program's solve. */
#ifndef RUN_RUN_H
#define RUN_RUN_H

#include <math.h>
#include <stdint.h>

#include "hg_grid.h"
#include "uncertainty.h"

/* Heights (NaN = null) or stable-mask bytes of one map, never both. */
struct raster_buf {
    double *values;
    unsigned char *mask;
    int rows;
    int cols;
};

/* angles.cpp */
double deg2rad(double degrees);
double rad2deg(double radians);

/* read.cpp */
void read_fcell_as_double(const char *name, struct raster_buf *buf);
void read_mask_as_bitmap(const char *name, struct raster_buf *buf);
void free_rasterd(struct raster_buf *buf);

/* sample.cpp */
struct bilinear_cell {
    int64_t index; /* of the north-west corner cell */
    double tx;     /* weight of the eastern column */
    double ty;     /* weight of the southern row */
};

/* Inline because the samplers of both programs run it once per cell.
 *
 * floor(f) >= 0 and floor(f) + 1 < n hold exactly when 0 <= f < n - 1, and a
 * NaN fails the test, so the bounds need no integer conversion; inside them
 * truncation is the floor. */
static inline int locate_bilinear_cell(const struct grid_info *grid, double x, double y,
                                       struct bilinear_cell *cell)
{
    const double fcol = hg_fractional_col(grid, x);
    const double frow = hg_fractional_row(grid, y);
    if (!(fcol >= 0.0 && frow >= 0.0 && fcol < grid->cols - 1.0 && frow < grid->rows - 1.0))
        return 0;
    const int64_t c0 = (int64_t)fcol;
    const int64_t r0 = (int64_t)frow;
    cell->index = r0 * grid->cols + c0;
    cell->tx = fcol - (double)c0;
    cell->ty = frow - (double)r0;
    return 1;
}

/* 0 when any of the four corners is null. */
static inline int blend_height(const double *values, int cols, const struct bilinear_cell *cell,
                               double *h)
{
    const double *p = values + cell->index;
    const double z00 = p[0], z01 = p[1], z10 = p[cols], z11 = p[cols + 1];
    if (isnan(z00) || isnan(z01) || isnan(z10) || isnan(z11))
        return 0;
    const double top = (1.0 - cell->tx) * z00 + cell->tx * z01;
    const double bottom = (1.0 - cell->tx) * z10 + cell->tx * z11;
    *h = (1.0 - cell->ty) * top + cell->ty * bottom;
    return 1;
}

/* The height at map position (x, y) from the 2 x 2 cells around it; NaN
 * outside the grid or where a corner is null. */
double bilinear_sample_xy(const double *values, const struct grid_info *grid, double x,
                          double y);

/* intervals.cpp */

/* The interval of the transform: the bootstrap, the distance (cells of
 * the region) over which the residuals of the last fit stay correlated,
 * and whether the blocks had to be smaller than that asks for. */
struct transform_uncertainty {
    struct fit_uncertainty fit;
    double decorrelation;
    int capped;
};

/* What the intervals read of a program's last fit. The correlogram walks a
 * grid of rows x cols (each of its cells lag_unit cells of the region
 * wide), whose cells that may have a misfit number cells; misfit_row gives
 * the misfits of one row of it, NaN for a cell the fit did not take: it
 * writes the columns (in increasing order) and the misfits of its cells
 * and returns their count, at most cols. gather_blocks adds the fit's
 * normal equations per block (blocks over block_rows x block_cols cells
 * of the region, unknowns of them); inspect_blocks, when not NULL, sees
 * the blocks that the bootstrap resamples. */
struct misfit_source {
    const void *fit;
    int64_t rows, cols, cells;
    double lag_unit;
    int block_rows, block_cols;
    int unknowns;
    int threads;
    int64_t (*misfit_row)(const void *fit, int64_t row, int32_t *cols, double *misfits);
    void (*gather_blocks)(const void *fit, struct block_sums *blocks);
    void (*inspect_blocks)(const struct block_sums *blocks);
};

void misfit_correlogram(const struct misfit_source *src, struct correlogram *c);
void estimate_transform_uncertainty(const struct misfit_source *src,
                                    struct transform_uncertainty *out);

#endif
