// The kernel that plants a fraction of a cell in the floor's trials: it
// must give the terrain as it lies between cells, or the floor measures
// the kernel instead of the programs.
#include <math.h>

#include <gtest/gtest.h>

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
