/* Block sizes and block means of the figure's maps. */
#include <math.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "report.h"

namespace {

struct reduction_case {
    int rows, cols, max_side;
    int k, brows, bcols;
};

TEST(DhBlockmap, BlocksFitTheFigure)
{
    const reduction_case cases[] = {
        {10, 10, 600, 1, 10, 10},     {600, 600, 600, 1, 600, 600},
        {601, 10, 600, 2, 301, 5},    {8000, 8000, 600, 14, 572, 572},
        {100, 7000, 600, 12, 9, 584}, {1, 1, 600, 1, 1, 1},
    };
    for (const reduction_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols);
        dh_blockmap m;
        dh_blockmap_init(&m, c.rows, c.cols, c.max_side);
        EXPECT_EQ(m.k, c.k);
        EXPECT_EQ(m.brows, c.brows);
        EXPECT_EQ(m.bcols, c.bcols);
        EXPECT_LE(m.brows, c.max_side);
        EXPECT_LE(m.bcols, c.max_side);
        dh_blockmap_free(&m);
    }
}

/* Means of the valid cells of each block, straight from the grid. */
std::vector<double> block_means(const std::vector<double> &grid, int rows, int cols, int k)
{
    int brows = (rows + k - 1) / k, bcols = (cols + k - 1) / k;
    std::vector<double> out;
    for (int br = 0; br < brows; br++)
        for (int bc = 0; bc < bcols; bc++) {
            double sum = 0.0;
            int n = 0;
            for (int r = br * k; r < std::min(rows, (br + 1) * k); r++)
                for (int c = bc * k; c < std::min(cols, (bc + 1) * k); c++) {
                    double v = grid[(size_t)(r * cols + c)];
                    if (!isnan(v)) {
                        sum += v;
                        n++;
                    }
                }
            out.push_back(n ? sum / n : NAN);
        }
    return out;
}

void expect_same_means(const std::vector<double> &got, const std::vector<double> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        if (isnan(want[i]))
            EXPECT_TRUE(isnan(got[i])) << "block " << i;
        else
            EXPECT_NEAR(got[i], want[i], 1e-12) << "block " << i;
    }
}

/* A 37 x 53 grid in blocks of 6: partial blocks at the south and east
 * edges, one block without any valid cell, scattered NaN elsewhere. The
 * before phase goes in by rows, the after phase cell by cell in another
 * order and with other values, so that a phase mix-up shows. */
TEST(DhBlockmap, MeansOfValidCellsPerBlockAndPhase)
{
    const int rows = 37, cols = 53;
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> before((size_t)(rows * cols)), after((size_t)(rows * cols));
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            size_t i = (size_t)(r * cols + c);
            bool hole = (r < 6 && c >= 12 && c < 18) || noise(rng) > 1.5;
            before[i] = hole ? NAN : 3.0 + noise(rng);
            after[i] = hole ? NAN : -1.0 + 0.1 * noise(rng);
        }
    dh_blockmap m;
    dh_blockmap_init(&m, rows, cols, 10);
    ASSERT_EQ(m.k, 6);
    for (int r = 0; r < rows; r++)
        dh_blockmap_add_row(&m, DH_BEFORE, r, &before[(size_t)(r * cols)]);
    for (int c = cols - 1; c >= 0; c--)
        for (int r = 0; r < rows; r++)
            dh_blockmap_add(&m, DH_AFTER, r, c, after[(size_t)(r * cols + c)]);
    std::vector<double> got((size_t)(m.brows * m.bcols));
    dh_blockmap_means(&m, DH_BEFORE, got.data());
    expect_same_means(got, block_means(before, rows, cols, 6));
    EXPECT_TRUE(isnan(got[2])); /* the empty block */
    dh_blockmap_means(&m, DH_AFTER, got.data());
    expect_same_means(got, block_means(after, rows, cols, 6));
    dh_blockmap_free(&m);
    EXPECT_EQ(m.sum[DH_BEFORE], nullptr);
}

} // namespace
