/* The floor of the intervals: what resampling and the model itself do to
 * the estimate, measured on the data. Clean terrain leaves the bootstrap
 * next to nothing to resample, yet the warp of a surface between cells
 * and the terrain's curvature move the estimate by a few thousandths of a
 * cell, and on rugged terrain dz by much more. So the reference is moved
 * against itself by the transform found (and by that plus a quarter of a
 * cell east, north and both), by Lanczos' kernel, and the passes solve each of these pairs from no transform on a window of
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

/* Lanczos' kernel of three lobes: the windowed sinc, which moves a
 * surface sampled finely enough by a fraction of a cell as the terrain
 * itself would lie a fraction of a cell away (the passes' own samplers
 * smooth it). */
static const int LANCZOS_LOBES = 3;

static double lanczos(double t)
{
    if (t == 0.0)
        return 1.0;
    if (fabs(t) >= LANCZOS_LOBES)
        return 0.0;
    const double pt = 3.141592653589793 * t;
    return LANCZOS_LOBES * sin(pt) * sin(pt / LANCZOS_LOBES) / (pt * pt);
}

/* The weights of the 2 LANCZOS_LOBES cells from first on at fractional
 * position f, normalised to add up to 1; false outside the grid's n
 * cells. */
static bool lanczos_weights(double f, int n, int *first, double *w)
{
    const double base = floor(f);
    *first = (int)base - (LANCZOS_LOBES - 1);
    if (!(*first >= 0 && *first + 2 * LANCZOS_LOBES <= n))
        return false;
    double sum = 0.0;
    for (int i = 0; i < 2 * LANCZOS_LOBES; i++) {
        w[i] = lanczos(f - (double)(*first + i));
        sum += w[i];
    }
    for (int i = 0; i < 2 * LANCZOS_LOBES; i++)
        w[i] /= sum;
    return true;
}

/* The reference's height at fractional row and column (frow, fcol) by
 * Lanczos' kernel; NaN outside the grid or where a cell is null. */
static double lanczos_sample(const double *z, const struct grid_info *grid, double frow,
                             double fcol)
{
    int r0, c0;
    double wr[2 * LANCZOS_LOBES], wc[2 * LANCZOS_LOBES];
    if (!lanczos_weights(frow, grid->rows, &r0, wr) || !lanczos_weights(fcol, grid->cols, &c0, wc))
        return NAN;
    double h = 0.0;
    for (int i = 0; i < 2 * LANCZOS_LOBES; i++) {
        const double *row = z + (int64_t)(r0 + i) * grid->cols + c0;
        double along = 0.0;
        for (int j = 0; j < 2 * LANCZOS_LOBES; j++)
            along += wc[j] * row[j];
        h += wr[i] * along;
    }
    return h; /* a null among the cells makes it NaN */
}

/* The reference moved so that the passes, warping it by (dz, dx, dy),
 * would give the reference back: its heights at each window cell taken
 * at the cell less the shift, and raised by dz. */
static void moved_reference(const struct raster_buf *reference, const struct grid_info *grid,
                            const struct window *w, double dz, double dx, double dy,
                            std::vector<double> *out)
{
    out->resize((size_t)w->grid.rows * w->grid.cols);
#pragma omp parallel for schedule(static)
    for (int r = 0; r < w->grid.rows; r++) {
        const double frow = hg_fractional_row(grid, hg_row_centre(grid, w->row0 + r) - dy);
        for (int c = 0; c < w->grid.cols; c++) {
            const double fcol = hg_fractional_col(grid, hg_col_centre(grid, w->col0 + c) - dx);
            (*out)[(size_t)r * w->grid.cols + c] =
                lanczos_sample(reference->values, grid, frow, fcol) + dz;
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
