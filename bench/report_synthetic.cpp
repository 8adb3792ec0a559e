#include "report_synthetic.h"

#include <math.h>

#include <random>

/* Unstable terrain: discs (buildings, trees) and a river band. */
static bool is_stable(int rows, int cols, int r, int c)
{
    double x = (double)c / cols, y = (double)r / rows;
    if (fabs(y - 0.62 - 0.08 * sin(6.0 * x)) < 0.03)
        return false;
    for (int i = 0; i < 7; i++) {
        double cx = 0.13 + 0.12 * i, cy = 0.2 + 0.09 * (i % 3);
        if (hypot(x - cx, y - cy) < 0.035 + 0.01 * (i % 2))
            return false;
    }
    return true;
}

std::vector<double> synthetic_dh(int rows, int cols, int phase)
{
    std::vector<double> grid((size_t)rows * (size_t)cols, NAN);
    std::mt19937_64 rng(phase == DH_BEFORE ? 11 : 12);
    std::normal_distribution<double> noise(0.0, 0.15);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            double v = noise(rng);
            if (uniform(rng) < 0.002)
                v += 8.0 * (uniform(rng) - 0.3); /* blunders */
            if (phase == DH_BEFORE)
                v += 0.8 + 1.2 * (c - cols / 2) / cols - 0.6 * (r - rows / 2) / rows;
            if (is_stable(rows, cols, r, c))
                grid[(size_t)r * (size_t)cols + (size_t)c] = v;
        }
    return grid;
}

std::vector<double> stable_values(const std::vector<double> &grid)
{
    std::vector<double> values;
    for (double v : grid)
        if (!isnan(v))
            values.push_back(v);
    return values;
}
