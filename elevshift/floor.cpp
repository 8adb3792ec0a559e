/* The floor of the intervals: what resampling and the model itself do to
 * the estimate, measured on the data. Clean terrain leaves the bootstrap
 * next to nothing to resample, yet the warp of a surface between cells
 * and the terrain's curvature move the estimate by a few thousandths of a
 * cell, and on rugged terrain dz by much more. So the reference is moved
 * against itself by the transform found (and by that plus a quarter of a
 * cell east, north and both), by cubic convolution, and the passes solve
 * each of these pairs from no transform on a window of the grid. What the
 * self-tests miss of the transforms they were given, and their own
 * intervals, make the floor as the run layer's floor_of_trials takes
 * them. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "nkcoreg.h"

int64_t floor_window_cells(const struct grid_info *grid)
{
    return trial_window_cells(grid, TRIAL_WINDOW_SIDE);
}

/* The reference moved so that the passes, warping it by (dz, dx, dy),
 * would give the reference back: its heights at each window cell taken
 * at the cell less the shift, and raised by dz. */
static void moved_reference(const struct raster_buf *reference, const struct grid_info *grid,
                            const struct trial_window *w, double dz, double dx, double dy,
                            std::vector<double> *out)
{
    out->resize((size_t)w->grid.rows * w->grid.cols);
#pragma omp parallel for schedule(static)
    for (int r = 0; r < w->grid.rows; r++) {
        const double y = hg_row_centre(grid, w->row0 + r) - dy;
        for (int c = 0; c < w->grid.cols; c++) {
            const double x = hg_col_centre(grid, w->col0 + c) - dx;
            (*out)[(size_t)r * w->grid.cols + c] = cubic_height(reference->values, grid, x, y) + dz;
        }
    }
}

/* The stable cells of the list that lie in the window, with their
 * predictors, on the window's grid. */
struct window_list {
    std::vector<int32_t> cols;
    std::vector<int64_t> row_first;
    std::vector<double> p, q;
    struct stable_list list;
};

static void window_stable_cells(const struct stable_list *stable, const struct trial_window *w,
                                struct window_list *out)
{
    out->row_first.assign(1, 0);
    for (int r = 0; r < w->grid.rows; r++) {
        const int row = w->row0 + r;
        for (int64_t k = stable->row_first[row]; k < stable->row_first[row + 1]; k++) {
            const int c = stable->cols[k] - w->col0;
            if (c < 0 || c >= w->grid.cols)
                continue;
            out->cols.push_back(c);
            out->p.push_back(stable->p[k]);
            out->q.push_back(stable->q[k]);
        }
        out->row_first.push_back((int64_t)out->cols.size());
    }
    out->list = {out->cols.data(), out->row_first.data(), out->p.data(), out->q.data(), NULL,
                 (int64_t)out->cols.size(), w->grid.rows};
}

/* One self-test: what the passes miss of the planted transform (error, 0
 * for a value the model holds) and the half-width of the self-test's own
 * interval (own, NaN: none), per unknown; false when the passes ran out of
 * cells. */
static bool self_test(const struct nk_inputs *in, const struct solve_settings *set,
                      enum fit_model model, const struct trial_window *w, struct window_list *cells,
                      const std::vector<double> &reference, const double planted[3],
                      double error[3], double own[3])
{
    const enum interp_method method = pass_warp_method(set->interp);
    std::vector<double> moved, residual(cells->list.count);
    moved_reference(in->reference, in->grid, w, planted[0], planted[1], planted[2], &moved);
    const struct raster_buf moving = {moved.data(), NULL, w->grid.rows, w->grid.cols};
    const struct raster_buf ref = {(double *)reference.data(), NULL, w->grid.rows, w->grid.cols};
    const struct nk_inputs test = {&w->grid, &moving, &ref, &cells->list};
    struct solve_work work;
    begin_solve(&test, residual.data(), &work);
    double t[3] = {0.0, 0.0, 0.0};
    struct pass_fit fit;
    enum pass_result result = PASS_CONTINUE;
    for (int k = 0; k < set->max_iter && result == PASS_CONTINUE; k++)
        result = step_pass(&test, &work, set, model, k, &t[0], &t[1], &t[2], &fit);
    if (result == PASS_EXHAUSTED)
        return false;
    const struct warp_state warp = {&moving, t[0] - fit.a, t[1] - fit.b, t[2] - fit.c, method};
    struct transform_uncertainty u;
    estimate_uncertainty(&cells->list, work.residual, &fit, model, &w->grid, &warp, 1, &u);
    const int unknowns = model == FIT_DZ_ONLY ? 1 : 3;
    for (int i = 0; i < 3; i++) {
        error[i] = i < unknowns ? t[i] - planted[i] : 0.0;
        own[i] = i < unknowns && u.fit.available ? u.fit.half_width[i] : NAN;
    }
    return true;
}

bool measure_floor(const struct nk_inputs *in, const struct solve_settings *run_set,
                   enum fit_model model, double dz, double dx, double dy,
                   const struct fit_uncertainty *run, double floor[3])
{
    struct solve_settings trial = *run_set;
    trial.trial = true;
    const struct solve_settings *set = &trial;
    const struct trial_window w = central_trial_window(in->grid, TRIAL_WINDOW_SIDE);
    struct window_list cells;
    window_stable_cells(in->stable, &w, &cells);
    if (cells.list.count <= 3)
        return false;
    std::vector<double> reference((size_t)w.grid.rows * w.grid.cols);
    copy_window_heights(in->reference->values, in->grid, &w, reference.data());
    const struct trial_quiet quiet = begin_trials();
    struct trial_misses misses = {};
    const double horizontal = model == FIT_FULL ? 1.0 : 0.0; /* a held shift stays 0 */
    for (int k = 0; k < FLOOR_TRIALS; k++) {
        const double planted[3] = {
            dz, horizontal * (dx + FLOOR_TRIAL_OFFSETS[k][0] * in->grid->res_ew),
            horizontal * (dy + FLOOR_TRIAL_OFFSETS[k][1] * in->grid->res_ns)};
        double error[3], own[3];
        if (self_test(in, set, model, &w, &cells, reference, planted, error, own))
            add_trial_misses(&misses, error, own, 3);
    }
    end_trials(quiet);
    return floor_of_trials(&misses, 3, run,
                           (double)cells.list.count / (double)std::max<int64_t>(in->stable->count, 1),
                           floor);
}
