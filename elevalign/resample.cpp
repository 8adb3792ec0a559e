/* The bilinear height rule and the final resampling of the source onto the
 * region grid with the inverse of the estimated transform. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "icp_internal.h"
#include "hg_memory.h"
#include "hg_maps.h"
#include "hg_grid.h"
#include "hg_progress.h"

/* Undoes the rotation of a horizontal offset (u, v) from the moved centre;
 * w is the height that the 6-DoF rotation gives that offset. */
static void inverse_rotate(const struct rotation_trig *t, int dof, double *u, double *v,
                           double *w)
{
    double u0 = *u, v0 = *v, w0 = 0.0;
    if (dof == 6) {
        const double u1 = t->cos_pitch * u0 - t->sin_pitch * w0;
        const double w1 = t->sin_pitch * u0 + t->cos_pitch * w0;
        const double v2 = t->cos_roll * v0 + t->sin_roll * w1;
        const double w2 = -t->sin_roll * v0 + t->cos_roll * w1;
        u0 = u1;
        v0 = v2;
        w0 = w2;
    }
    *u = t->cos_yaw * u0 + t->sin_yaw * v0;
    *v = -t->sin_yaw * u0 + t->cos_yaw * v0;
    *w = w0;
}

/* The source height that the inverse transform puts at map position
 * (x, y); NaN where the source has none. */
static double aligned_height(const struct raster_buf *source, const struct grid_info *grid,
                             const struct rigid_params *params, const struct rotation_trig *trig,
                             int dof, double x, double y)
{
    const double cx = 0.5 * (grid->west + grid->east);
    const double cy = 0.5 * (grid->south + grid->north);
    double u = x - params->tx - cx;
    double v = y - params->ty - cy;
    double w;
    inverse_rotate(trig, dof, &u, &v, &w);
    const double s = bilinear_sample_xy(source->values, grid, u + cx, v + cy);
    double height = NAN;
    if (!isnan(s))
        height = dof == 6 ? params->tz + s + w : params->tz + s;
    return height;
}

double aligned_height_at(const struct raster_buf *source, const struct grid_info *grid,
                         const struct rigid_params *params, int dof, double x, double y)
{
    struct rotation_trig trig;
    rotation_trig_of(params, &trig);
    return aligned_height(source, grid, params, &trig, dof, x, y);
}

/* One output row: each cell takes the source height where the inverse
 * transform puts it. */
static void resample_row(const struct raster_buf *source, const struct grid_info *grid,
                         const struct rigid_params *params, const struct rotation_trig *trig,
                         int dof, int64_t row, float *out)
{
    const double y = hg_row_centre(grid, (double)row);
    for (int64_t j = 0; j < grid->cols; j++) {
        const double x = hg_col_centre(grid, (double)j);
        const double height = aligned_height(source, grid, params, trig, dof, x, y);
        if (isnan(height))
            Rast_set_f_null_value(&out[j], 1);
        else
            out[j] = (float)height;
    }
}

/* The output is computed and written a band of rows at a time, in two
 * buffers: while the calling thread writes one band, the other threads
 * compute the next, and the calling thread joins them when its rows are
 * written. A band stays in the cache until it is written, and the whole
 * image is never held. */

struct output_bands {
    int rows, cols;   /* of the region */
    int band_rows;
    float *cells[2];  /* band b is in cells[b % 2] */
};

static int band_first_row(const struct output_bands *o, int b)
{
    return b * o->band_rows;
}

static int band_row_count(const struct output_bands *o, int b)
{
    const int left = o->rows - band_first_row(o, b);
    return left < o->band_rows ? left : o->band_rows;
}

/* The rows written also give the stable terrain its height difference
 * after; dh is a row of work space. */
static void write_band(int fd, const struct output_bands *o, int b, const struct grid_info *grid,
                       struct stable_terrain *terrain, double *dh, struct hg_height_tally *tally)
{
    const float *cells = o->cells[b % 2];
    for (int k = 0; k < band_row_count(o, b); k++) {
        const int row = band_first_row(o, b) + k;
        const float *values = cells + (int64_t)k * o->cols;
        Rast_put_row(fd, values, RASTER_FLOAT32);
        hg_tally_height_row(tally, row, values, terrain->reference + (int64_t)row * o->cols,
                            o->cols);
        survey_terrain_after_row(terrain, grid, row, values, dh);
        hg_progress(row + 1, o->rows);
    }
}

/* A map with no height over the reference, or one beyond a float, stops
 * the run before it is put in place. */
static void require_heights(const struct hg_height_tally *tally, const struct rigid_params *p,
                            const char *output)
{
    char transform[256];
    snprintf(transform, sizeof transform, "tx=%.6g, ty=%.6g, tz=%.6g, yaw=%.6g degrees", p->tx,
             p->ty, p->tz, rad2deg(p->yaw));
    hg_require_heights(tally, output, transform);
}

void apply_transform_and_resample(const struct raster_buf *source, const struct grid_info *grid,
                                  const struct rigid_params *params, int dof, const char *output,
                                  struct stable_terrain *terrain)
{
    const int fd = Rast_open_new(output, RASTER_FLOAT32);
    struct rotation_trig trig;
    rotation_trig_of(params, &trig);
    struct output_bands o;
    o.rows = grid->rows;
    o.cols = grid->cols;
    o.band_rows = o.rows < RESAMPLE_BAND_ROWS ? o.rows : RESAMPLE_BAND_ROWS;
    for (float *&cells : o.cells)
        cells = (float *)hg_malloc_cells((int64_t)o.band_rows * o.cols, sizeof(float));
    const int bands = (o.rows + o.band_rows - 1) / o.band_rows;
    double *dh = (double *)G_malloc((size_t)o.cols * sizeof(double));
    struct hg_height_tally tally;
    memset(&tally, 0, sizeof tally);
    hg_progress(0, o.rows);

    /* Step b computes band b and writes band b - 1; the barrier that ends
     * a step's loop finds both done. */
#pragma omp parallel
    for (int b = 0; b <= bands; b++) {
#pragma omp master
        if (b > 0)
            write_band(fd, &o, b - 1, grid, terrain, dh, &tally);
        const int n = b < bands ? band_row_count(&o, b) : 0;
        float *cells = o.cells[b % 2];
#pragma omp for schedule(dynamic, 1)
        for (int k = 0; k < n; k++) {
            hg_work_check();
            resample_row(source, grid, params, &trig, dof, (int64_t)band_first_row(&o, b) + k,
                         cells + (int64_t)k * o.cols);
        }
    }
    require_heights(&tally, params, output);
    Rast_close(fd);
    G_free(dh);
    for (float *cells : o.cells)
        G_free(cells);
    write_history(output);
}
