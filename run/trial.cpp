/* Trials on a run's own data, which measure the floor of its intervals:
 * a square window about the grid's centre, and a kernel that moves a
 * surface by a fraction of a cell as the terrain itself would lie a
 * fraction of a cell away (the programs' own samplers smooth it). */
#include <math.h>
#include <string.h>

#include <omp.h>

#include <algorithm>

#include "hg_module.h"
#include "run.h"

struct trial_window central_trial_window(const struct grid_info *grid, int side)
{
    struct trial_window w;
    w.grid = *grid;
    w.grid.rows = std::min(grid->rows, side);
    w.grid.cols = std::min(grid->cols, side);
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

int64_t trial_window_cells(const struct grid_info *grid, int side)
{
    return (int64_t)std::min(grid->rows, side) * std::min(grid->cols, side);
}

void copy_window_heights(const double *values, const struct grid_info *grid,
                         const struct trial_window *w, double *out)
{
    for (int r = 0; r < w->grid.rows; r++)
        memcpy(out + (size_t)r * w->grid.cols,
               values + (int64_t)(w->row0 + r) * grid->cols + w->col0,
               (size_t)w->grid.cols * sizeof(double));
}

/* Keys' cubic convolution (a = -1/2): it interpolates, reproduces
 * quadratics, and on terrain whose moved heights are known exactly it
 * plants a fraction of a cell as the terrain lies, where Lanczos' kernel
 * of three lobes misplaces it towards the whole cell by up to a fiftieth
 * of a cell. */
static const int CUBIC_TAPS = 4;

static double keys_cubic(double t)
{
    const double a = -0.5, u = fabs(t);
    if (u <= 1.0)
        return ((a + 2.0) * u - (a + 3.0)) * u * u + 1.0;
    if (u < 2.0)
        return ((a * u - 5.0 * a) * u + 8.0 * a) * u - 4.0 * a;
    return 0.0;
}

/* The weights of the CUBIC_TAPS cells from first on at fractional
 * position f; false outside the grid's n cells. */
static bool cubic_weights(double f, int n, int *first, double *w)
{
    if (!(f >= 0.0 && f < n))
        return false;
    *first = (int)floor(f) - (CUBIC_TAPS / 2 - 1);
    if (!(*first >= 0 && *first + CUBIC_TAPS <= n))
        return false;
    for (int i = 0; i < CUBIC_TAPS; i++)
        w[i] = keys_cubic(f - (double)(*first + i));
    return true;
}

double cubic_height(const double *values, const struct grid_info *grid, double x, double y)
{
    int r0, c0;
    double wr[CUBIC_TAPS], wc[CUBIC_TAPS];
    if (!cubic_weights(hg_fractional_row(grid, y), grid->rows, &r0, wr) ||
        !cubic_weights(hg_fractional_col(grid, x), grid->cols, &c0, wc))
        return NAN;
    double h = 0.0;
    for (int i = 0; i < CUBIC_TAPS; i++) {
        const double *row = values + (int64_t)(r0 + i) * grid->cols + c0;
        double along = 0.0;
        for (int j = 0; j < CUBIC_TAPS; j++)
            along += wc[j] * row[j];
        h += wr[i] * along;
    }
    return h; /* a null among the cells makes it NaN */
}

const double FLOOR_TRIAL_OFFSETS[FLOOR_TRIALS][2] = {
    {0.0, 0.0}, {0.25, 0.0}, {0.0, 0.25}, {0.25, 0.25}};

struct trial_quiet begin_trials(void)
{
    const struct trial_quiet q = {hg_verbose(), omp_get_max_threads()};
    hg_set_verbose(-1);
    omp_set_num_threads(1);
    return q;
}

void end_trials(struct trial_quiet q)
{
    omp_set_num_threads(q.threads);
    hg_set_verbose(q.verbosity);
}

void add_trial_misses(struct trial_misses *m, const double *error, const double *own, int n)
{
    if (m->trials == FLOOR_TRIALS)
        return;
    for (int i = 0; i < n; i++) {
        m->error[m->trials][i] = error[i];
        m->own[m->trials][i] = isfinite(own[i]) ? own[i] : 0.0;
    }
    m->trials++;
}

/* The part of the run's interval S (its sampling and the predictors'
 * noise) that the reading between cells accounts for. A trial's pair has
 * no noise of its own: its interval (own, scaled from the window's cells
 * to the run's) is what that reading scatters the estimate by, and within
 * S it adds S - sqrt(S^2 - own^2). On clean terrain that is all of S, and
 * a trial's miss within its own interval is already covered; where noise
 * makes most of S, it is little, and S is spent on the noise: the trial's
 * miss, the bias of the reading, comes on top. */
static double reading_part(double S, double own)
{
    if (!(S > 0.0))
        return own;
    return own >= S ? S : S - sqrt(S * S - own * own);
}

bool floor_of_trials(const struct trial_misses *m, int n, const struct fit_uncertainty *run,
                     double window_share, double *floor)
{
    if (m->trials == 0)
        return false;
    const double t = t_quantile_975(run->degrees_of_freedom);
    const double scale = sqrt(std::min(window_share, 1.0));
    for (int i = 0; i < n; i++) {
        const double S = i < run->n && isfinite(run->se[i]) ? t * run->se[i] : 0.0;
        double squares = 0.0;
        for (int k = 0; k < m->trials; k++) {
            const double missed =
                std::max(fabs(m->error[k][i]) - reading_part(S, scale * m->own[k][i]), 0.0);
            squares += missed * missed;
        }
        floor[i] = 2.0 * sqrt(squares / m->trials);
    }
    return true;
}
