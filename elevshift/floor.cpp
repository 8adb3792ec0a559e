/* The floor of the intervals: what resampling and the model itself do to
 * the estimate, measured on the data. Clean terrain leaves the bootstrap
 * next to nothing to resample, yet the warp of a surface between cells
 * and the terrain's curvature move the estimate by a few thousandths of a
 * cell, and on rugged terrain dz by much more. So the reference is moved
 * against itself by the transform found (and by that plus a quarter of a
 * cell east, north and both), by another sampler than the passes use, and
 * the passes solve each of these pairs from no transform on a window of
 * the grid. What each self-test misses of the transform it was given,
 * beyond its own interval, is the floor's; their root mean square, twice,
 * widens the interval. */
#include <math.h>
#include <omp.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "hg_module.h"
#include "nkcoreg.h"

/* Cells of the window's side, at most: the self-tests need enough stable
 * cells for their own interval, and cost little beside the run. */
static const int FLOOR_WINDOW = 384;

/* The quarter-cell offsets of the self-tests, east and north. */
static const double FLOOR_OFFSETS[][2] = {{0.0, 0.0}, {0.25, 0.0}, {0.0, 0.25}, {0.25, 0.25}};
#define FLOOR_TESTS 4

int64_t floor_window_cells(const struct grid_info *grid)
{
    return (int64_t)std::min(grid->rows, FLOOR_WINDOW) * std::min(grid->cols, FLOOR_WINDOW);
}

/* A square of the grid about its centre. */
struct window {
    struct grid_info grid;
    int row0, col0;
};

static struct window central_window(const struct grid_info *grid)
{
    struct window w;
    w.grid = *grid;
    w.grid.rows = std::min(grid->rows, FLOOR_WINDOW);
    w.grid.cols = std::min(grid->cols, FLOOR_WINDOW);
    w.row0 = (grid->rows - w.grid.rows) / 2;
    w.col0 = (grid->cols - w.grid.cols) / 2;
    w.grid.north = grid->north - w.row0 * grid->res_ns;
    w.grid.west = grid->west + w.col0 * grid->res_ew;
    w.grid.south = w.grid.north - w.grid.rows * grid->res_ns;
    w.grid.east = w.grid.west + w.grid.cols * grid->res_ew;
    w.grid.region.rows = w.grid.rows;
    w.grid.region.cols = w.grid.cols;
    w.grid.region.north = w.grid.north;
    w.grid.region.south = w.grid.south;
    w.grid.region.east = w.grid.east;
    w.grid.region.west = w.grid.west;
    return w;
}

/* The reference's heights in the window. */
static void window_heights(const struct raster_buf *reference, const struct grid_info *grid,
                           const struct window *w, std::vector<double> *out)
{
    out->resize((size_t)w->grid.rows * w->grid.cols);
    for (int r = 0; r < w->grid.rows; r++)
        memcpy(out->data() + (size_t)r * w->grid.cols,
               reference->values + (int64_t)(w->row0 + r) * grid->cols + w->col0,
               (size_t)w->grid.cols * sizeof(double));
}

/* The reference moved so that the passes, warping it by (dz, dx, dy),
 * would give the reference back: its heights at each window cell taken
 * at the cell less the shift, and raised by dz. */
static void moved_reference(const struct raster_buf *reference, const struct grid_info *grid,
                            const struct window *w, double dz, double dx, double dy,
                            enum interp_method method, std::vector<double> *out)
{
    std::vector<int32_t> cols(w->grid.cols);
    for (int c = 0; c < w->grid.cols; c++)
        cols[c] = w->col0 + c;
    out->resize((size_t)w->grid.rows * w->grid.cols);
#pragma omp parallel for schedule(static)
    for (int r = 0; r < w->grid.rows; r++)
        warp_row_cells(reference->values, grid, w->row0 + r, cols.data(), w->grid.cols, -dz, -dx,
                       -dy, method, out->data() + (size_t)r * w->grid.cols);
}

/* The stable cells of the list that lie in the window, with their
 * predictors, on the window's grid. */
struct window_list {
    std::vector<int32_t> cols;
    std::vector<int64_t> row_first;
    std::vector<double> p, q;
    struct stable_list list;
};

static void window_stable_cells(const struct stable_list *stable, const struct window *w,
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

/* The sampler that plants the self-tests' shifts: not the one the passes
 * warp with, so that the two samplers' errors do not cancel. */
static enum interp_method planting_method(enum interp_method passes)
{
    return passes == INTERP_BICUBIC ? INTERP_BILINEAR : INTERP_BICUBIC;
}

/* One self-test: what the passes miss of the planted transform, beyond the
 * half-width of the self-test's own interval, per unknown; false when the
 * passes ran out of cells. */
static bool self_test(const struct nk_inputs *in, const struct solve_settings *set,
                      enum fit_model model, const struct window *w, struct window_list *cells,
                      const std::vector<double> &reference, const double planted[3],
                      double missed[3])
{
    const enum interp_method method = pass_warp_method(set->interp);
    std::vector<double> moved, residual(cells->list.count);
    moved_reference(in->reference, in->grid, w, planted[0], planted[1], planted[2],
                    planting_method(method), &moved);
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
    estimate_uncertainty(&cells->list, work.residual, &fit, model, &w->grid, &warp,
                         omp_get_max_threads(), &u);
    const int unknowns = model == FIT_DZ_ONLY ? 1 : 3;
    for (int i = 0; i < 3; i++) {
        const double own = i < unknowns && u.fit.available ? u.fit.half_width[i] : NAN;
        missed[i] = i < unknowns ? std::max(fabs(t[i] - planted[i]) - (isfinite(own) ? own : 0.0),
                                            0.0)
                                 : 0.0;
    }
    return true;
}

bool measure_floor(const struct nk_inputs *in, const struct solve_settings *run_set,
                   enum fit_model model, double dz, double dx, double dy, double floor[3])
{
    struct solve_settings trial = *run_set;
    trial.trial = true;
    const struct solve_settings *set = &trial;
    const struct window w = central_window(in->grid);
    struct window_list cells;
    window_stable_cells(in->stable, &w, &cells);
    if (cells.list.count <= 3)
        return false;
    std::vector<double> reference;
    window_heights(in->reference, in->grid, &w, &reference);
    const int verbosity = hg_verbose();
    hg_set_verbose(0);
    double squares[3] = {0.0, 0.0, 0.0};
    int tests = 0;
    const double horizontal = model == FIT_FULL ? 1.0 : 0.0; /* a held shift stays 0 */
    for (int k = 0; k < FLOOR_TESTS; k++) {
        const double planted[3] = {
            dz, horizontal * (dx + FLOOR_OFFSETS[k][0] * in->grid->res_ew),
            horizontal * (dy + FLOOR_OFFSETS[k][1] * in->grid->res_ns)};
        double missed[3];
        if (!self_test(in, set, model, &w, &cells, reference, planted, missed))
            continue;
        tests++;
        for (int i = 0; i < 3; i++)
            squares[i] += missed[i] * missed[i];
    }
    hg_set_verbose(verbosity);
    if (tests == 0)
        return false;
    for (int i = 0; i < 3; i++)
        floor[i] = 2.0 * sqrt(squares[i] / tests);
    return true;
}
