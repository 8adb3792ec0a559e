/* The fit on points: which points it takes, their height differences and
 * predictors at the transform of each pass, and the passes themselves,
 * with the regression and the clipping of fit.cpp on compact arrays. */
#include "points_fit.h"

#include <math.h>
#include <string.h>

#include "hg_memory.h"
#include "hg_progress.h"

/* The blend of one value of the four corner cells, NaN when one is. */
static double blend(const double v[4], double tx, double ty)
{
    // A null corner voids the blend even where its weight is zero, as for v[1] at tx = 0.
    if (isnan(v[0]) || isnan(v[1]) || isnan(v[2]) || isnan(v[3]))
        return nk_nan;
    // Corners come row by row, upper pair first. With v = 10, 12, 14, 16, tx = 0.25 and ty = 0.5,
    // top is 10.5, bottom 14.5 and the result 12.5.
    const double top = (1.0 - tx) * v[0] + tx * v[1];
    const double bottom = (1.0 - tx) * v[2] + tx * v[3];
    return (1.0 - ty) * top + ty * bottom;
}

struct terrain_cell terrain_at_position(const double *z, const struct grid_info *grid, double x,
                                        double y)
{
    struct terrain_cell out = {nk_nan, nk_nan, nk_nan, nk_nan};
    struct bilinear_cell cell;
    if (!locate_bilinear_cell(grid, x, y, &cell))
        return out;
    const int row = (int)(cell.index / grid->cols), col = (int)(cell.index % grid->cols);
    double slope[4], p[4], q[4];
    for (int i = 0; i < 4; i++) {
        // i = 0 to 3 visits (0,0), (0,1), (1,0), (1,1) as row and column offsets, the corner order
        // that blend expects.
        const struct terrain_cell t = terrain_at(z, grid, row + i / 2, col + i % 2);
        slope[i] = t.slope;
        p[i] = t.p;
        q[i] = t.q;
    }
    out.slope = blend(slope, cell.tx, cell.ty);
    out.p = blend(p, cell.tx, cell.ty);
    out.q = blend(q, cell.tx, cell.ty);
    return out;
}

double point_difference(const struct point_set *set, int64_t k, const struct raster_buf *moving,
                        const struct grid_info *grid, double dz, double dx, double dy)
{
    // The shift is added to the point, not to the surface. A surface of 105.0 there, dz = 2.0 and
    // a point height of 102.5 leave 0.5.
    return bilinear_sample_xy(moving->values, grid, set->x[k] + dx, set->y[k] + dy) - dz -
           set->z[k];
}

/* Why point k is left out, as the field of the census to count it in; NULL
 * when the fit may take it. */
static int64_t *reason_left_out(const struct point_set *set, int64_t k,
                                const struct raster_buf *moving, const unsigned char *mask,
                                const struct grid_info *grid, const struct solve_settings *s,
                                struct points_left_out *left)
{
    struct bilinear_cell cell;
    double h;
    // The first test that fails decides, so a point is counted under one reason and the five
    // counts plus the points kept add up to the set. The position is the unshifted one, so the
    // selection stays the same through all passes.
    if (!locate_bilinear_cell(grid, set->x[k], set->y[k], &cell))
        return &left->off_grid;
    if (!blend_height(moving->values, grid->cols, &cell, &h))
        return &left->on_null;
    if (mask) {
        // Rounds to the nearest cell centre: a fractional row of 4.3 gives 4, 4.5 gives 5. The
        // mask is read without a bounds check because the location test above has already returned
        // for points off the grid.
        const int64_t row = (int64_t)floor(hg_fractional_row(grid, set->y[k]) + 0.5);
        const int64_t col = (int64_t)floor(hg_fractional_col(grid, set->x[k]) + 0.5);
        if (!mask[row * grid->cols + col])
            return &left->masked;
    }
    const struct terrain_cell t = terrain_at_position(moving->values, grid, set->x[k], set->y[k]);
    // Has to precede the bounds test: comparisons with NaN are false, so a missing slope would
    // pass it.
    if (isnan(t.slope) || isnan(t.p) || isnan(t.q))
        return &left->no_slope;
    // Both bounds are inclusive; if slope_min exceeds slope_max no point is left.
    if (t.slope < s->slope_min || t.slope > s->slope_max)
        return &left->slope_out;
    return NULL;
}

/* The list's rows: POINTS_PER_ROW entries each, the last one short. */
static void index_rows(struct stable_list *list, int64_t count)
{
    // Rounds up: 130 points give 3 rows, starting at 0, 64 and 128. The extra last entry of
    // row_first is count, here 130, so row r ends where row r + 1 starts, and an empty list has
    // the single entry 0.
    list->rows = (int)((count + POINTS_PER_ROW - 1) / POINTS_PER_ROW);
    list->row_first = (int64_t *)G_malloc(((size_t)list->rows + 1) * sizeof(int64_t));
    for (int r = 0; r <= list->rows; r++)
        list->row_first[r] = (int64_t)r * POINTS_PER_ROW < count ? (int64_t)r * POINTS_PER_ROW
                                                                 : count;
    list->count = count;
}

void select_points(const struct point_set *set, const struct raster_buf *moving,
                   const unsigned char *mask, const struct grid_info *grid,
                   const struct solve_settings *s, struct point_fit *fit)
{
    // Zeroes the census too. Arrays from an earlier selection must be released with free_point_fit
    // first, since their pointers are overwritten here.
    memset(fit, 0, sizeof *fit);
    // Borrowed: the set must outlive the fit, and free_point_fit leaves it alone.
    fit->points = set;
    fit->index = (int64_t *)hg_malloc_cells(set->count, sizeof(int64_t));
    int64_t n = 0;
    for (int64_t k = 0; k < set->count; k++) {
        int64_t *reason = reason_left_out(set, k, moving, mask, grid, s, &fit->left);
        if (reason)
            (*reason)++;
        else
            fit->index[n++] = k;
    }
    index_rows(&fit->list, n);
    fit->list.cols = NULL;
    fit->list.slope_class = NULL;
    fit->list.p = (double *)hg_malloc_cells(n, sizeof(double));
    fit->list.q = (double *)hg_malloc_cells(n, sizeof(double));
    fit->residual = (double *)hg_malloc_cells(n, sizeof(double));
}

void free_point_fit(struct point_fit *fit)
{
    G_free(fit->index);
    G_free(fit->list.row_first);
    G_free(fit->list.p);
    G_free(fit->list.q);
    G_free(fit->residual);
    memset(fit, 0, sizeof *fit);
}

/* Each point's height difference and predictors at the shifted position:
 * the moving surface there stands for the reference at the point once the
 * transform is right. A point without either gets NaN, which the fit
 * leaves out. */
static void points_at_transform(struct point_fit *fit, const struct raster_buf *moving,
                                const struct grid_info *grid, double dz, double dx, double dy)
{
    const struct point_set *set = fit->points;
    const int64_t n = fit->list.count;
    // Kept with the arrays because estimate_track_uncertainty samples its second set of predictors
    // at this same shift.
    fit->at_dx = dx;
    fit->at_dy = dy;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; i++) {
        const int64_t k = fit->index[i];
        const double x = set->x[k] + dx, y = set->y[k] + dy;
        const struct terrain_cell t = terrain_at_position(moving->values, grid, x, y);
        const double r = point_difference(set, k, moving, grid, dz, dx, dy);
        const bool ok = !isnan(t.p) && !isnan(t.q);
        // The NaN residual alone marks a missing entry; its predictors become 0 so that they carry
        // no NaN.
        fit->residual[i] = ok ? r : nk_nan;
        fit->list.p[i] = ok ? t.p : 0.0;
        fit->list.q[i] = ok ? t.q : 0.0;
    }
}

static enum pass_result points_pass(struct point_fit *fit, const struct raster_buf *moving,
                                    const struct grid_info *grid,
                                    const struct solve_settings *set, enum fit_model model,
                                    int k, double *dz, double *dx, double *dy,
                                    struct pass_fit *last)
{
    // On failure the cumulative transform keeps the value of the passes before.
    if (!estimate_pass(&fit->list, fit->residual, set, model, k, last))
        return PASS_EXHAUSTED;
    *dz += last->a;
    *dx += last->b;
    *dy += last->c;
    const double step = hypot(last->b, last->c);
    G_message(_("Outer pass %d: cumulative dz=%.4f dx=%.4f dy=%.4f (increment |dxy|=%.4f)"),
              k, *dz, *dx, *dy, step);
    // Both steps must be below tol: increments of 0.003 and 0.004 give 0.005, under 0.01, but a
    // height step of 0.02 still asks for another pass. With tol = 0 this is never met.
    if (step < set->tol && fabs(last->a) < set->tol)
        return PASS_CONVERGED;
    // Skipped after the last pass and on convergence, so residuals and predictors stay those that
    // the last fit was made from, as the uncertainty estimate needs.
    if (k + 1 < set->max_iter)
        points_at_transform(fit, moving, grid, *dz, *dx, *dy);
    return PASS_CONTINUE;
}

struct solve_outcome solve_on_points(struct point_fit *fit, const struct raster_buf *moving,
                                     const struct grid_info *grid,
                                     const struct solve_settings *set, int threads, double *dz,
                                     double *dx, double *dy)
{
    struct solve_outcome outcome;
    memset(&outcome, 0, sizeof outcome);
    if (fit->list.count <= 3)
        G_fatal_error(_("Not enough valid pixels in mask to estimate coefficients."));
    // Must come before the model is chosen, since this fills the predictors that select_points
    // merely allocated. The caller's dz, dx and dy are the starting transform.
    points_at_transform(fit, moving, grid, *dz, *dx, *dy);
    outcome.model = choose_fit_model(&fit->list);
    struct pass_fit last;
    // Stays so if no pass runs, which keeps the unset last from being read below.
    enum pass_result result = PASS_EXHAUSTED;
    for (int k = 0; k < set->max_iter; k++) {
        result = points_pass(fit, moving, grid, set, outcome.model, k, dz, dx, dy, &last);
        if (result == PASS_EXHAUSTED)
            break;
        outcome.passes = k + 1;
        if (result == PASS_CONVERGED) {
            outcome.converged = true;
            break;
        }
    }
    report_solution(outcome.converged, set->max_iter, *dz, *dx, *dy);
    if (result != PASS_EXHAUSTED) {
        estimate_track_uncertainty(fit, &last, outcome.model, moving, grid, threads,
                                   &outcome.uncertainty, &fit->blocks);
        outcome.has_uncertainty = true;
    }
    return outcome;
}
