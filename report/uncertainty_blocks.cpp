/* How far the residuals of a fit stay correlated, the sums of its normal
 * equations per block, and the side of the blocks that the bootstrap
 * resamples. */
#include "uncertainty.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "gis.h"
#include "report.h"

/* ---- correlation of the residuals ---- */

int correlation_lag(int index)
{
    if (index == 0)
        return 1;
    if (index % 2 == 1)
        return 1 << ((index + 1) / 2);
    return 3 << (index / 2 - 1);
}

void correlogram_clear(struct correlogram *c)
{
    memset(c, 0, sizeof *c);
}

void correlogram_merge(struct correlogram *into, const struct correlogram *c)
{
    for (int i = 0; i < CORRELATION_LAGS; i++) {
        into->products[i] += c->products[i];
        into->pairs[i] += c->pairs[i];
    }
    into->squares += c->squares;
    into->count += c->count;
}

double correlogram_value(const struct correlogram *c, int i)
{
    if (c->pairs[i] == 0 || c->count == 0 || !(c->squares > 0.0))
        return NAN;
    return (c->products[i] / (double)c->pairs[i]) / (c->squares / (double)c->count);
}

/* Lags measured on fewer pairs than this say too little to go on. */
static const int64_t MIN_LAG_PAIRS = 100;
/* The correlation below which residuals count as decorrelated. */
static const double DECORRELATED = 0.1;

double decorrelation_distance(const struct correlogram *c)
{
    double lag = 0.0, rho = 1.0;
    for (int i = 0; i < CORRELATION_LAGS; i++) {
        const double r = correlogram_value(c, i);
        if (c->pairs[i] < MIN_LAG_PAIRS || isnan(r))
            break;
        const double h = correlation_lag(i);
        if (r < DECORRELATED)
            return lag + (h - lag) * (rho - DECORRELATED) / (rho - r);
        lag = h;
        rho = r;
    }
    return lag > 0.0 ? lag : 1.0;
}

/* The sums over all integer lags h of rho(h) and of |h| rho(h), along one
 * axis, from the lags measured up to cutoff: between the measured lags by
 * the trapezoid rule, with the end corrections that make it a sum over the
 * integers; correlations below 0 count as 0. */
double correlation_reach(const struct correlogram *c)
{
    const double cutoff = 3.0 * decorrelation_distance(c);
    double lag = 0.0, rho = 0.0, s0 = 0.0, s1 = 0.0;
    for (int i = 0; i < CORRELATION_LAGS; i++) {
        const double h = correlation_lag(i);
        const double r = std::max(correlogram_value(c, i), 0.0);
        if (h > cutoff || c->pairs[i] < MIN_LAG_PAIRS || isnan(correlogram_value(c, i)))
            break;
        if (i == 0) {
            s0 += 0.5 * r;
            s1 += 0.5 * r;
        }
        else {
            s0 += 0.5 * (h - lag) * (rho + r);
            s1 += 0.5 * (h - lag) * (lag * rho + h * r);
        }
        lag = h;
        rho = r;
    }
    s0 += 0.5 * rho;
    s1 += 0.5 * lag * rho;
    return 2.0 * s1 / (1.0 + 2.0 * s0);
}

/* ---- block sums ---- */

void block_sums_init(struct block_sums *s, int n, int side, int rows, int cols)
{
    s->n = n;
    s->side = side;
    s->brows = (rows + side - 1) / side;
    s->bcols = (cols + side - 1) / side;
    const size_t count = (size_t)s->brows * s->bcols * block_sums_stride(n);
    s->values = (double *)G_calloc(count, sizeof(double));
}

void block_sums_free(struct block_sums *s)
{
    G_free(s->values);
    s->values = NULL;
}

int64_t block_sums_occupied(const struct block_sums *s)
{
    int64_t count = 0;
    for (int64_t b = 0; b < (int64_t)s->brows * s->bcols; b++)
        count += block_sums_at(s, b)[s->n * s->n + s->n + 1] > 0.0;
    return count;
}

/* ---- the block side ---- */

/* Blocks of four times the decorrelation distance leave out little of the
 * covariance between neighbouring blocks (the bench's calibration shows
 * it); more blocks than this add nothing to the interval but time, fewer
 * than four leave nothing to resample. */
static const double SIDE_PER_DISTANCE = 4.0;
static const int64_t MAX_BLOCKS = 1024;
static const int64_t MIN_BLOCKS = BOOTSTRAP_MIN_BLOCKS;

static int64_t grid_blocks(int rows, int cols, int side)
{
    return (int64_t)((rows + side - 1) / side) * ((cols + side - 1) / side);
}

/* The largest side that still cuts the grid into four blocks or more
 * without slivers: a blocks down and b across, a b >= 4. */
static int largest_side(int rows, int cols)
{
    int largest = 1;
    for (int a = 1; a <= MIN_BLOCKS; a++) {
        const int b = (int)((MIN_BLOCKS + a - 1) / a);
        const int side = std::max((rows + a - 1) / a, (cols + b - 1) / b);
        if (grid_blocks(rows, cols, side) >= MIN_BLOCKS)
            largest = std::max(largest, side);
    }
    return largest;
}

int uncertainty_block_side(double decorrelation, int rows, int cols, int *capped)
{
    const int side = std::max((int)ceil(SIDE_PER_DISTANCE * decorrelation), 1);
    int smallest = 1;
    while (grid_blocks(rows, cols, smallest) > MAX_BLOCKS)
        smallest++;
    const int largest = largest_side(rows, cols);
    *capped = side > largest;
    return std::max(std::min(side, largest), std::min(smallest, largest));
}

