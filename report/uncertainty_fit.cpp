/* The block bootstrap of a fit's normal equations: the replicates through
 * both designs, what the fit had still to go, and the interval. The
 * correlation and the blocks are uncertainty_blocks.cpp's, how the
 * interval is shown uncertainty_text.cpp's. */
#include "uncertainty.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <boost/math/distributions/students_t.hpp>

#include "gis.h"
#include "report.h"
#include "uncertainty_internal.h"

/* ---- the bootstrap ---- */

static uint64_t splitmix64(uint64_t *state)
{
    uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

/* Each replicate has a stream of its own, so that any share of the
 * replicates among threads draws the same blocks. */
static uint64_t replicate_stream(int replicate)
{
    uint64_t state = BOOTSTRAP_SEED;
    state ^= splitmix64(&state) + (uint64_t)replicate;
    splitmix64(&state);
    return state;
}

static void draw_blocks(int64_t blocks, int replicate, int64_t *drawn)
{
    uint64_t state = replicate_stream(replicate);
    for (int64_t i = 0; i < blocks; i++)
        drawn[i] = (int64_t)(((unsigned __int128)splitmix64(&state) * (uint64_t)blocks) >> 64);
}

void bootstrap_draw(int64_t blocks, int replicate, int64_t *drawn)
{
    draw_blocks(blocks, replicate, drawn);
}

static void add_sums(int n, const double *from, double *into)
{
    const int stride = block_sums_stride(n);
    for (int k = 0; k < stride; k++)
        into[k] += from[k];
}

static double cells_of(int n, const double *sums)
{
    return sums[n * n + n + 1];
}

static void occupied(const struct block_sums *blocks, struct occupied_blocks *out)
{
    const int n = blocks->n, stride = block_sums_stride(n);
    out->n = n;
    out->count = 0;
    out->brows = blocks->brows;
    out->bcols = blocks->bcols;
    out->sums.clear();
    out->index.clear();
    for (int64_t b = 0; b < (int64_t)blocks->brows * blocks->bcols; b++) {
        const double *sums = block_sums_at(blocks, b);
        if (cells_of(n, sums) > 0.0) {
            out->sums.insert(out->sums.end(), sums, sums + stride);
            out->index.push_back(b);
            out->count++;
        }
    }
}



static int matrix_at(int n, enum design d)
{
    return d == OWN_DESIGN ? 0 : block_sums_paired_at(n);
}

static int band_of(int n, enum design d)
{
    return d == OWN_DESIGN ? block_sums_band_at(n) : block_sums_paired_band_at(n);
}

/* The solution of a design's system in sums; 0 when it is singular. A is
 * symmetric, C in general not. */
static int solve_design(int n, enum design d, const double *sums, const double *b, double *x)
{
    if (d == OWN_DESIGN) {
        double system[FIT_MAX_UNKNOWNS * FIT_MAX_UNKNOWNS + FIT_MAX_UNKNOWNS];
        memcpy(system, sums, (size_t)n * n * sizeof(double));
        memcpy(system + n * n, b, (size_t)n * sizeof(double));
        return solve_block_system(n, system, x);
    }
    return solve_general_system(n, sums + matrix_at(n, d), b, x);
}

/* The design's matrix less its band matrix, in proportion to the cells of
 * sums against those of the whole fit. */
static void take_band(int n, enum design d, const double *band, double total_cells,
                      double *sums)
{
    const double share = cells_of(n, sums) / total_cells;
    double *m = sums + matrix_at(n, d);
    for (int k = 0; k < n * n; k++)
        m[k] -= share * band[k];
}

/* The map from the solution of a system with the design's matrix M to
 * the solution with the band taken away, K = (M - band)^-1 M, for the
 * whole fit: the replicates solve their own M (a sum of blocks' M, which
 * the band could leave without a solution in a replicate of few blocks)
 * and take this map. */
void band_map(int n, enum design d, const std::vector<double> &total, double *K)
{
    std::vector<double> corrected(total);
    take_band(n, d, total.data() + band_of(n, d), cells_of(n, total.data()), corrected.data());
    const double *m = total.data() + matrix_at(n, d);
    for (int j = 0; j < n; j++) {
        double rhs[FIT_MAX_UNKNOWNS], column[FIT_MAX_UNKNOWNS];
        for (int i = 0; i < n; i++)
            rhs[i] = m[i * n + j];
        solve_design(n, d, corrected.data(), rhs, column);
        for (int i = 0; i < n; i++)
            K[i * n + j] = column[i];
    }
}

static void apply_map(int n, const double *K, double *x)
{
    double y[FIT_MAX_UNKNOWNS];
    for (int i = 0; i < n; i++) {
        y[i] = 0.0;
        for (int j = 0; j < n; j++)
            y[i] += K[i * n + j] * x[j];
    }
    memcpy(x, y, n * sizeof(double));
}

/* The sums of all blocks, in total. */
static void sum_blocks(const struct occupied_blocks *blocks, std::vector<double> *total)
{
    const int n = blocks->n, stride = block_sums_stride(n);
    total->assign(stride, 0.0);
    for (int64_t i = 0; i < blocks->count; i++)
        add_sums(n, blocks->sums.data() + i * stride, total->data());
}

/* Whether the design's matrix, less its band, has a solution in total;
 * 0 when even the matrix alone has none (terrain that cannot tell an
 * unknown). Residuals piled up at the rejection limit can make the band as
 * large as the matrix, and the derivative then has no solution; the band
 * is halved until it has one (to none at all after a few halvings). */
static int settle_band(int n, enum design d, std::vector<double> *total)
{
    double *band = total->data() + band_of(n, d);
    const int most_halvings = 5;
    for (int halvings = 0; halvings <= most_halvings; halvings++) {
        std::vector<double> trial(*total);
        take_band(n, d, band, cells_of(n, total->data()), trial.data());
        double x[FIT_MAX_UNKNOWNS];
        if (solve_design(n, d, trial.data(), trial.data() + n * n, x))
            return 1;
        for (int k = 0; k < n * n; k++)
            band[k] = halvings < most_halvings - 1 ? 0.5 * band[k] : 0.0;
    }
    return 0;
}

int total_of(const struct occupied_blocks *blocks, enum design d, std::vector<double> *total)
{
    sum_blocks(blocks, total);
    return settle_band(blocks->n, d, total);
}

/* One replicate's solution through the design, mapped for the band; 0
 * when its system is singular. */
static int replicate_solution(const struct occupied_blocks *blocks, enum design d,
                              const double *K, int replicate, int64_t *drawn, double *sums,
                              double *x)
{
    const int n = blocks->n, stride = block_sums_stride(n);
    draw_blocks(blocks->count, replicate, drawn);
    std::fill(sums, sums + stride, 0.0);
    for (int64_t i = 0; i < blocks->count; i++)
        add_sums(n, blocks->sums.data() + drawn[i] * stride, sums);
    if (!solve_design(n, d, sums, sums + n * n, x))
        return 0;
    apply_map(n, K, x);
    return 1;
}

/* What the terrain gives each unknown through the design's matrix M once
 * the other unknowns have taken theirs: 1 / (M^-1)_ii (for one unknown,
 * the sum of its predictor's squares, or of its products with the other
 * surface's). 0 when M is singular. */
static int partial_signals(int n, enum design d, const double *sums, double *signal)
{
    for (int i = 0; i < n; i++) {
        double unit[FIT_MAX_UNKNOWNS] = {0}, column[FIT_MAX_UNKNOWNS];
        unit[i] = 1.0;
        if (!solve_design(n, d, sums, unit, column))
            return 0;
        signal[i] = 1.0 / column[i];
    }
    return 1;
}

/* The replicates' solutions through the design (R of them, n values
 * each) and whether each could be solved; 0 when the whole fit cannot. */
static int replicate_solutions(const struct occupied_blocks *blocks, enum design d, int threads,
                               std::vector<double> *solutions, std::vector<char> *solved)
{
    const int n = blocks->n, stride = block_sums_stride(n);
    std::vector<double> total;
    if (!total_of(blocks, d, &total))
        return 0;
    double K[FIT_MAX_UNKNOWNS * FIT_MAX_UNKNOWNS];
    band_map(n, d, total, K);
    const int R = BOOTSTRAP_REPLICATES;
    solutions->assign((size_t)R * n, 0.0);
    solved->assign(R, 0);
#pragma omp parallel num_threads(threads)
    {
        std::vector<int64_t> drawn(blocks->count);
        std::vector<double> sums(stride);
#pragma omp for schedule(static)
        for (int rep = 0; rep < R; rep++)
            (*solved)[rep] = (char)replicate_solution(blocks, d, K, rep, drawn.data(),
                                                      sums.data(), &(*solutions)[(size_t)rep * n]);
    }
    return 1;
}

static int solved_count(const std::vector<char> &solved)
{
    int good = 0;
    for (char s : solved)
        good += s != 0;
    return good;
}

/* Fewer solved replicates than nine in ten leave the spread untold. */
static int enough_solved(int good)
{
    return good >= 2 && 10 * good >= 9 * BOOTSTRAP_REPLICATES;
}

/* The spread of each unknown over the replicates through the design
 * (variance_of for the fit's own, robust_variance_of through the other
 * surface); 0 when too few could be solved. */
static int bootstrap_variance(const struct occupied_blocks *blocks, enum design d, int threads,
                              double *variance)
{
    std::vector<double> solutions;
    std::vector<char> solved;
    if (!replicate_solutions(blocks, d, threads, &solutions, &solved) ||
        !enough_solved(solved_count(solved)))
        return 0;
    if (d == OWN_DESIGN)
        variance_of(blocks->n, solutions, solved, variance);
    else
        robust_variance_of(blocks->n, solutions, solved, variance);
    return 1;
}

/* The share of what is left of each unknown that one fit recovers: what
 * the terrain gives it through the other surface's predictors over what
 * the fit's own predictors give it, noise included (partial_signals of C
 * over those of A). 0 when C is singular. */
static int recovered_shares(const struct occupied_blocks *blocks, double *share)
{
    const int n = blocks->n;
    std::vector<double> total;
    sum_blocks(blocks, &total);
    double own[FIT_MAX_UNKNOWNS], paired[FIT_MAX_UNKNOWNS];
    if (!partial_signals(n, OWN_DESIGN, total.data(), own) ||
        !partial_signals(n, PAIRED_DESIGN, total.data(), paired))
        return 0;
    for (int i = 0; i < n; i++)
        share[i] = paired[i] / own[i];
    return 1;
}

int bootstrap_replicate(const struct block_sums *blocks, int replicate, double *x)
{
    struct occupied_blocks o;
    occupied(blocks, &o);
    std::vector<double> total;
    if (!total_of(&o, OWN_DESIGN, &total))
        return 0;
    double K[FIT_MAX_UNKNOWNS * FIT_MAX_UNKNOWNS];
    band_map(o.n, OWN_DESIGN, total, K);
    std::vector<int64_t> drawn(o.count);
    std::vector<double> sums(block_sums_stride(o.n));
    return replicate_solution(&o, OWN_DESIGN, K, replicate, drawn.data(), sums.data(), x);
}

/* What the fit has left of the transform. The last fit solved its update
 * u from A u = g (g the sums of x times its residuals before the update);
 * the residuals respond to the transform through C less its band, so the
 * update that the same residuals ask for is (C - band)^-1 g, and what is
 * left is that less u: 0 where the predictors are clean, (1/k - 1) u for
 * a fit that recovers a share k of the shift per pass. */
static int remaining_transform(const struct occupied_blocks *blocks, const double *update,
                               double *remaining)
{
    const int n = blocks->n;
    std::vector<double> total;
    if (!total_of(blocks, PAIRED_DESIGN, &total))
        return 0;
    std::vector<double> corrected(total);
    take_band(n, PAIRED_DESIGN, total.data() + band_of(n, PAIRED_DESIGN),
              cells_of(n, total.data()), corrected.data());
    double g[FIT_MAX_UNKNOWNS] = {0}, asked[FIT_MAX_UNKNOWNS] = {0};
    for (int i = 0; i < n; i++) {
        g[i] = 0.0;
        for (int j = 0; j < n; j++)
            g[i] += total[i * n + j] * update[j];
    }
    if (!solve_design(n, PAIRED_DESIGN, corrected.data(), g, asked))
        return 0;
    for (int i = 0; i < n; i++)
        remaining[i] = asked[i] - update[i];
    return 1;
}

/* The textbook standard errors of the whole fit, every cell independent:
 * the variance of the scores (over the cells less the unknowns) times the
 * diagonal of the inverse of A. */
static void independent_errors(const struct occupied_blocks *blocks, double *se)
{
    const int n = blocks->n, stride = block_sums_stride(n);
    std::vector<double> total;
    if (!total_of(blocks, OWN_DESIGN, &total))
        return;
    const double cells = cells_of(n, total.data());
    if (!(cells > n))
        return;
    take_band(n, OWN_DESIGN, total.data() + band_of(n, OWN_DESIGN), cells, total.data());
    const double sigma2 = total[n * n + n] / (cells - n);
    std::vector<double> unit(stride);
    for (int i = 0; i < n; i++) {
        std::copy(total.begin(), total.end(), unit.begin());
        for (int k = 0; k < n; k++)
            unit[n * n + k] = k == i ? 1.0 : 0.0;
        double column[FIT_MAX_UNKNOWNS];
        if (!solve_block_system(n, unit.data(), column))
            return;
        se[i] = sqrt(sigma2 * column[i]);
    }
}

double t_quantile_975(double df)
{
    if (!(df > 0.0))
        return NAN;
    boost::math::students_t t(df);
    return boost::math::quantile(t, 0.975);
}

/* The share of the variance of a sum over a square block of side cells that
 * the covariances within the block make up, for residuals whose correlation
 * is separable with reach kappa along each axis: the pairs of cells a lag h
 * apart along an axis are a share 1 - |h| / side of the block's, so about
 * (1 - kappa / side)^2 of the whole. Resampling whole blocks misses the
 * rest (the covariance across block edges); dividing by the share puts it
 * back. The share is kept at a quarter or more: a reach that long is
 * beyond what blocks can tell. */
static double share_within_blocks(double kappa, int side)
{
    const double per_axis = std::max(1.0 - kappa / side, 0.5);
    return per_axis * per_axis;
}

static void clear_uncertainty(const struct block_sums *blocks, struct fit_uncertainty *u)
{
    memset(u, 0, sizeof *u);
    u->n = blocks->n;
    u->side = blocks->side;
    u->replicates = BOOTSTRAP_REPLICATES;
    for (int i = 0; i < FIT_MAX_UNKNOWNS; i++) {
        u->se[i] = u->half_width[i] = u->independent_se[i] = NAN;
        u->sampling_se[i] = u->remaining[i] = u->attenuation[i] = NAN;
    }
    u->degrees_of_freedom = NAN;
}

/* The intervals from the variances of both designs: each value is told
 * where the predictors' noise leaves the fits enough of the shift. */
static void set_intervals(const double *own, const double *paired, const double *remaining,
                          double scale, struct fit_uncertainty *u)
{
    const double t = t_quantile_975(u->degrees_of_freedom);
    for (int i = 0; i < u->n; i++) {
        u->sampling_se[i] = sqrt(own[i] * scale);
        /* never below the last fit's own spread: the robust spread of the
         * paired replicates tells heavy tails, not a narrower interval */
        u->se[i] = std::max(sqrt(paired[i] * scale), u->sampling_se[i]);
        u->remaining[i] = remaining[i];
        u->told[i] = u->attenuation[i] >= MIN_ATTENUATION && isfinite(u->se[i]) &&
                     isfinite(remaining[i]);
        u->half_width[i] = t * u->se[i] + fabs(remaining[i]);
    }
}

void add_held_allowance(struct fit_uncertainty *u, int i, double allowance)
{
    u->held[i] += allowance;
    u->half_width[i] += allowance;
}

double corrected_value(const struct fit_uncertainty *u, int i, double value)
{
    return value + u->remaining[i];
}

double corrected_half_width(const struct fit_uncertainty *u, int i)
{
    return u->half_width[i] - fabs(u->remaining[i]);
}

void add_floor(struct fit_uncertainty *u, int i, double floor)
{
    u->floor[i] += floor;
    u->half_width[i] += floor;
}

void block_bootstrap(const struct block_sums *blocks, double reach, const double *last_update,
                     int threads, struct fit_uncertainty *u)
{
    const int n = blocks->n;
    clear_uncertainty(blocks, u);
    struct occupied_blocks o;
    occupied(blocks, &o);
    u->blocks = (int)o.count;
    independent_errors(&o, u->independent_se);
    double own[FIT_MAX_UNKNOWNS], paired[FIT_MAX_UNKNOWNS];
    if (o.count < BOOTSTRAP_MIN_BLOCKS || !bootstrap_variance(&o, OWN_DESIGN, threads, own))
        return;
    /* The residual of the fit sums to zero over all blocks, which takes one
     * of the m blocks' degrees of freedom: the factor m / (m - 1) puts it
     * back, and Student's t with m - 1 degrees of freedom widens the
     * interval for a variance estimated from m blocks, as for
     * cluster-robust errors with m clusters. */
    const double m = (double)o.count;
    const double scale = m / (m - 1.0) / share_within_blocks(reach, blocks->side);
    u->degrees_of_freedom = m - 1.0;
    u->available = 1;
    double remaining[FIT_MAX_UNKNOWNS] = {0};
    if (!bootstrap_variance(&o, PAIRED_DESIGN, threads, paired) ||
        !recovered_shares(&o, u->attenuation) ||
        (last_update && !remaining_transform(&o, last_update, remaining))) {
        /* the other surface's predictors leave the system without a
         * solution: nothing of the shift can be told against their noise */
        for (int i = 0; i < n; i++)
            paired[i] = remaining[i] = u->attenuation[i] = NAN;
    }
    set_intervals(own, paired, remaining, scale, u);
    map_variation(&o, scale, u->varying);
    for (int i = 0; i < n; i++)
        u->half_width[i] += u->varying[i];
}
