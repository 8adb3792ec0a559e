/* The floor of the intervals: what resampling and the model do to the
 * transform, measured on the data. On clean terrain the bootstrap has next
 * to nothing to resample, yet the bilinear reading of a surface between
 * cells and the terrain's curvature move the estimate, tz most on rugged
 * terrain. So the reference is moved
 * against itself by the transform found (and by that plus a quarter of a
 * cell east, north and both) by cubic convolution, as the terrain itself
 * would lie, and the ICP aligns each of these pairs, on a window about
 * the grid's centre, from the transform it was given. What the trials
 * miss of that transform, and their own intervals, make the floor as the
 * run layer's floor_of_trials takes them. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "icp_internal.h"

int64_t floor_window_bytes(const struct grid_info *grid, const struct icp_options *opts)
{
    const int64_t normals = slope_gate_on(opts) ? 4 * 4 : 3 * 4;
    /* heights, moved heights, mask, normals and the ICP's work arrays */
    return trial_window_cells(grid, TRIAL_WINDOW_SIDE) * (8 + 8 + 1 + normals + 28);
}

/* The reference as a source that the transform t (rotations about the
 * window's centre, roll and pitch held at 0) lays onto it: at each window
 * cell, the reference's height where t moves the cell, less t's tz. */
static void moved_reference(const struct raster_buf *reference, const struct grid_info *grid,
                            const struct trial_window *w, const struct rigid_params *t,
                            double *out)
{
    const double cx = 0.5 * (w->grid.west + w->grid.east);
    const double cy = 0.5 * (w->grid.south + w->grid.north);
#pragma omp parallel for schedule(static)
    for (int r = 0; r < w->grid.rows; r++) {
        const double y = hg_row_centre(&w->grid, r);
        for (int c = 0; c < w->grid.cols; c++) {
            double X, Y, Z;
            rot_apply_xy(t, 4, cx, cy, hg_col_centre(&w->grid, c), y, 0.0, &X, &Y, &Z);
            out[(size_t)r * w->grid.cols + c] = cubic_height(reference->values, grid, X, Y) - t->tz;
        }
    }
}

/* The mask's bytes in the window, or none. */
struct window_mask {
    std::vector<unsigned char> bytes;
    struct raster_buf buf;
};

static const struct raster_buf *mask_in_window(const struct raster_buf *mask,
                                               const struct grid_info *grid,
                                               const struct trial_window *w,
                                               struct window_mask *out)
{
    if (!mask)
        return NULL;
    out->bytes.resize((size_t)w->grid.rows * w->grid.cols);
    for (int r = 0; r < w->grid.rows; r++)
        memcpy(out->bytes.data() + (size_t)r * w->grid.cols,
               mask->mask + (int64_t)(w->row0 + r) * grid->cols + w->col0, (size_t)w->grid.cols);
    out->buf = {NULL, out->bytes.data(), w->grid.rows, w->grid.cols};
    return &out->buf;
}

static void values_of(const struct rigid_params *p, double v[6])
{
    const double values[6] = {p->tx, p->ty, p->tz, p->yaw, p->roll, p->pitch};
    memcpy(v, values, sizeof values);
}

/* One trial: what the ICP misses of the planted transform (error) and the
 * half-width of the trial's own interval (own, NaN: none), per unknown;
 * false when it solved nothing. */
static bool trial(const struct raster_buf *reference, const struct grid_info *grid,
                  const struct icp_options *opts, const struct trial_window *w,
                  const struct raster_buf *ref_w, const struct raster_buf *mask_w,
                  const struct rigid_params *planted, double error[6], double own[6])
{
    std::vector<double> moved((size_t)w->grid.rows * w->grid.cols);
    moved_reference(reference, grid, w, planted, moved.data());
    const struct raster_buf source = {moved.data(), NULL, w->grid.rows, w->grid.cols};
    struct normal_field normals;
    compute_normals_from_dem(ref_w, &w->grid, slope_gate_on(opts), &normals);
    struct rigid_params p = *planted;
    struct icp_summary summary;
    icp_solve(ref_w, &normals, &source, mask_w, &w->grid, opts, &p, NULL, &summary);
    free_normals(&normals);
    if (summary.failure != ICP_SOLVED)
        return false;
    double got[6], want[6];
    values_of(&p, got);
    values_of(planted, want);
    const struct fit_uncertainty *u = &summary.uncertainty.fit;
    for (int i = 0; i < unknowns(opts->dof); i++) {
        error[i] = got[i] - want[i];
        own[i] = summary.has_uncertainty && u->available ? u->half_width[i] : NAN;
    }
    return true;
}

bool measure_icp_floor(const struct raster_buf *reference, const struct raster_buf *mask,
                       const struct grid_info *grid, const struct icp_options *opts,
                       const struct rigid_params *found, const struct fit_uncertainty *run,
                       double floor[6])
{
    const struct trial_window w = central_trial_window(grid, TRIAL_WINDOW_SIDE);
    std::vector<double> heights((size_t)w.grid.rows * w.grid.cols);
    copy_window_heights(reference->values, grid, &w, heights.data());
    const struct raster_buf ref_w = {heights.data(), NULL, w.grid.rows, w.grid.cols};
    struct window_mask mask_bytes;
    const struct raster_buf *mask_w = mask_in_window(mask, grid, &w, &mask_bytes);
    const struct trial_quiet quiet = begin_trials();
    struct trial_misses misses = {};
    for (int k = 0; k < FLOOR_TRIALS; k++) {
        struct rigid_params planted = *found;
        planted.tx += FLOOR_TRIAL_OFFSETS[k][0] * grid->res_ew;
        planted.ty += FLOOR_TRIAL_OFFSETS[k][1] * grid->res_ns;
        planted.roll = planted.pitch = 0.0;
        double error[6] = {0.0}, own[6] = {NAN, NAN, NAN, NAN, NAN, NAN};
        if (trial(reference, grid, opts, &w, &ref_w, mask_w, &planted, error, own))
            add_trial_misses(&misses, error, own, 6);
    }
    end_trials(quiet);
    return floor_of_trials(&misses, 6, run,
                           (double)trial_window_cells(grid, TRIAL_WINDOW_SIDE) /
                               ((double)grid->rows * grid->cols),
                           floor);
}
