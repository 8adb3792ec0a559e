/* The bilinear height rule and the final resampling of the source onto the
 * region grid with the inverse of the estimated transform. */
#include <math.h>

#include "icp_internal.h"

double bilinear_sample_xy(const struct raster_buf *source, const struct grid_info *grid,
                          double x, double y)
{
    struct bilinear_cell cell;
    double h;
    if (!locate_bilinear_cell(grid, x, y, &cell) || !blend_height(source->values, grid->cols, &cell, &h))
        return NAN;
    return h;
}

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

/* Rows of the output computed side by side and then written: a band is
 * small enough to stay in the cache until it is written, and the whole
 * image is never held. */
enum { RESAMPLE_BAND_ROWS = 64 };

/* Output rows first_row .. first_row + n_rows - 1 into band. */
static void resample_rows(const struct raster_buf *source, const struct grid_info *grid,
                          const struct rigid_params *params, const struct rotation_trig *trig,
                          int dof, int64_t first_row, int64_t n_rows, float *band)
{
    const int64_t cols = grid->cols;
    const double cx = 0.5 * (grid->west + grid->east);
    const double cy = 0.5 * (grid->south + grid->north);

#pragma omp parallel for schedule(static)
    for (int64_t k = 0; k < n_rows; k++) {
        const double y = Rast_row_centre(grid, (double)(first_row + k));
        for (int64_t j = 0; j < cols; j++) {
            const double x = Rast_col_centre(grid, (double)j);
            double u = x - params->tx - cx;
            double v = y - params->ty - cy;
            double w;
            inverse_rotate(trig, dof, &u, &v, &w);
            const double s = bilinear_sample_xy(source, grid, u + cx, v + cy);
            double height = NAN;
            if (!isnan(s))
                height = dof == 6 ? params->tz + s + w : params->tz + s;
            float *cell = &band[k * cols + j];
            if (isnan(height))
                Rast_set_f_null_value(cell, 1);
            else
                *cell = (float)height;
        }
    }
}

void apply_transform_and_resample(const struct raster_buf *source, const struct grid_info *grid,
                                  const struct rigid_params *params, int dof, const char *output)
{
    const int rows = grid->rows;
    const int cols = grid->cols;
    const int fd = Rast_open_new(output, RASTER_FLOAT32);
    struct rotation_trig trig;
    rotation_trig_of(params, &trig);
    const int band_rows = rows < RESAMPLE_BAND_ROWS ? rows : RESAMPLE_BAND_ROWS;
    float *band = (float *)G_malloc_cells((int64_t)band_rows * cols, sizeof(float));

    for (int first = 0; first < rows; first += band_rows) {
        const int n = rows - first < band_rows ? rows - first : band_rows;
        resample_rows(source, grid, params, &trig, dof, first, n, band);
        for (int k = 0; k < n; k++)
            Rast_put_row(fd, band + (int64_t)k * cols, RASTER_FLOAT32);
    }
    Rast_close(fd);
    G_free(band);

    struct History history;
    Rast_short_history(output, "raster", &history);
    Rast_command_history(&history);
    Rast_write_history(output, &history);
}
