/* The pieces of the intervals that do not depend on a program: Student's t,
 * the lags, the distance and reach of a known correlation, the block side
 * within a grid, the solvers of a block system, the bootstrap's refusal of
 * a fit that cannot be solved and what noisy predictors do to it. */
#include <math.h>

#include <random>

#include <gtest/gtest.h>

#include "uncertainty.h"

namespace {

TEST(Uncertainty, StudentQuantilesAndLags)
{
    const struct {
        double df, t;
    } quantiles[] = {{1, 12.7062}, {2, 4.3027}, {3, 3.1824}, {10, 2.2281}, {1000, 1.9623}};
    for (const auto &q : quantiles)
        EXPECT_NEAR(t_quantile_975(q.df), q.t, 1e-4) << q.df;
    EXPECT_TRUE(isnan(t_quantile_975(0)));
    const int lags[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(correlation_lag(i), lags[i]) << i;
    EXPECT_EQ(correlation_lag(CORRELATION_LAGS - 1), 8192);
}

// A correlogram whose every lag has the correlation rho(lag).
correlogram known(double (*rho)(double))
{
    correlogram c;
    correlogram_clear(&c);
    c.squares = 4.0 * 1000;
    c.count = 1000;
    for (int i = 0; i < CORRELATION_LAGS; i++) {
        c.pairs[i] = 1000;
        c.products[i] = 4.0 * 1000 * rho(correlation_lag(i));
    }
    return c;
}

TEST(Uncertainty, DistanceAndReachOfKnownCorrelations)
{
    // Independent cells: the correlation is gone by the first lag and
    // reaches nowhere.
    const correlogram white = known([](double) { return 0.0; });
    EXPECT_NEAR(decorrelation_distance(&white), 0.9, 1e-12);
    EXPECT_EQ(correlation_reach(&white), 0.0);
    // exp(-h^2 / (2 * 5^2)) falls below 0.1 at 10.7; between the lags 8 and
    // 12 the straight line crosses at 11.2. Its reach, the sum of |h| rho
    // over the sum of rho, is 5 sqrt(2 / pi) = 3.99 for a continuous lag.
    const correlogram gaussian = known([](double h) { return exp(-h * h / 50.0); });
    EXPECT_NEAR(decorrelation_distance(&gaussian), 11.2, 0.05);
    EXPECT_NEAR(correlation_reach(&gaussian), 3.99, 0.2);
    // Lags with too few pairs are not measured.
    correlogram sparse = gaussian;
    for (int i = 3; i < CORRELATION_LAGS; i++)
        sparse.pairs[i] = 10;
    EXPECT_EQ(decorrelation_distance(&sparse), 3.0);
}

TEST(Uncertainty, BlockSideWithinTheGrid)
{
    const struct {
        double distance;
        int rows, cols, side, capped;
    } cases[] = {
        {0.9, 100, 100, 4, 0},     // four times the distance
        {10.0, 400, 400, 40, 0},   //
        {0.9, 8000, 8000, 250, 0}, // no more than 1024 blocks
        {30.0, 100, 100, 50, 1},   // at least four blocks
        {30.0, 60, 1000, 120, 0},  // a strip: blocks along it
    };
    for (const auto &c : cases) {
        int capped = -1;
        EXPECT_EQ(uncertainty_block_side(c.distance, c.rows, c.cols, &capped), c.side)
            << c.distance << " " << c.rows << " x " << c.cols;
        EXPECT_EQ(capped, c.capped);
    }
}

TEST(Uncertainty, BlockSystemsSolvedOrRefused)
{
    // A = [[4, 2], [2, 3]], b = [2, 1]: x = [0.5, 0].
    const double sums[] = {4, 2, 2, 3, 2, 1, 0, 1};
    double x[2];
    ASSERT_TRUE(solve_block_system(2, sums, x));
    EXPECT_NEAR(x[0], 0.5, 1e-15);
    EXPECT_NEAR(x[1], 0.0, 1e-15);
    const double singular[] = {1, 2, 2, 4, 1, 1, 0, 1};
    EXPECT_FALSE(solve_block_system(2, singular, x));
}

TEST(Uncertainty, GeneralSystemsSolvedOrRefused)
{
    // M = [[0, 2], [3, 1]] needs a pivot; b = [4, 5]: x = [1, 2].
    const double M[] = {0, 2, 3, 1}, b[] = {4, 5};
    double x[2];
    ASSERT_TRUE(solve_general_system(2, M, b, x));
    EXPECT_NEAR(x[0], 1.0, 1e-15);
    EXPECT_NEAR(x[1], 2.0, 1e-15);
    const double singular[] = {1, 2, 2, 4};
    EXPECT_FALSE(solve_general_system(2, singular, b, x));
}

// A fit y = a + b x whose predictor x is the terrain's t plus noise u, and
// whose other surface gives z = t + v (u, v independent). With noise as
// large as the terrain's spread, each fit recovers k = 1/2 of what is left
// of b: the estimate the fits converge to moves by the last fit's error
// over k, and a last update of 0.01 leaves 0.01 still to go. With noise
// ten times the terrain's spread (k = 0.0099) the data cannot tell b.
TEST(Uncertainty, NoisyPredictorsWidenTheIntervalByWhatEachFitRecovers)
{
    const struct {
        double terrain, attenuation;
        bool told;
    } cases[] = {{1.0, 0.5, true}, {0.1, 0.0099, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.terrain);
        std::mt19937_64 rng(7);
        std::normal_distribution<double> normal(0.0, 1.0);
        block_sums blocks;
        block_sums_init(&blocks, 2, 8, 128, 128);
        for (int r = 0; r < 128; r++)
            for (int col = 0; col < 128; col++) {
                const double t = c.terrain * normal(rng);
                const double x[] = {1.0, t + normal(rng)}, z[] = {1.0, t + normal(rng)};
                double *block = block_sums_at(&blocks, (int64_t)(r / 8) * blocks.bcols + col / 8);
                block_sums_add_paired(block, 2, x, z, 1.0, 0.1 * normal(rng));
            }
        const double update[] = {0.0, 0.01};
        fit_uncertainty u;
        block_bootstrap(&blocks, 0.0, update, 2, &u);
        ASSERT_TRUE(u.available);
        EXPECT_EQ(u.told[1] != 0, c.told);
        EXPECT_TRUE(u.told[0]) << "the intercept's predictor is exact";
        if (!c.told) {
            EXPECT_LT(u.attenuation[1], MIN_ATTENUATION);
            block_sums_free(&blocks);
            continue;
        }
        EXPECT_NEAR(u.attenuation[1], c.attenuation, 0.05);
        EXPECT_NEAR(u.remaining[1], 0.01 * (1.0 / c.attenuation - 1.0), 0.002);
        const double t = t_quantile_975(u.degrees_of_freedom);
        EXPECT_NEAR(u.half_width[1], t * u.se[1] + fabs(u.remaining[1]), 1e-15);
        block_sums_free(&blocks);
    }
}

// Terrain that cannot tell one unknown leaves A singular in every block and
// in their total, with or without cells at the rejection limit: the
// bootstrap gives no interval, and returns.
TEST(Uncertainty, BootstrapOfASingularFitGivesNoInterval)
{
    for (double limit : {0.0, 1.0}) {
        SCOPED_TRACE(limit);
        block_sums blocks;
        block_sums_init(&blocks, 2, 4, 16, 16);
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 16; c++) {
                double *block = block_sums_at(&blocks, (int64_t)(r / 4) * blocks.bcols + c / 4);
                const double x[] = {1.0, 0.0}, residual = 0.01 * ((r * 7 + c * 3) % 11) - 0.05;
                block_sums_add(block, 2, x, 1.0, residual);
                if (limit > 0.0)
                    block_sums_add_band(block, 2, x, limit, limit, 1.0);
            }
        fit_uncertainty u;
        block_bootstrap(&blocks, 1.0, NULL, 2, &u);
        EXPECT_FALSE(u.available);
        EXPECT_EQ(u.blocks, 16);
        for (int i = 0; i < 2; i++) {
            EXPECT_TRUE(isnan(u.se[i])) << i;
            EXPECT_TRUE(isnan(u.independent_se[i])) << i;
        }
        double x[2];
        EXPECT_FALSE(bootstrap_replicate(&blocks, 0, x));
        block_sums_free(&blocks);
    }
}

} // namespace

// The intercept of y = a + b t over 128 x 128 cells whose residuals hold a
// trend across the columns of size g: one a does not fit the whole grid,
// and the quarters' own least squares, solved here cell by cell, depart
// from the whole fit by -g/2 on the left and +g/2 on the right. The
// interval of a takes the largest departure (less its sampling); b, which
// the trend does not move, and a grid without a trend take nothing.
TEST(Uncertainty, ATransformThatDiffersAcrossTheMapWidensItsIntervalByTheQuartersDeparture)
{
    for (double g : {0.0, 0.2}) {
        SCOPED_TRACE(g);
        std::mt19937_64 rng(11);
        std::normal_distribution<double> normal(0.0, 1.0);
        block_sums blocks;
        block_sums_init(&blocks, 2, 8, 128, 128);
        double normal_eq[4][5] = {}; // per quarter: sums of 1, t, t^2, r, t r
        for (int r = 0; r < 128; r++)
            for (int c = 0; c < 128; c++) {
                const double t = normal(rng);
                const double residual = 0.1 * normal(rng) + g * (c - 63.5) / 64.0;
                const double x[] = {1.0, t};
                block_sums_add(block_sums_at(&blocks, (int64_t)(r / 8) * blocks.bcols + c / 8), 2,
                               x, 1.0, residual);
                double *q = normal_eq[2 * (r >= 64) + (c >= 64)];
                q[0] += 1.0, q[1] += t, q[2] += t * t, q[3] += residual, q[4] += t * residual;
            }
        double largest = 0.0;
        for (const auto &q : normal_eq) {
            const double det = q[0] * q[2] - q[1] * q[1];
            largest = std::max(largest, fabs((q[2] * q[3] - q[1] * q[4]) / det));
        }
        fit_uncertainty u;
        block_bootstrap(&blocks, 0.0, NULL, 2, &u);
        ASSERT_TRUE(u.available);
        EXPECT_EQ(u.varying[1], 0.0);
        if (g == 0.0)
            EXPECT_EQ(u.varying[0], 0.0);
        else
            EXPECT_NEAR(u.varying[0], largest, 0.01) << "the largest departure " << largest;
        const double t = t_quantile_975(u.degrees_of_freedom);
        EXPECT_NEAR(u.half_width[0], t * u.se[0] + u.varying[0], 1e-12);
        block_sums_free(&blocks);
    }
}
