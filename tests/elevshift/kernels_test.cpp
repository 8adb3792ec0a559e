// Kernels of elevshift against hand-computed values: grid conventions,
// Horn derivatives, samplers, the regression with clipping and the passes.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <omp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hg_blocks.h"
#include "nkcoreg.h"
#include "report.h"
#include "support.h"

namespace {

const double kNaN = NAN;

using support::make_grid;

double centre_x(const grid_info &g, double col) { return g.west + (col + 0.5) * g.res_ew; }
double centre_y(const grid_info &g, double row) { return g.north - (row + 0.5) * g.res_ns; }

// Same bits, NaN included.
bool same_bits(double a, double b)
{
    if (isnan(a) || isnan(b))
        return isnan(a) && isnan(b);
    return memcmp(&a, &b, sizeof(a)) == 0;
}

struct derivatives {
    std::vector<double> slope, aspect, p, q;
};

derivatives derive(const grid_info &g, std::vector<double> &z)
{
    const size_t n = (size_t)g.rows * g.cols;
    derivatives d{std::vector<double>(n), std::vector<double>(n),
                  std::vector<double>(n), std::vector<double>(n)};
    raster_buf ref{z.data(), nullptr, g.rows, g.cols};
    compute_slope_aspect_pq(&ref, &g, d.slope.data(), d.aspect.data(), d.p.data(),
                            d.q.data());
    return d;
}

// ---------------------------------------------------------------- Horn

struct plane_case {
    const char *name;
    double zx, zy; // rise per map unit towards east and north
    double slope, aspect, p, q;
};

// Planes on cells of 2 (east-west) by 0.5 (north-south) map units: each
// gradient must be divided by its own cell size.
TEST(Horn, PlanesWithUnequalCellSizes)
{
    const plane_case cases[] = {
        {"rising east", 1, 0, 45, 180, -1, 0},
        {"rising north", 0, 1, 45, 270, 0, -1},
        {"falling east", -1, 0, 45, 0, 1, 0},
        {"falling north", 0, -1, 45, 90, 0, 1},
        {"3 east 4 north", 3, 4, atan(5.0) * 180 / M_PI,
         (atan2(-4.0, -3.0) + 2 * M_PI) * 180 / M_PI, -3, -4},
    };
    const grid_info g = make_grid(4, 5, 0, 0, 2.0, 0.5);
    for (const plane_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> z(20);
        for (int r = 0; r < 4; r++)
            for (int col = 0; col < 5; col++)
                z[r * 5 + col] = c.zx * (col * 2.0) + c.zy * (-r * 0.5);
        const derivatives d = derive(g, z);
        for (int r = 0; r < 4; r++)
            for (int col = 0; col < 5; col++) {
                const int i = r * 5 + col;
                if (r == 0 || r == 3 || col == 0 || col == 4) {
                    EXPECT_TRUE(isnan(d.slope[i]) && isnan(d.aspect[i]) && isnan(d.p[i])
                                && isnan(d.q[i])) << "border cell " << i;
                    continue;
                }
                EXPECT_NEAR(d.slope[i], c.slope, 1e-12);
                EXPECT_NEAR(d.aspect[i], c.aspect, 1e-12);
                EXPECT_NEAR(d.p[i], c.p, 1e-12);
                EXPECT_NEAR(d.q[i], c.q, 1e-12);
                EXPECT_LT(d.aspect[i], 360.0);
                EXPECT_GE(d.aspect[i], 0.0);
            }
    }
}

TEST(Horn, LevelWindowsNullsAndNarrowGrids)
{
    // Level 3 x 3 block in the west, a null in the east.
    const grid_info g = make_grid(3, 5, 0, 0, 1, 1);
    std::vector<double> z = {5, 5, 5, 6, 7,
                             5, 5, 5, 6, 7,
                             5, 5, 5, 6, kNaN};
    const derivatives d = derive(g, z);
    EXPECT_EQ(d.slope[6], 0.0);
    EXPECT_TRUE(isnan(d.aspect[6]) && isnan(d.p[6]) && isnan(d.q[6]));
    EXPECT_FALSE(isnan(d.slope[7])); // window free of nulls
    EXPECT_TRUE(isnan(d.slope[8]) && isnan(d.aspect[8])); // null in window

    for (int rows : {1, 2}) {
        const grid_info thin = make_grid(rows, 4, 0, 0, 1, 1);
        std::vector<double> zt(rows * 4, 1.0);
        zt[0] = 3;
        const derivatives dt = derive(thin, zt);
        for (double s : dt.slope)
            EXPECT_TRUE(isnan(s));
    }
}

// The slope classes of a row's cells are the classes of their slopes as
// terrain_at gives them, also where a slope lies on a class bound and the
// fast gradient cannot tell: a sweep of slopes in both directions, and
// planes at each bound and a hair either side, on unequal cells.
TEST(Horn, SlopeClassesOfARowAreTheClassesOfTheSlopes)
{
    struct surface {
        const char *name;
        int cols;
        double (*z)(double x, double y, double t);
        double t;
    };
    auto sweep = [](double x, double y, double) { return 0.002 * x * x + 0.0005 * x * y; };
    auto plane = [](double x, double y, double t) {
        return t * (cos(M_PI / 6) * x + sin(M_PI / 6) * y);
    };
    std::vector<surface> cases = {{"sweep", 1200, sweep, 0}};
    for (double bound : {5.0, 10.0, 20.0, 30.0, 45.0})
        for (double by : {1 - 1e-7, 1.0, 1 + 1e-7})
            cases.push_back({"plane", 6, plane, tan(bound * by * M_PI / 180)});
    for (const surface &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " " << atan(c.t) * 180 / M_PI);
        const grid_info g = make_grid(3, c.cols, 0, 0, 2.0, 0.5);
        std::vector<double> z;
        for (int r = 0; r < 3; r++)
            for (int col = 0; col < c.cols; col++)
                z.push_back(c.z(centre_x(g, col), centre_y(g, r), c.t));
        std::vector<int32_t> cols;
        for (int col = 1; col < c.cols - 1; col++)
            cols.push_back(col);
        std::vector<unsigned char> classes(cols.size());
        horn_slope_classes_of_row(z.data(), &g, 1, cols.data(), (int64_t)cols.size(),
                             classes.data());
        std::vector<int> seen(DH_SLOPE_CLASSES, 0);
        for (size_t k = 0; k < cols.size(); k++) {
            const double slope = terrain_at(z.data(), &g, 1, cols[k]).slope;
            EXPECT_EQ(classes[k], dh_slope_class(slope)) << "col " << cols[k] << " " << slope;
            EXPECT_EQ(slope_class_at(z.data(), &g, 1, cols[k]), dh_slope_class(slope));
            seen[classes[k]]++;
        }
        if (c.z == sweep) {
            for (int k = 0; k < DH_SLOPE_CLASSES; k++)
                EXPECT_GE(seen[k], 5) << "class " << k;
        }
    }
}

TEST(Horn, RadiansToDegrees)
{
    EXPECT_EQ(rad2deg(0.0), 0.0);
    EXPECT_EQ(rad2deg(3.141592653589793), 180.0);
    EXPECT_EQ(rad2deg(3.141592653589793 / 2), 90.0);
}

// ---------------------------------------------------------------- samplers

// 6 x 7 cells of 1 map unit, west edge 100, north edge 200, z = 10 row + col.
struct sampler_grid {
    grid_info g = make_grid(6, 7, 100, 200, 1, 1);
    std::vector<double> z = std::vector<double>(42);
    sampler_grid()
    {
        for (int r = 0; r < 6; r++)
            for (int c = 0; c < 7; c++)
                z[r * 7 + c] = 10.0 * r + c;
    }
    double at(double fcol, double frow, const char *interp) const
    {
        return sample_xy(z.data(), &g, centre_x(g, fcol), centre_y(g, frow), interp);
    }
};

TEST(Samplers, CellCentresKeepValuesInsideTheirWindow)
{
    const sampler_grid s;
    for (int r = 0; r < 6; r++)
        for (int c = 0; c < 7; c++) {
            const double own = 10.0 * r + c;
            EXPECT_EQ(s.at(c, r, "nearest"), own);
            const bool bilinear_inside = r < 5 && c < 6;
            const bool bicubic_inside = r >= 1 && r <= 3 && c >= 1 && c <= 4;
            if (bilinear_inside)
                EXPECT_EQ(s.at(c, r, "bilinear"), own) << r << "," << c;
            else
                EXPECT_TRUE(isnan(s.at(c, r, "bilinear"))) << r << "," << c;
            if (bicubic_inside)
                EXPECT_EQ(s.at(c, r, "bicubic"), own) << r << "," << c;
            else
                EXPECT_TRUE(isnan(s.at(c, r, "bicubic"))) << r << "," << c;
        }
}

TEST(Samplers, FractionalPositions)
{
    const sampler_grid s;
    struct {
        double fcol, frow;
        const char *interp;
        double expected; // NaN = no value
    } cases[] = {
        {1.5, 2.0, "bilinear", 21.5},  // half a cell east: mean of two cells
        {1.25, 2.5, "bilinear", 26.25},
        {5.5, 4.0, "bilinear", 45.5},
        {-0.25, 2.0, "bilinear", kNaN}, // west of the first centre
        {2.0, -0.25, "bilinear", kNaN}, // north of the first centre
        {6.0, 1.0, "bilinear", kNaN},   // on the last column's centre
        {1.5, 1.5, "nearest", 22.0},    // border goes east and south
        {1.49, 1.49, "nearest", 11.0},
        {-0.5, -0.5, "nearest", 0.0},   // north-west corner of the region
        {6.5, 2.0, "nearest", kNaN},
        {2.5, 2.25, "bicubic", 25.0},   // cubic convolution keeps a plane
        {0.5, 2.0, "bicubic", kNaN},
        {1.0, 4.0, "bicubic", kNaN},
        {1.5, 2.0, "cubic", 21.5},      // unknown names sample bilinearly
    };
    for (const auto &c : cases) {
        const double v = s.at(c.fcol, c.frow, c.interp);
        if (isnan(c.expected))
            EXPECT_TRUE(isnan(v)) << c.interp << " " << c.fcol << "," << c.frow;
        else
            EXPECT_NEAR(v, c.expected, 1e-12) << c.interp << " " << c.fcol << "," << c.frow;
    }
}

TEST(Samplers, FarAndNaNPositionsHaveNoValue)
{
    const sampler_grid s;
    const double positions[] = {
        2147483647.0, 2147483647.5, 2147483648.0, -2147483648.0, -2147483649.5,
        4294967296.0 + 2, -4294967296.0 + 2, 1e300, -1e300, INFINITY, -INFINITY, kNaN,
    };
    for (const char *interp : {"nearest", "bilinear", "bicubic"})
        for (double far : positions) {
            EXPECT_TRUE(isnan(s.at(far, 2.0, interp))) << interp << " col " << far;
            EXPECT_TRUE(isnan(s.at(2.0, far, interp))) << interp << " row " << far;
        }
}

TEST(Samplers, NullsInsideTheWindow)
{
    sampler_grid s;
    s.z[4 * 7 + 5] = kNaN; // cell (4, 5)
    EXPECT_TRUE(isnan(s.at(4.5, 3.5, "bilinear")));
    EXPECT_EQ(s.at(2.5, 1.5, "bilinear"), 17.5);
    EXPECT_TRUE(isnan(s.at(4.0, 3.0, "bicubic")));
    EXPECT_EQ(s.at(1.0, 1.0, "bicubic"), 11.0);
    EXPECT_TRUE(isnan(s.at(5.0, 4.0, "nearest")));
    EXPECT_EQ(s.at(5.6, 4.0, "nearest"), 46.0);
}

TEST(Samplers, CubicWeights)
{
    const struct {
        double t, w;
    } cases[] = {{0, 1}, {0.5, 9.0 / 16}, {-0.5, 9.0 / 16}, {1, 0}, {-1, 0},
                 {1.5, -1.0 / 16}, {-1.5, -1.0 / 16}, {2, 0}, {-2, 0}, {3, 0}, {kNaN, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(cubic_weight(c.t), c.w) << c.t;
}

// The grid-wide warp must give exactly what warp_sfm_xy gives at every
// cell centre, for every method and for shifts in either direction.
TEST(Samplers, WarpedRowsMatchPointWarp)
{
    const grid_info g = make_grid(9, 11, 500.5, 2000.25, 0.75, 1.25);
    std::vector<double> z(99);
    for (int i = 0; i < 99; i++)
        z[i] = sin(i * 0.37) * 40 + i * 0.1;
    z[40] = kNaN;
    const double shifts[][3] = {{0, 0, 0}, {0.3, 0.2, -0.1}, {-1.7, -0.9, 2.4},
                                {2.1, 1.1, 0.6}, {1e-13, -1e-13, 0}};
    std::vector<double> out(99);
    for (const char *interp : {"nearest", "bilinear", "bicubic", "other"})
        for (const auto &sh : shifts) {
            warp_grid(z.data(), &g, sh[0], sh[1], sh[2], interp, out.data());
            for (int r = 0; r < 9; r++)
                for (int c = 0; c < 11; c++) {
                    const double x = g.res_ew * (c + 0.5) + g.west;
                    const double y = g.north - g.res_ns * (r + 0.5);
                    const double expected =
                        warp_sfm_xy(z.data(), &g, x, y, sh[0], sh[1], sh[2], interp);
                    EXPECT_TRUE(same_bits(out[r * 11 + c], expected))
                        << interp << " " << sh[1] << "," << sh[2] << " at " << r << "," << c;
                }
        }
}

TEST(Samplers, WarpShiftsAndLowers)
{
    const sampler_grid s;
    // Read half a cell further east and one cell further north, lowered by 2.
    const double v = warp_sfm_xy(s.z.data(), &s.g, centre_x(s.g, 2), centre_y(s.g, 3),
                                 2.0, 0.5, 1.0, "bilinear");
    EXPECT_EQ(v, 10.0 * 2 + 2.5 - 2.0);
}

// ---------------------------------------------------------------- regression

// One cell per case: which test of the stable rule rejects it.
TEST(Regression, StableCellTest)
{
    struct {
        const char *name;
        unsigned char mask;
        double moving, reference, slope, p, q;
        bool stable;
    } cases[] = {
        {"usable", 1, 1, 1, 10, 0.1, 0.1, true},
        {"slope at minimum", 1, 1, 1, 2, 0.1, 0.1, true},
        {"slope at maximum", 1, 1, 1, 85, 0.1, 0.1, true},
        {"mask 0", 0, 1, 1, 10, 0.1, 0.1, false},
        {"moving null", 1, kNaN, 1, 10, 0.1, 0.1, false},
        {"reference null", 1, 1, kNaN, 10, 0.1, 0.1, false},
        {"slope null", 1, 1, 1, kNaN, 0.1, 0.1, false},
        {"p null", 1, 1, 1, 10, kNaN, 0.1, false},
        {"q null", 1, 1, 1, 10, 0.1, kNaN, false},
        {"below minimum", 1, 1, 1, 1.999999, 0.1, 0.1, false},
        {"above maximum", 1, 1, 1, 85.000001, 0.1, 0.1, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(base_valid(c.mask, c.moving, c.reference, c.slope, c.p, c.q, 2.0, 85.0),
                  c.stable) << c.name;
    }
}

TEST(Regression, ResidualAndClipThreshold)
{
    // Clip model dz = 1, dx = 2, dy = -1 with p = 0.5, q = 1: the model
    // predicts (0.5 * 2 + 1) + 1 * -1 = 1; threshold 0.25.
    const double p[] = {0.5, 0.5, 0.5, 0.5, 0.5};
    const double q[] = {1, 1, 1, 1, 1};
    const double residuals[] = {1.25, 0.75, 1.2500001, 0.7499999, kNaN};
    const bool accepted[] = {true, true, false, false, false};
    const clip_state clip = {true, 1.0, 2.0, -1.0, 0.25};
    const clip_state off = {false, 0, 0, 0, 0};
    for (int64_t i = 0; i < 5; i++) {
        double r = -99;
        EXPECT_EQ(nk_residual(residuals, p, q, i, &clip, &r), accepted[i]) << i;
        if (accepted[i]) {
            EXPECT_EQ(r, residuals[i]);
        }
        EXPECT_EQ(nk_residual(residuals, p, q, i, &off, &r), i != 4) << i;
    }
    // An infinite height makes an infinite residual, which no fit takes.
    const double infinite[] = {INFINITY, -INFINITY};
    double r;
    EXPECT_FALSE(nk_residual(infinite, p, q, 0, &off, &r));
    EXPECT_FALSE(nk_residual(infinite, p, q, 1, &off, &r));
}

TEST(Regression, CramerOnKnownSystems)
{
    const double m[9] = {4, -2, 1, 3, 6, -4, 2, 1, 8};
    EXPECT_EQ(det3(m), 263.0);

    // r = 1.5 + 2 p - 0.5 q on five cells.
    const double pv[] = {0, 1, 0, 1, 2};
    const double qv[] = {0, 0, 1, 2, -1};
    double n = 0, sp = 0, sq = 0, spp = 0, sqq = 0, spq = 0, sr = 0, srp = 0, srq = 0;
    for (int i = 0; i < 5; i++) {
        const double r = 1.5 + 2 * pv[i] - 0.5 * qv[i];
        n += 1; sp += pv[i]; sq += qv[i]; spp += pv[i] * pv[i]; sqq += qv[i] * qv[i];
        spq += pv[i] * qv[i]; sr += r; srp += r * pv[i]; srq += r * qv[i];
    }
    double a, b, c;
    solve_normal_equations(n, sp, sq, spp, spq, sqq, sr, srp, srq, &a, &b, &c);
    EXPECT_NEAR(a, 1.5, 1e-12);
    EXPECT_NEAR(b, 2.0, 1e-12);
    EXPECT_NEAR(c, -0.5, 1e-12);
}

TEST(RegressionDeathTest, SingularSystemStopsTheRun)
{
    // Every cell with the same p and q: the matrix has rank 1.
    double a, b, c;
    EXPECT_EXIT(solve_normal_equations(4, 4, 8, 4, 8, 16, 1, 1, 2, &a, &b, &c),
                testing::ExitedWithCode(1),
                "Normal equation matrix is near-singular; check mask/slope range\\.");
}

// The gathered list against the rule applied cell by cell to whole-grid
// derivatives, and the residuals of the listed cells against the warp of
// the grid minus the reference, for several thread counts: more rows than one block of work, nulls
// in both surfaces, a mask with gaps and slopes on both sides of the bounds.
TEST(Regression, GatheredStableCellsAndTheirWarp)
{
    const int rows = 150, cols = 37;
    const int64_t n = (int64_t)rows * cols;
    const grid_info g = make_grid(rows, cols, 100, 900, 1.5, 2.0);
    std::vector<double> ref(n), mov(n);
    std::vector<unsigned char> mask(n);
    for (int64_t i = 0; i < n; i++) {
        const double x = (double)(i % cols), y = (double)(i / cols);
        ref[i] = 50 + 6 * sin(x / 4.0) * cos(y / 9.0) + 0.02 * x * y;
        mov[i] = ref[i] + 0.7 + 0.1 * sin(x + y);
        mask[i] = (i % 11) != 3;
    }
    for (int64_t i : {(int64_t)5 * cols + 6, (int64_t)70 * cols + 20, (int64_t)131 * cols + 1})
        ref[i] = kNaN;
    for (int64_t i : {(int64_t)64 * cols + 9, (int64_t)100 * cols + 30})
        mov[i] = kNaN;
    raster_buf reference{ref.data(), nullptr, rows, cols}, moving{mov.data(), nullptr, rows, cols};
    const derivatives d = derive(g, ref);
    const solve_settings set{"bilinear", 3.0, 60.0, 2, 2.5, 20, 0.01, false};
    std::vector<int64_t> want;
    for (int64_t i = 0; i < n; i++)
        if (base_valid(mask[i], mov[i], ref[i], d.slope[i], d.p[i], d.q[i], 3.0, 60.0))
            want.push_back(i);
    ASSERT_GT(want.size(), (size_t)n / 4);
    ASSERT_LT(want.size(), (size_t)n);

    const int team = omp_get_max_threads();
    for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        // The maps of -k are asked for on some of the runs only: without
        // them, cells are skipped early.
        const bool maps = threads != 2;
        std::vector<double> slope(n), aspect(n);
        stable_list s;
        gather_stable_cells(&moving, &reference, mask.data(), &g, &set,
                            maps ? slope.data() : nullptr, maps ? aspect.data() : nullptr, &s);
        ASSERT_EQ(s.count, (int64_t)want.size());
        for (int64_t k = 0; k < s.count; k++) {
            const int64_t i = want[k];
            ASSERT_EQ(s.cols[k], i % cols) << k;
            EXPECT_TRUE(same_bits(s.p[k], d.p[i]) && same_bits(s.q[k], d.q[i])) << i;
        }
        for (int r = 0; r <= rows; r++) {
            const int64_t before = std::lower_bound(want.begin(), want.end(), (int64_t)r * cols)
                                   - want.begin();
            EXPECT_EQ(s.row_first[r], before) << r;
        }
        for (int64_t i = 0; maps && i < n; i++)
            EXPECT_TRUE(same_bits(slope[i], d.slope[i]) && same_bits(aspect[i], d.aspect[i]))
                << i;

        std::vector<double> grid_warp(n), cell_residual(s.count);
        for (const char *interp : {"nearest", "bilinear", "bicubic"}) {
            warp_grid(mov.data(), &g, 0.4, -2.2, 1.3, interp, grid_warp.data());
            warp_stable_residuals(&moving, &reference, &g, &s, 0.4, -2.2, 1.3,
                                  interp_method_from_name(interp), cell_residual.data());
            for (int64_t k = 0; k < s.count; k++) {
                const int64_t i = want[k];
                EXPECT_TRUE(same_bits(cell_residual[k], grid_warp[i] - ref[i])) << interp << k;
            }
        }
        free_stable_list(&s);
    }
    omp_set_num_threads(team);
}

// Cells for the pass estimate, in one row: p, q spread over a small
// lattice, residual h + 0.3 p - 0.2 q, one outlier.
struct fit_fixture {
    static const int n = 30;
    std::vector<double> p, q, residuals;
    std::vector<int32_t> cols;
    std::vector<int64_t> row_first{0, n};
    stable_list stable;
    fit_fixture(double h, double outlier)
        : p(n), q(n), residuals(n), cols(n)
    {
        for (int i = 0; i < n; i++) {
            p[i] = (i % 5) * 0.25 - 0.5;
            q[i] = (i / 5) * 0.2 - 0.5;
            residuals[i] = h + 0.3 * p[i] - 0.2 * q[i];
            cols[i] = i;
        }
        residuals[7] += outlier;
        stable = stable_list{cols.data(), row_first.data(), p.data(), q.data(), nullptr,
                             (int64_t)n, 1};
    }
    solve_settings settings(int iters, double sigma) const
    {
        return solve_settings{"bilinear", 2, 85, iters, sigma, 20, 0.01, false};
    }
};

// The pass estimate of the whole model, its increment into a, b, c.
bool pass_estimate(const fit_fixture &f, const solve_settings *set, int k, double *a, double *b,
                   double *c)
{
    pass_fit fit = {};
    const bool ok = estimate_pass(&f.stable, f.residuals.data(), set, FIT_FULL, k, &fit);
    *a = fit.a;
    *b = fit.b;
    *c = fit.c;
    return ok;
}

TEST(Regression, SigmaClippingRemovesAnOutlier)
{
    fit_fixture f(1.25, 100.0);
    double a, b, c;
    solve_settings set = f.settings(0, 2.5);
    ASSERT_TRUE(pass_estimate(f, &set, 0, &a, &b, &c));
    EXPECT_GT(fabs(a - 1.25), 1.0); // one unclipped fit is pulled by the outlier

    set = f.settings(2, 2.5);
    ASSERT_TRUE(pass_estimate(f, &set, 0, &a, &b, &c));
    EXPECT_NEAR(a, 1.25, 1e-9);
    EXPECT_NEAR(b, 0.3, 1e-9);
    EXPECT_NEAR(c, -0.2, 1e-9);
}

TEST(Regression, SpreadIsThePopulationDeviation)
{
    fit_fixture f(0.0, 0.0);
    const double r[] = {1, 2, 3, 4};
    for (int i = 0; i < 4; i++)
        f.residuals[i] = r[i];
    stable_list first4 = f.stable;
    int64_t four[] = {0, 4};
    first4.row_first = four;
    first4.count = 4;
    const clip_state off = {false, 0, 0, 0, 0};
    // With the fit (0, 0, 0) the misfit is r itself.
    EXPECT_DOUBLE_EQ(fit_spread(&first4, f.residuals.data(), &off, 0, 0, 0), sqrt(1.25));
    const clip_state none = {true, 100, 0, 0, 0.5};
    EXPECT_TRUE(isnan(fit_spread(&first4, f.residuals.data(), &none, 0, 0, 0)));
}

// Chan's merge of two sets' moments against Welford's method over their
// union in one pass, for splits with an empty side, a lone value and
// unequal halves, on values far from zero whose spread is small (where a
// merge that drops the term of the means' difference, or weighs it with the
// merged count, is far off).
TEST(Regression, MergedSpreadIsTheSpreadOfTheUnion)
{
    std::vector<double> values;
    for (int i = 0; i < 23; i++)
        values.push_back(1.0e3 + 0.01 * sin(1.7 * i) + (i < 9 ? 0.03 : -0.02));
    spread_moments whole = {0, 0, 0};
    for (double v : values)
        spread_add(&whole, v);
    for (size_t split : {(size_t)0, (size_t)1, (size_t)9, (size_t)22, values.size()}) {
        SCOPED_TRACE(split);
        spread_moments head = {0, 0, 0}, tail = {0, 0, 0};
        for (size_t i = 0; i < values.size(); i++)
            spread_add(i < split ? &head : &tail, values[i]);
        const spread_moments tail_alone = tail;
        spread_merge(&head, &tail);
        EXPECT_EQ(head.n, whole.n);
        EXPECT_NEAR(head.mean, whole.mean, 1e-14 * whole.mean);
        EXPECT_NEAR(head.m2, whole.m2, 1e-9 * whole.m2);
        EXPECT_EQ(memcmp(&tail, &tail_alone, sizeof tail), 0) << "the merged side is read only";
    }
    // An empty side leaves the other as it is, bit for bit, either way round.
    const spread_moments empty = {0, 0, 0};
    spread_moments kept = whole;
    spread_merge(&kept, &empty);
    EXPECT_EQ(memcmp(&kept, &whole, sizeof kept), 0);
    kept = empty;
    spread_merge(&kept, &whole);
    EXPECT_EQ(memcmp(&kept, &whole, sizeof kept), 0);
}

// The fit's sums and spread over a list of many rows (an odd number of
// blocks of rows and a short last one, empty rows, cells without a
// residual, cells that clipping rejects) against the plain sums in list
// order, the spread against its blocks merged in order, and the same bits
// for 1, 2 and 3 threads.
TEST(Regression, SumsAndSpreadOverBlocksOfRows)
{
    const int rows = 2 * HG_BLOCK_ROWS + 5;
    std::vector<int64_t> row_first = {0};
    std::vector<int32_t> cols;
    std::vector<double> p, q, residuals;
    for (int row = 0; row < rows; row++) {
        const int count = row % 7 == 3 ? 0 : 3 + (row * 5) % 11;
        for (int c = 0; c < count; c++) {
            const double x = 0.1 * (row * 13 + c * 7);
            cols.push_back(2 * c);
            p.push_back(0.4 * sin(x));
            q.push_back(0.3 * cos(1.3 * x));
            const double noise = 0.05 * sin(7.1 * x) + ((row + c) % 17 == 0 ? 3.0 : 0.0);
            residuals.push_back((row + c) % 19 == 4 ? kNaN
                                                    : 2.0 + 0.6 * p.back() - 0.4 * q.back() + noise);
        }
        row_first.push_back((int64_t)cols.size());
    }
    const stable_list stable = {cols.data(), row_first.data(), p.data(), q.data(), nullptr,
                                (int64_t)cols.size(), rows};
    const clip_state clips[] = {{false, 0, 0, 0, 0}, {true, 2.0, 0.6, -0.4, 0.5}};
    const int team = omp_get_max_threads();
    for (const clip_state &clip : clips) {
        SCOPED_TRACE(clip.clip_on);
        fit_sums want = {};
        std::vector<double> misfits;
        for (int64_t k = 0; k < stable.count; k++) {
            double r;
            if (!nk_residual(residuals.data(), p.data(), q.data(), k, &clip, &r))
                continue;
            want.n += 1;
            want.sp += p[k];
            want.sq += q[k];
            want.spp += p[k] * p[k];
            want.sqq += q[k] * q[k];
            want.spq += p[k] * q[k];
            want.sr += r;
            want.srp += r * p[k];
            want.srq += r * q[k];
            misfits.push_back(r - ((p[k] * 0.5 + 1.9) + q[k] * -0.3));
        }
        double mean = 0, m2 = 0;
        for (double e : misfits)
            mean += e / (double)misfits.size();
        for (double e : misfits)
            m2 += (e - mean) * (e - mean);
        const double want_spread = sqrt(m2 / (double)misfits.size());
        // The grouping the spread keeps, bit for bit: Welford's method in
        // each block of rows, the blocks merged in block order.
        spread_moments grouped = {0, 0, 0};
        for (int first_row = 0; first_row < rows; first_row += HG_BLOCK_ROWS) {
            const int end_row = std::min(rows, first_row + HG_BLOCK_ROWS);
            spread_moments block = {0, 0, 0};
            for (int64_t k = row_first[(size_t)first_row]; k < row_first[(size_t)end_row]; k++) {
                double r;
                if (nk_residual(residuals.data(), p.data(), q.data(), k, &clip, &r))
                    spread_add(&block, r - ((p[k] * 0.5 + 1.9) + q[k] * -0.3));
            }
            spread_merge(&grouped, &block);
        }
        const double grouped_spread = sqrt(grouped.m2 / grouped.n);

        fit_sums first = {};
        double first_spread = 0;
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE(threads);
            omp_set_num_threads(threads);
            fit_sums got;
            accumulate_fit_sums(&stable, residuals.data(), &clip, &got);
            const double spread = fit_spread(&stable, residuals.data(), &clip, 1.9, 0.5, -0.3);
            if (threads == 1) {
                first = got;
                first_spread = spread;
                for (double fit_sums::*sum : {&fit_sums::n, &fit_sums::sp, &fit_sums::sq,
                                              &fit_sums::spp, &fit_sums::sqq, &fit_sums::spq,
                                              &fit_sums::sr, &fit_sums::srp, &fit_sums::srq})
                    EXPECT_NEAR(got.*sum, want.*sum, 1e-12 * std::max(1.0, fabs(want.*sum)));
                EXPECT_NEAR(spread, want_spread, 1e-12 * want_spread);
                EXPECT_TRUE(same_bits(spread, grouped_spread));
                continue;
            }
            EXPECT_EQ(memcmp(&got, &first, sizeof got), 0);
            EXPECT_TRUE(same_bits(spread, first_spread));
        }
    }
    omp_set_num_threads(team);
}

TEST(RegressionDeathTest, ExhaustedPasses)
{
    fit_fixture f(1.0, 0.0);
    f.residuals[3] = 2.0; // a misfit, so the first clipped fit has a threshold
    // A negative sigma rejects every cell once a threshold is set.
    const solve_settings set = f.settings(1, -1.0);
    double a, b, c;
    EXPECT_EXIT(pass_estimate(f, &set, 0, &a, &b, &c),
                testing::ExitedWithCode(1),
                "Not enough valid pixels in mask to estimate coefficients\\.");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(pass_estimate(f, &set, 2, &a, &b, &c));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Stable pixels exhausted after warping; stopping at outer pass 2."),
              std::string::npos);

    // Only three cells with a value: too few even for the first fit.
    for (int i = 3; i < fit_fixture::n; i++)
        f.residuals[i] = kNaN;
    const solve_settings plain = f.settings(0, 2.5);
    EXPECT_EXIT(pass_estimate(f, &plain, 0, &a, &b, &c),
                testing::ExitedWithCode(1),
                "Not enough valid pixels in mask to estimate coefficients\\.");
    f.residuals[5] = 1.0; // a fourth cell off the line of the other three
    EXPECT_TRUE(pass_estimate(f, &plain, 0, &a, &b, &c));
}

// ---------------------------------------------------------------- passes

// Smooth terrain of varied slope and aspect on 48 x 48 cells of 2 map units.
double terrain(double x, double y)
{
    return 100 + 12 * sin(x / 9.0) + 9 * cos(y / 7.0) + 0.004 * x * y + 0.2 * x;
}

struct pass_fixture {
    grid_info g = make_grid(48, 48, 1000, 5000, 2, 2);
    std::vector<double> ref, moving;
    std::vector<unsigned char> mask;
    derivatives d;
    raster_buf reference{nullptr, nullptr, 48, 48}, mov{nullptr, nullptr, 48, 48};
    explicit pass_fixture(double u, double v, double h)
        : ref(48 * 48), moving(48 * 48), mask(48 * 48, 1)
    {
        for (int r = 0; r < 48; r++)
            for (int c = 0; c < 48; c++) {
                // Local coordinates keep the slopes moderate.
                const double x = centre_x(g, c) - g.west, y = centre_y(g, r) - g.north;
                ref[r * 48 + c] = terrain(x, y);
                moving[r * 48 + c] = terrain(x - u, y - v) + h;
            }
        reference.values = ref.data();
        mov.values = moving.data();
        d = derive(g, ref);
    }
    void gather(const solve_settings &set, stable_list *stable) const
    {
        gather_stable_cells(&mov, &reference, mask.data(), &g, &set, nullptr, nullptr, stable);
    }
};

std::string solve_and_capture(const pass_fixture &f, const solve_settings &set,
                              double *dz, double *dx, double *dy)
{
    *dz = *dx = *dy = 0;
    stable_list stable;
    f.gather(set, &stable);
    const nk_inputs in{&f.g, &f.mov, &f.reference, &stable};
    std::vector<double> residual((size_t)stable.count);
    testing::internal::CaptureStderr();
    solve_transform(&in, &set, residual.data(), dz, dx, dy);
    free_stable_list(&stable);
    return testing::internal::GetCapturedStderr();
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Moving surface = reference shifted by (u, v), raised by h, plus
// p_scale * p (a first estimate that moves every sample off the grid leaves
// the second pass without cells: the transform of the first pass stands).
TEST(Passes, TransformAndReport)
{
    const struct {
        const char *name;
        double u, v, h, p_scale;
        solve_settings set;
        double dz, dx, dy, tolerance;
        int passes; // 0: not checked
        const char *messages[2];
        bool warns;
    } cases[] = {
        {"shift", 0.6, -0.4, 1.5, 0, {"bilinear", 2, 85, 2, 2.5, 20, 0.01, false}, 1.5, 0.6, -0.4,
         0.02, 0, {"Outer pass 0: cumulative dz=", "Converged transform: dz="}, false},
        {"offset only", 0, 0, 3.0, 0, {"bilinear", 2, 85, 2, 2.5, 20, 0.01, false}, 3.0, 0, 0, 1e-9,
         2, {"Outer pass 1: cumulative dz=3.0000", "Converged transform: dz=3.000000 dx="},
         false},
        {"exhausted", 0, 0, 2.0, 1000, {"nearest", 2, 85, 0, 2.5, 20, 0.01, false}, 2.0, 1000, 0,
         1e-6, 1,
         {"WARNING: Stable pixels exhausted after warping; stopping at outer pass 1.",
          "WARNING: Did not converge within 20 passes; using last estimate: dz=2.000000 "
          "dx=1000.000000"},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pass_fixture f(c.u, c.v, c.h);
        for (size_t i = 0; c.p_scale != 0 && i < f.moving.size(); i++)
            f.moving[i] += c.p_scale * f.d.p[i];
        double dz, dx, dy;
        const std::string log = solve_and_capture(f, c.set, &dz, &dx, &dy);
        EXPECT_NEAR(dz, c.dz, c.tolerance);
        EXPECT_NEAR(dx, c.dx, c.tolerance);
        EXPECT_NEAR(dy, c.dy, c.tolerance);
        if (c.passes) {
            EXPECT_EQ(count_of(log, "Outer pass "), c.passes) << log;
        }
        for (const char *m : c.messages)
            EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
        EXPECT_EQ(log.find("WARNING") != std::string::npos, c.warns) << log;
    }
}

TEST(Passes, NoConvergenceReportsTheOptionValue)
{
    const pass_fixture f(0.6, -0.4, 1.5);
    double dz, dx, dy;
    for (int max_iter : {1, 3}) {
        // A tolerance of 0 can never be met.
        const std::string log = solve_and_capture(
            f, solve_settings{"bicubic", 2, 85, 2, 2.5, max_iter, 0.0, false}, &dz, &dx, &dy);
        EXPECT_EQ(count_of(log, "Outer pass "), max_iter) << log;
        EXPECT_NE(log.find("WARNING: Did not converge within " + std::to_string(max_iter)
                           + " passes; using last estimate: dz="),
                  std::string::npos) << log;
    }
}

TEST(PassesDeathTest, TooFewStableCells)
{
    pass_fixture f(0, 0, 1);
    std::fill(f.mask.begin(), f.mask.end(), 0);
    f.mask[10 * 48 + 10] = f.mask[10 * 48 + 20] = f.mask[20 * 48 + 10] = 1;
    double dz, dx, dy;
    const solve_settings set{"bilinear", 0, 90, 2, 2.5, 20, 0.01, false};
    stable_list stable;
    f.gather(set, &stable);
    const nk_inputs in{&f.g, &f.mov, &f.reference, &stable};
    double residual[3];
    EXPECT_EXIT(solve_transform(&in, &set, residual, &dz, &dx, &dy), testing::ExitedWithCode(1),
                "Not enough valid pixels in mask to estimate coefficients\\.");
    free_stable_list(&stable);
    f.mask[30 * 48 + 30] = 1; // four cells are enough to try
    solve_and_capture(f, set, &dz, &dx, &dy);
}

// ---------------------------------------------------------------- intervals

// The pass fixture's pair with a deterministic pseudo-noise added to the
// moving surface, solved once without clipping: the stable cells, their
// residuals and the fit.
struct noisy_fit {
    pass_fixture f{0.6, -0.4, 1.5};
    stable_list stable;
    std::vector<double> residual;
    solve_work work;
    pass_fit fit = {};
    warp_state warp = {&f.mov, 0.0, 0.0, 0.0, INTERP_BILINEAR}; // where the residuals were measured
    noisy_fit()
    {
        for (size_t i = 0; i < f.moving.size(); i++)
            f.moving[i] += 0.3 * sin(12.9898 * (double)i) * cos(0.37 * (double)(i % 48));
        const solve_settings set{"bilinear", 2, 85, 0, 2.5, 1, 0.01, false};
        f.gather(set, &stable);
        const nk_inputs in{&f.g, &f.mov, &f.reference, &stable};
        residual.resize((size_t)stable.count);
        begin_solve(&in, residual.data(), &work);
        EXPECT_TRUE(estimate_pass(&stable, work.residual, &set, FIT_FULL, 0, &fit));
    }
    ~noisy_fit() { free_stable_list(&stable); }
};

// Each replicate of the bootstrap is the fit of the cells of the blocks it
// draws (a block drawn twice counts twice), less the fit of all cells.
TEST(Intervals, ReplicatesAreRefitsOfTheResampledBlocks)
{
    noisy_fit s;
    const int side = 12;
    block_sums blocks;
    block_sums_init(&blocks, 3, side, 48, 48);
    gather_fit_blocks(&s.stable, s.work.residual, &s.fit, &s.f.g, &s.warp, &blocks);
    std::vector<int64_t> occupied;
    for (int64_t b = 0; b < (int64_t)blocks.brows * blocks.bcols; b++)
        if (block_sums_at(&blocks, b)[3 * 3 + 3 + 1] > 0)
            occupied.push_back(b);
    ASSERT_EQ(occupied.size(), 16u);
    for (int replicate : {0, 1, 517, 999}) {
        SCOPED_TRACE(replicate);
        std::vector<int64_t> drawn(occupied.size());
        bootstrap_draw((int64_t)occupied.size(), replicate, drawn.data());
        fit_sums sums = {};
        for (int64_t d : drawn) {
            const int64_t block = occupied[d];
            for (int row = 0; row < 48; row++)
                for (int64_t k = s.stable.row_first[row]; k < s.stable.row_first[row + 1]; k++) {
                    if (row / side * blocks.bcols + s.stable.cols[k] / side != block)
                        continue;
                    const double r = s.work.residual[k], p = s.stable.p[k], q = s.stable.q[k];
                    sums.n += 1;
                    sums.sp += p;
                    sums.sq += q;
                    sums.spp += p * p;
                    sums.sqq += q * q;
                    sums.spq += p * q;
                    sums.sr += r;
                    sums.srp += r * p;
                    sums.srq += r * q;
                }
        }
        double a, b, c;
        solve_normal_equations(sums.n, sums.sp, sums.sq, sums.spp, sums.spq, sums.sqq, sums.sr,
                               sums.srp, sums.srq, &a, &b, &c);
        double x[3];
        ASSERT_TRUE(bootstrap_replicate(&blocks, replicate, x));
        EXPECT_NEAR(x[0], a - s.fit.a, 1e-9);
        EXPECT_NEAR(x[1], b - s.fit.b, 1e-9);
        EXPECT_NEAR(x[2], c - s.fit.c, 1e-9);
        EXPECT_GT(fabs(x[1]) + fabs(x[2]), 1e-6) << "a replicate that moves nothing tests nothing";
    }
    block_sums_free(&blocks);
}

// The correlogram, the blocks and the bootstrap give the same bits for any
// thread count.
TEST(Intervals, SameBitsForAnyThreadCount)
{
    noisy_fit s;
    const int before = omp_get_max_threads();
    transform_uncertainty first = {}, u = {};
    for (int threads : {1, 2, 3}) {
        omp_set_num_threads(threads);
        estimate_uncertainty(&s.stable, s.work.residual, &s.fit, FIT_FULL, &s.f.g, &s.warp, threads,
                             threads == 1 ? &first : &u);
        if (threads == 1)
            continue;
        EXPECT_EQ(memcmp(&first, &u, sizeof u), 0) << threads;
    }
    omp_set_num_threads(before);
    EXPECT_TRUE(first.fit.available);
    for (int i = 0; i < 3; i++)
        EXPECT_GT(first.fit.half_width[i], 0.0) << i;
}

// Terrain that cannot tell the horizontal shift: too few cells, one slope
// and aspect throughout, or one aspect; the warning names the reason.
TEST(Intervals, TerrainThatCannotTellTheShift)
{
    const struct {
        const char *what;
        double (*height)(double x, double y);
        int cells; // stable cells kept, from the first
        enum fit_model model;
        const char *warning;
    } cases[] = {
        {"varied terrain", [](double x, double y) { return terrain(x, y); }, 48 * 48, FIT_FULL,
         nullptr},
        {"a plane", [](double x, double y) { return 0.1 * x - 0.05 * y; }, 48 * 48, FIT_DZ_ONLY,
         "The stable terrain is too flat to tell the horizontal shift"},
        {"ridges facing east and west",
         [](double x, double) { return 20 * sin(x / 9.0) + 0.05 * x; }, 48 * 48, FIT_DZ_ONLY,
         "The stable terrain faces one way"},
        {"few cells", [](double x, double y) { return terrain(x, y); }, 29, FIT_DZ_ONLY,
         "Only 29 stable cells: too few to tell the horizontal shift"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pass_fixture f(0, 0, 1);
        for (int r = 0; r < 48; r++)
            for (int col = 0; col < 48; col++)
                f.ref[r * 48 + col] = f.moving[r * 48 + col] =
                    c.height(centre_x(f.g, col) - f.g.west, centre_y(f.g, r) - f.g.north);
        f.d = derive(f.g, f.ref);
        stable_list stable;
        f.gather(solve_settings{"bilinear", 0, 90, 2, 2.5, 20, 0.01, false}, &stable);
        stable.count = std::min<int64_t>(stable.count, c.cells);
        testing::internal::CaptureStderr();
        EXPECT_EQ(choose_fit_model(&stable), c.model);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.warning)
            EXPECT_NE(log.find(std::string("WARNING: ") + c.warning), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
        free_stable_list(&stable);
    }
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Death tests start afresh rather than fork a process whose thread team
    // the gather has already started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    G_gisinit("elevshift_kernel_tests");
    return RUN_ALL_TESTS();
}
