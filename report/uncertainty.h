/* How well a fitted transform is known. Both programs solve their transform
 * from normal equations that are sums over cells, and the residuals of
 * neighbouring cells are correlated, so the textbook interval of least
 * squares (which takes every cell as independent) is far too narrow. The
 * interval here comes from a block bootstrap: the sums are gathered per
 * square block of cells, blocks several times larger than the distance
 * over which the residuals stay correlated; resampling whole blocks keeps
 * the correlation within them.
 *
 * A program
 *   1. measures the correlation of its residuals after the fit at the lags
 *      of correlation_lag (a struct correlogram): how far it reaches, and
 *      from that the block side (uncertainty_block_side);
 *   2. gathers its normal equations per block (a struct block_sums), each
 *      block's sums in a fixed order;
 *   3. calls block_bootstrap, which resamples the blocks with a fixed seed
 *      and gives the standard error and the 95 % half-width of each unknown
 *      of the fit;
 *   4. hands the values, their names and the result to the record, the
 *      summary lines and the figure's title.
 * Everything is the same for any thread count. */
#ifndef REPORT_UNCERTAINTY_H
#define REPORT_UNCERTAINTY_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>

/* Most unknowns of a fit. */
#define FIT_MAX_UNKNOWNS 6

/* ---- correlation of the residuals ---- */

/* Lags 1, 2, 3, 4, 6, 8, 12, ... (powers of 2 and 1.5 times them) in the
 * units of the caller's grid. */
#define CORRELATION_LAGS 26
int correlation_lag(int index);

/* Sums for the correlation of residuals at each lag, along rows and columns
 * together: products of pairs of values the lag apart and their count, and
 * the squares of the values and their count. */
struct correlogram {
    double products[CORRELATION_LAGS];
    int64_t pairs[CORRELATION_LAGS];
    double squares;
    int64_t count;
};

void correlogram_clear(struct correlogram *c);

/* A pair at lag index i; a NaN leaves it out. */
static inline void correlogram_add_pair(struct correlogram *c, int i, double x, double y)
{
    if (isnan(x) || isnan(y))
        return;
    c->products[i] += x * y;
    c->pairs[i]++;
}

static inline void correlogram_add_value(struct correlogram *c, double x)
{
    if (isnan(x))
        return;
    c->squares += x * x;
    c->count++;
}

/* Adds the sums of another correlogram. */
void correlogram_merge(struct correlogram *into, const struct correlogram *c);

/* Correlation at lag index i; NaN without pairs. */
double correlogram_value(const struct correlogram *c, int i);

/* The distance (in the lag units) at which the correlation first falls
 * below a tenth, between lags by linear interpolation; the largest lag
 * measured when it never does. */
double decorrelation_distance(const struct correlogram *c);

/* The reach of the correlation along an axis, in the lag units: the sum
 * of |h| rho(h) over the sum of rho(h), over all lags h up to three times
 * the decorrelation distance. 0 for residuals without correlation. */
double correlation_reach(const struct correlogram *c);

/* ---- block sums ---- */

/* The normal equations A x = b of a fit with n unknowns gathered per square
 * block of side cells over a grid of rows x cols cells: blocks row by row,
 * each with A (n x n, row-major), b, the sum of the squared scores, the
 * count of cells it holds, the band matrix (n x n) of the cells at the
 * fit's rejection limit, and the same two matrices with the row of each
 * cell's design on the right taken from the other surface (C and its
 * band; see block_sums_add_paired). */
struct block_sums {
    int n;
    int side;
    int brows, bcols;
    double *values;
};

static inline int block_sums_stride(int n)
{
    return 4 * n * n + n + 2;
}

/* Where a block's matrices begin. */
static inline int block_sums_band_at(int n)
{
    return n * n + n + 2;
}
static inline int block_sums_paired_at(int n)
{
    return 2 * n * n + n + 2;
}
static inline int block_sums_paired_band_at(int n)
{
    return 3 * n * n + n + 2;
}

static inline double *block_sums_at(const struct block_sums *s, int64_t block)
{
    return s->values + block * block_sums_stride(s->n);
}

/* The fit's predictors come from one surface (the reference), and where
 * that surface is noisy they are the true terrain's plus noise: the fit
 * then recovers only a share of what is left of the transform each time
 * (least squares with errors in the predictors), and converges more slowly
 * and less precisely than its own normal equations say. The same row
 * taken from the other surface (z: the moving surface's predictors at the
 * same place, whose noise is independent of the first's) estimates what
 * the true terrain gives: C = sum w x z^T stands for the derivative of the
 * equations with respect to the transform, where A = sum w x x^T
 * overstates it. Adds one cell to a block: the row x of its design, with
 * weight w (the slope of the fit's weighing of its residual: 1 for least
 * squares, 0 for a cell the fit leaves out), to A, with z to C, and x
 * times its score (what is left of its residual after the fit, as the
 * estimating equations weigh it; 0 for a cell the fit leaves out) to b.
 * The bootstrap then resamples the deviation of the solution from the
 * fit. */
static inline void block_sums_add_paired(double *block, int n, const double *x,
                                         const double *z, double w, double score)
{
    double *c = block + block_sums_paired_at(n);
    for (int i = 0; i < n; i++) {
        const double wx = w * x[i];
        for (int j = 0; j < n; j++) {
            block[i * n + j] += wx * x[j];
            c[i * n + j] += wx * z[j];
        }
        block[n * n + i] += x[i] * score;
    }
    block[n * n + n] += score * score;
    block[n * n + n + 1] += 1.0;
}

/* A cell whose design has no second surface to come from: C takes x
 * itself. */
static inline void block_sums_add(double *block, int n, const double *x, double w,
                                  double score)
{
    block_sums_add_paired(block, n, x, x, w, score);
}

/* A fit that leaves out the cells whose residual lies beyond +/- limit of
 * the fit itself (sigma clipping, trimming) changes its set of cells as it
 * moves: its estimating equations lose, per unit of residual, the cells at
 * the limit, with their scores psi_at_limit. So the derivative of the
 * equations is A less psi_at_limit times the density of residuals at the
 * limit times x x^T there (x z^T for C); the density is estimated from the
 * cells within a tenth of the limit of it, whose products this adds,
 * weighted, to the block's band matrices. Leaving this out makes the
 * interval of such a fit far too narrow (for normal residuals trimmed at
 * the 80th percentile of their magnitude, by a factor of 1.7). The
 * bootstrap takes the band matrix of the whole fit for every replicate: it
 * is a property of the distribution of residuals, and resampled with the
 * blocks it could leave a replicate's A without a solution (each replicate
 * solves with its own A and maps the solution by (A - band)^-1 A of the
 * whole fit). */
static inline void block_sums_add_paired_band(double *block, int n, const double *x,
                                              const double *z, double residual, double limit,
                                              double psi_at_limit)
{
    const double band = 0.1 * limit;
    if (!(fabs(fabs(residual) - limit) < band))
        return;
    const double w = psi_at_limit / (2.0 * band);
    double *m = block + block_sums_band_at(n);
    double *c = block + block_sums_paired_band_at(n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            m[i * n + j] += w * x[i] * x[j];
            c[i * n + j] += w * x[i] * z[j];
        }
}

static inline void block_sums_add_band(double *block, int n, const double *x, double residual,
                                       double limit, double psi_at_limit)
{
    block_sums_add_paired_band(block, n, x, x, residual, limit, psi_at_limit);
}

/* Zeroed sums; block_sums_free releases them. */
void block_sums_init(struct block_sums *s, int n, int side, int rows, int cols);
void block_sums_free(struct block_sums *s);

/* The blocks that hold cells. */
int64_t block_sums_occupied(const struct block_sums *s);

/* Fewer blocks that hold cells than this leave nothing to resample: a
 * program gathers again with smaller blocks (block_side_smaller). */
#define BOOTSTRAP_MIN_BLOCKS 4
static inline int block_side_smaller(int side)
{
    return side > 1 ? side * 2 / 3 : 1;
}

/* ---- the block side ---- */

/* The side of the bootstrap's blocks, in cells: four times the distance at
 * which the residuals decorrelate (decorrelation, in cells), at least so
 * large that a grid of rows x cols cells gives no more than about a
 * thousand blocks, at most so large that it still gives four. Sets capped
 * when the distance asked for more than the grid allows. */
int uncertainty_block_side(double decorrelation, int rows, int cols, int *capped);

/* ---- the bootstrap ---- */

/* What the bootstrap found. The fit's unknowns are in the order of the
 * block sums. The interval of an unknown is made of
 *   - the spread of the last fit over resampled blocks (sampling_se), as
 *     its own normal equations A give it;
 *   - the same spread through C, which takes the noise of the predictors
 *     into account (se: the estimate the fit converges to moves by the
 *     last fit's error over the share of the shift each fit recovers);
 *   - what the fit has left of the transform when it stopped (remaining:
 *     signed, the last update less what C says that update should have
 *     been: 0 for a fit that converged, up to the shift still missing for
 *     one that crept towards it);
 *   - what values the run held fixed can do to it (held: 0 unless the
 *     program says so, add_held_allowance);
 *   - what resampling and the model do to the estimate (floor: 0 unless
 *     the program measured it, add_floor);
 *   - what the transform differs by between the quarters of the map,
 *     beyond their sampling (varying: 0 where one transform fits the whole
 *     map; a rotation, a tilt or a warp that the fit leaves out);
 * half_width = t se + |remaining| + varying + held + floor. told is 0 for an unknown the data
 * cannot tell: too few blocks, replicates that cannot be solved, or
 * predictors whose noise drowns what the terrain gives (share recovered
 * per fit, attenuation, below MIN_ATTENUATION). se, half_width and
 * remaining are NaN where nothing could be told. The share recovered is
 * what the terrain gives an unknown through the other surface's
 * predictors, once the other unknowns have taken theirs, over what the
 * fit's own predictors give it, their noise included: about 1 for clean
 * predictors, and near 0 over a plane, whose slopes vary by noise alone. */
struct fit_uncertainty {
    int n;
    int available;
    double se[FIT_MAX_UNKNOWNS];
    double half_width[FIT_MAX_UNKNOWNS]; /* of the 95 % interval */
    double independent_se[FIT_MAX_UNKNOWNS]; /* least squares with independent cells */
    double sampling_se[FIT_MAX_UNKNOWNS];
    double remaining[FIT_MAX_UNKNOWNS];
    double attenuation[FIT_MAX_UNKNOWNS]; /* the share of the shift left that a fit recovers */
    double held[FIT_MAX_UNKNOWNS];
    double floor[FIT_MAX_UNKNOWNS];
    double varying[FIT_MAX_UNKNOWNS]; /* what the transform differs by across the map */
    int told[FIT_MAX_UNKNOWNS];
    int side;    /* block side, cells */
    int blocks;  /* blocks holding cells, at that side */
    int replicates;
    double degrees_of_freedom;
};

/* Predictors whose noise leaves each fit less than this share of the
 * shift still missing tell nothing that can be stood on. */
#define MIN_ATTENUATION 0.1

/* Replicates of the bootstrap, and its seed. */
#define BOOTSTRAP_REPLICATES 1000
#define BOOTSTRAP_SEED 0x243f6a8885a308d3ull

/* The bootstrap over the blocks that hold cells; reach is that of the
 * residuals' correlation, in cells (correlation_reach); last_update the
 * increment of the last fit, which the program added to the transform
 * (NULL: none was added, as for a transform that was only applied). */
void block_bootstrap(const struct block_sums *blocks, double reach, const double *last_update,
                     int threads, struct fit_uncertainty *u);

/* Replicate number replicate: the indices, among the blocks that hold
 * cells (in block order), of the blocks it draws (as many as there are);
 * and the solution of their summed system (mapped for the band), 0 when it
 * is singular. */
void bootstrap_draw(int64_t blocks, int replicate, int64_t *drawn);
int bootstrap_replicate(const struct block_sums *blocks, int replicate, double *x);

/* The estimate of unknown i corrected for the noise of the predictors
 * and for what the fit had still to go (value + remaining), and the
 * half-width of its own interval (the interval's, less the part of what
 * was still to go). */
double corrected_value(const struct fit_uncertainty *u, int i, double value);
double corrected_half_width(const struct fit_uncertainty *u, int i);

/* Widens the interval of unknown i by what the values the run held can do
 * to it. */
void add_held_allowance(struct fit_uncertainty *u, int i, double allowance);
void add_floor(struct fit_uncertainty *u, int i, double floor);

/* The solution x of the system in one block's sums (A is symmetric; its
 * upper triangle is read); 0 when A is singular. */
int solve_block_system(int n, const double *sums, double *x);

/* The solution x of M x = b for a general n x n M (row-major); 0 when M
 * is singular. */
int solve_general_system(int n, const double *M, const double *b, double *x);

/* The 0.975 quantile of Student's t with df degrees of freedom. */
double t_quantile_975(double df);

/* ---- where users see it ---- */

/* One value of a transform: its name and value as the record has them, and
 * the unknown of the fit whose uncertainty it has (-1: the run held it
 * fixed). Angles are radians in the record and degrees on screen;
 * horizontal shifts are told against the cell size. */
struct transform_interval {
    const char *name;
    double value;
    int unknown;
    int angle;
    int horizontal;
};

/* The values of a run's transform and what the bootstrap found (fit NULL,
 * or not available: no interval), with a note on it or NULL: as the record
 * has it, and translated for the summary lines; unconverged when the fit
 * stopped before it converged, so that its values are a last estimate and
 * their intervals those of an unfinished fit; at_points when the fit was
 * to points, whose blocks (squares over their tracks) the run describes
 * itself. */
struct uncertainty_report {
    const struct fit_uncertainty *fit;
    const struct transform_interval *values;
    int count;
    double res_ew, res_ns;
    const char *note;
    const char *shown_note;
    int unconverged;
    int at_points;
};

/* The note of a report whose bootstrap ran: none, or that it had too
 * little to go on, or (capped: the blocks had to be smaller than the
 * residuals' correlation asks for) that the intervals are rough. */
void uncertainty_explain(struct uncertainty_report *r, int capped);

/* The record's "uncertainty": per value se and ci95 [low, high] (null
 * where there is none), the method, the block size and count; the note
 * says when the fit did not converge. */
void report_set_uncertainty(const struct uncertainty_report *r);

/* One line per value ("dx = 33.886 m +/- 4.1 m (95 %)") after a line on
 * the method, and a line when the interval of a horizontal shift is wider
 * than a cell; the interval of a fit that did not converge says so on its
 * line. */
void uncertainty_print(const struct uncertainty_report *r);

/* Appends to the figure's title, when the fit did not converge, that it
 * did not. */
void uncertainty_mark_title(const struct uncertainty_report *r, char *title, size_t size);

/* Value i as the figure's title shows it: "1.250 ± 0.012 m", or the value
 * alone without an interval. */
void uncertainty_value_text(const struct uncertainty_report *r, int i, char *text, size_t size);

#endif
