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

static void resample_rows(const struct raster_buf *source, const struct grid_info *grid,
                          const struct rigid_params *params, int dof, float *image)
{
    const int64_t rows = grid->rows;
    const int64_t cols = grid->cols;
    const double cx = 0.5 * (grid->west + grid->east);
    const double cy = 0.5 * (grid->south + grid->north);
    struct rotation_trig trig;
    rotation_trig_of(params, &trig);

#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < rows; i++) {
        const double y = Rast_row_centre(grid, (double)i);
        for (int64_t j = 0; j < cols; j++) {
            const double x = Rast_col_centre(grid, (double)j);
            double u = x - params->tx - cx;
            double v = y - params->ty - cy;
            double w;
            inverse_rotate(&trig, dof, &u, &v, &w);
            const double s = bilinear_sample_xy(source, grid, u + cx, v + cy);
            double height = NAN;
            if (!isnan(s))
                height = dof == 6 ? params->tz + s + w : params->tz + s;
            float *cell = &image[i * cols + j];
            if (isnan(height))
                Rast_set_f_null_value(cell, 1);
            else
                *cell = (float)height;
        }
    }
}

/* The rows written also give the stable terrain its height difference
 * after. */
void apply_transform_and_resample(const struct raster_buf *source, const struct grid_info *grid,
                                  const struct rigid_params *params, int dof, const char *output,
                                  struct stable_terrain *terrain)
{
    const int rows = grid->rows;
    const int cols = grid->cols;
    const int fd = Rast_open_new(output, RASTER_FLOAT32);
    float *image = (float *)G_malloc_cells((int64_t)rows * cols, sizeof(float));
    double *dh = (double *)G_malloc((size_t)cols * sizeof(double));

    resample_rows(source, grid, params, dof, image);
    G_progress(0, rows);
    for (int i = 0; i < rows; i++) {
        const float *row = image + (int64_t)i * cols;
        Rast_put_row(fd, row, RASTER_FLOAT32);
        survey_after_row(terrain, grid, i, row, dh);
        G_progress(i + 1, rows);
    }
    Rast_close(fd);
    G_free(dh);
    G_free(image);

    struct History history;
    Rast_short_history(output, "raster", &history);
    Rast_command_history(&history);
    Rast_write_history(output, &history);
}
