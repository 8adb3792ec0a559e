// The kernel that plants a fraction of a cell in the floor's trials: it
// must give the terrain as it lies between cells, or the floor measures
// the kernel instead of the programs.
#include <math.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "run.h"

namespace {

struct surface {
    struct grid_info grid = {};
    std::vector<double> values;
};

// A 12 x 10 grid of 2 m cells holding heights of f at the cell centres.
template <typename F> surface surface_of(F f)
{
    surface s;
    s.grid.rows = 12;
    s.grid.cols = 10;
    s.grid.res_ns = s.grid.res_ew = 2.0;
    s.grid.north = 1000.0;
    s.grid.west = 500.0;
    s.grid.south = s.grid.north - s.grid.rows * s.grid.res_ns;
    s.grid.east = s.grid.west + s.grid.cols * s.grid.res_ew;
    for (int r = 0; r < s.grid.rows; r++)
        for (int c = 0; c < s.grid.cols; c++)
            s.values.push_back(f(hg_col_centre(&s.grid, c), hg_row_centre(&s.grid, r)));
    return s;
}

double quadratic(double x, double y)
{
    const double u = x - 510.0, v = y - 985.0;
    return 3.0 + 0.7 * u - 0.4 * v + 0.05 * u * u - 0.03 * u * v + 0.02 * v * v;
}

TEST(Trial, CubicHeightGivesAQuadraticSurfaceExactlyBetweenCells)
{
    const surface s = surface_of(quadratic);
    // Cell centres, quarters and halves of a cell, and a position near the
    // last cells the kernel can reach.
    const double positions[][2] = {{509.0, 985.0}, {509.5, 985.0}, {509.0, 984.5},
                                   {510.3, 983.7}, {507.0, 991.0}, {513.9, 980.1},
                                   {503.1, 996.9}, {516.9, 979.1}};
    for (const auto &p : positions)
        EXPECT_NEAR(cubic_height(s.values.data(), &s.grid, p[0], p[1]), quadratic(p[0], p[1]),
                    1e-9)
            << "at " << p[0] << ", " << p[1];
}

TEST(Trial, CubicHeightIsNullWhereItsCellsAreNotAllThere)
{
    surface s = surface_of(quadratic);
    // The kernel takes one cell before and two after the position's.
    const double outside[][2] = {{501.0, 990.0}, {519.5, 990.0}, {510.0, 999.0},
                                 {510.0, 977.5}, {499.0, 990.0}, {510.0, 1001.0}};
    for (const auto &p : outside)
        EXPECT_TRUE(isnan(cubic_height(s.values.data(), &s.grid, p[0], p[1])))
            << "at " << p[0] << ", " << p[1];
    s.values[5 * s.grid.cols + 4] = NAN;
    EXPECT_TRUE(isnan(cubic_height(s.values.data(), &s.grid, 509.5, 988.5)));
    EXPECT_FALSE(isnan(cubic_height(s.values.data(), &s.grid, 515.0, 988.5)));
}

} // namespace

namespace {

// A run's interval of one unknown: Student's t (df 1e6, 1.96) times se.
fit_uncertainty run_interval(double se)
{
    fit_uncertainty u = {};
    u.n = 1;
    u.available = 1;
    u.degrees_of_freedom = 1e6;
    u.se[0] = se;
    return u;
}

// Two trials that miss by 0.5 and 0.3 with own intervals of 0.2. The
// floor is twice the root mean square of what they miss beyond the part of
// the run's interval S that the reading between cells accounts for,
// S - sqrt(S^2 - own^2): all of S where the run's interval is the trials'
// own (clean terrain: a miss within it is covered), little where noise
// makes S large (the miss is a bias on top of the noise), and the trials'
// own intervals scaled to the run's cells by the root of the window's share.
TEST(Trial, TheFloorTakesWhatTheTrialsMissBeyondTheReadingsPartOfTheRunsInterval)
{
    const double t = t_quantile_975(1e6);
    const struct {
        const char *what;
        double S, share;
    } cases[] = {{"the run's interval is the trials'", 0.2, 1.0},
                 {"noise makes the run's interval five times the trials'", 1.0, 1.0},
                 {"the window holds a quarter of the run's cells", 0.2, 0.25}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        trial_misses m = {};
        const double own[] = {0.2}, errors[] = {0.5, -0.3};
        for (double e : errors) {
            const double error[] = {e};
            add_trial_misses(&m, error, own, 1);
        }
        const fit_uncertainty run = run_interval(c.S / t);
        double floor[1];
        ASSERT_TRUE(floor_of_trials(&m, 1, &run, c.share, floor));
        const double o = 0.2 * sqrt(c.share);
        const double reading = o >= c.S ? c.S : c.S - sqrt(c.S * c.S - o * o);
        const double a = std::max(0.5 - reading, 0.0), b = std::max(0.3 - reading, 0.0);
        EXPECT_NEAR(floor[0], 2.0 * sqrt((a * a + b * b) / 2.0), 1e-12);
    }
    trial_misses none = {};
    const fit_uncertainty run = run_interval(0.1);
    double floor[1];
    EXPECT_FALSE(floor_of_trials(&none, 1, &run, 1.0, floor));
}

} // namespace
