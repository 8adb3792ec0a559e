/* Whether one transform fits the whole map. A fit of one shift to surfaces
 * that differ also by a rotation, a tilt or a warp finds the shift of some
 * centre of its stable terrain, weighted by the slopes there, and leaves
 * the rest in its residuals, where the bootstrap takes it for noise. The
 * fit's own equations over each quarter of the grid's blocks tell it:
 * where the model holds, each quarter's solution departs from the whole
 * fit's by its sampling alone, which the departures of its blocks (taken
 * as independent, as the bootstrap takes them) tell; where it does not, by
 * what the transform differs across the map. The interval then takes the
 * largest departure of a quarter, less its sampling: the fit's estimate is
 * the transform where the terrain tells most, which may lie anywhere among
 * the quarters. */
#include <math.h>

#include <algorithm>
#include <vector>

#include <boost/math/distributions/fisher_f.hpp>

#include "uncertainty.h"
#include "uncertainty_internal.h"

/* Departures below this (a micrometre, a microradian) are the rounding of
 * sums over residuals that vanish, as over a clean plane. */
static const double LEAST_VARIATION = 1e-6;

/* Fewer blocks in a quarter than this leave its variance untold. */
static const int64_t QUARTER_MIN_BLOCKS = 4;

/* The 99th percentile of chi-square with eight degrees of freedom: Fisher's
 * combination of the four quarters' p-values exceeds it for one fit in a
 * hundred whose model holds. */
static const double CHI_SQUARE_8_AT_99 = 20.0902;

/* The p-value of a quarter's departure D whose m blocks' departures have
 * squares summing to V: the t statistic of the blocks' mean departure,
 * squared, goes as F(1, m - 1) where the blocks are independent. */
static double quarter_p_value(double D, double V, int64_t m)
{
    if (!(V > 0.0))
        return 1.0;
    const double r = std::min(D * D / V, (double)m * (1.0 - 1e-12));
    const double F = (double)(m - 1) * r / ((double)m - r);
    return boost::math::cdf(boost::math::complement(
        boost::math::fisher_f_distribution<double>(1.0, (double)(m - 1)), F));
}

static int quarter_of(const struct occupied_blocks *b, int64_t k)
{
    const int64_t index = b->index[(size_t)k];
    const int64_t row = index / b->bcols, col = index % b->bcols;
    return 2 * (2 * row >= b->brows) + (2 * col >= b->bcols);
}

/* M = K A^-1 for the quarter's own matrix A (its sums' first n x n), so
 * that M b is the departure the quarter's sums b ask for; 0 when A is
 * singular. */
static int departure_map(int n, const double *sums, const double *K, double *M)
{
    std::vector<double> system(sums, sums + block_sums_stride(n));
    double inverse[FIT_MAX_UNKNOWNS * FIT_MAX_UNKNOWNS];
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < n; i++)
            system[(size_t)(n * n + i)] = i == j ? 1.0 : 0.0;
        double column[FIT_MAX_UNKNOWNS];
        if (!solve_block_system(n, system.data(), column))
            return 0;
        for (int i = 0; i < n; i++)
            inverse[i * n + j] = column[i];
    }
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double m = 0.0;
            for (int k = 0; k < n; k++)
                m += K[i * n + k] * inverse[k * n + j];
            M[i * n + j] = m;
        }
    return 1;
}

/* Each quarter's sums and blocks; 0 when a quarter holds too few. */
static int quarter_sums(const struct occupied_blocks *blocks, std::vector<double> sums[4],
                        int64_t count[4])
{
    const int stride = block_sums_stride(blocks->n);
    for (int q = 0; q < 4; q++)
        count[q] = 0;
    for (int q = 0; q < 4; q++)
        sums[q].assign((size_t)stride, 0.0);
    for (int64_t k = 0; k < blocks->count; k++) {
        const int q = quarter_of(blocks, k);
        const double *from = blocks->sums.data() + k * stride;
        for (int j = 0; j < stride; j++)
            sums[q][(size_t)j] += from[j];
        count[q]++;
    }
    return *std::min_element(count, count + 4) >= QUARTER_MIN_BLOCKS;
}

void map_variation(const struct occupied_blocks *blocks, double scale, double *variation)
{
    const int n = blocks->n, stride = block_sums_stride(n);
    for (int i = 0; i < n; i++)
        variation[i] = 0.0;
    std::vector<double> total, sums[4];
    int64_t count[4];
    if (!total_of(blocks, OWN_DESIGN, &total) || !quarter_sums(blocks, sums, count))
        return;
    double K[FIT_MAX_UNKNOWNS * FIT_MAX_UNKNOWNS], M[4][FIT_MAX_UNKNOWNS * FIT_MAX_UNKNOWNS];
    band_map(n, OWN_DESIGN, total, K);
    for (int q = 0; q < 4; q++)
        if (!departure_map(n, sums[q].data(), K, M[q]))
            return;
    double departure[4][FIT_MAX_UNKNOWNS] = {}, variance[4][FIT_MAX_UNKNOWNS] = {};
    for (int64_t k = 0; k < blocks->count; k++) {
        const int q = quarter_of(blocks, k);
        const double *b = blocks->sums.data() + k * stride + n * n;
        for (int i = 0; i < n; i++) {
            double d = 0.0;
            for (int j = 0; j < n; j++)
                d += M[q][i * n + j] * b[j];
            departure[q][i] += d;
            variance[q][i] += d * d;
        }
    }
    for (int i = 0; i < n; i++) {
        double fisher = 0.0, excess = 0.0;
        for (int q = 0; q < 4; q++) {
            const double D = departure[q][i], V = variance[q][i];
            fisher -= 2.0 * log(std::max(quarter_p_value(D, V, count[q]), 1e-300));
            excess = std::max(excess, D * D - scale * V);
        }
        if (fisher > CHI_SQUARE_8_AT_99 && sqrt(excess) > LEAST_VARIATION)
            variation[i] = sqrt(excess);
    }
}
