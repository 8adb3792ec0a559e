// One ICP iteration against the correspondence rule and the normal equations
// worked out cell by cell, in the simplest order, from the public kernels:
// whatever the iteration keeps between its passes or however it arranges
// the work, the transform it returns and its statistics line must carry the
// same bits.
//
// This guards the layout of the iteration's work arrays and the rounding of
// the blended normals: each component's row blends are rounded to single
// precision before the final blend, however the three blends are arranged
// or vectorised; a blend that keeps its row blends in double precision
// changes the last bits and fails here.
#include <gtest/gtest.h>

#include <math.h>
#include <omp.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hg_blocks.h"
#include "icp_internal.h"
#include "support.h"

namespace {

const int ROWS = 37, COLS = 45;
const double WEST = 1000.0, NORTH = 5000.0, RES_EW = 2.0, RES_NS = 2.5;

double terrain(double x, double y)
{
    return 6.0 * sin(x / 17.0) + 4.0 * cos(y / 13.0) + 0.002 * (x - WEST) * (NORTH - y);
}

// A rolling surface with a few null cells, and the same surface shifted and
// raised with nulls of its own; a stable mask that leaves out a band.
struct surfaces {
    grid_info grid;
    std::vector<double> reference, source;
    std::vector<unsigned char> mask;
    normal_field normals;
};

void make_surfaces(surfaces *s)
{
    s->grid = support::make_grid(ROWS, COLS, WEST, NORTH, RES_EW, RES_NS);
    for (int row = 0; row < ROWS; row++) {
        for (int col = 0; col < COLS; col++) {
            const double x = WEST + RES_EW * (col + 0.5), y = NORTH - RES_NS * (row + 0.5);
            const int i = row * COLS + col;
            s->reference.push_back(i % 97 == 5 ? NAN : terrain(x, y));
            s->source.push_back(i % 89 == 7 ? NAN : terrain(x - 1.3, y + 0.7) + 0.4);
            s->mask.push_back(col % 11 == 3 ? 0 : 1);
        }
    }
    raster_buf ref = {s->reference.data(), nullptr, ROWS, COLS};
    memset(&s->normals, 0, sizeof s->normals);
    compute_normals_from_dem(&ref, &s->grid, 1, &s->normals);
}

struct match {
    double r, X, Y, z;
    float nx, ny, nz;
    int64_t row;
};

std::vector<match> matches_of(const surfaces &s, const icp_options &o, const rigid_params &p,
                              int stride, bool masked)
{
    const raster_buf ref = {(double *)s.reference.data(), nullptr, ROWS, COLS};
    const double cx = 0.5 * (s.grid.west + s.grid.east), cy = 0.5 * (s.grid.south + s.grid.north);
    std::vector<match> found;
    for (int row = 0; row < ROWS; row += stride) {
        for (int col = 0; col < COLS; col += stride) {
            const int i = row * COLS + col;
            const double z = s.source[i];
            if (isnan(z) || (masked && !s.mask[i]))
                continue;
            const double x = RES_EW * (col + 0.5) + WEST, y = NORTH - RES_NS * (row + 0.5);
            match m;
            double Z, h;
            float slope;
            rot_apply_xy(&p, o.dof, cx, cy, x, y, z, &m.X, &m.Y, &Z);
            if (!bilinear_sample_xy_all(&ref, &s.normals, &s.grid, m.X, m.Y, &h, &m.nx, &m.ny, &m.nz,
                                        &slope))
                continue;
            if (o.slope_max < 90.0 && (double)slope > o.slope_max)
                continue;
            m.r = (double)m.nx * 0.0 + (double)m.ny * 0.0 + (double)m.nz * (Z - h);
            if ((o.distance_max > 0.0 && fabs(m.r) > o.distance_max) || !isfinite(m.r))
                continue;
            m.z = z;
            m.row = row;
            found.push_back(m);
        }
    }
    return found;
}

struct sums {
    double A[36] = {0}, b[6] = {0}, sum = 0;
    long count = 0;
};

// The sums of one block of sampled rows.
void accumulate(const std::vector<match> &matches, int64_t first_row, int64_t end_row,
                double threshold, const icp_options &o, const rigid_params &p, double cx,
                double cy, sums *acc)
{
    const int n = o.dof == 6 ? 6 : 4;
    for (const match &m : matches) {
        if (m.row < first_row || m.row >= end_row || fabs(m.r) > threshold)
            continue;
        const double nx = m.nx, ny = m.ny, nz = m.nz;
        const double ex = (m.X - p.tx) - cx, ey = (m.Y - p.ty) - cy;
        const double J[6] = {nx, ny, nz, ny * ex - nx * ey,
                             n == 6 ? nz * ey - ny * m.z : 0.0, n == 6 ? nx * m.z - nz * ex : 0.0};
        const double w = huber_weight(fabs(m.r), o.huber), e = -m.r;
        for (int i = 0; i < n; i++) {
            acc->b[i] = acc->b[i] + (J[i] * w) * e;
            for (int j = 0; j < n; j++)
                acc->A[i * n + j] = acc->A[i * n + j] + J[j] * (J[i] * w);
        }
        acc->sum += m.r * m.r;
        acc->count += 1;
    }
}

// The transform after one iteration and its statistics line, with the
// sums of each block of HG_BLOCK_ROWS sampled rows added in block order.
std::string expected_iteration(const surfaces &s, const icp_options &o, rigid_params *p,
                               int stride, bool masked)
{
    const std::vector<match> matches = matches_of(s, o, *p, stride, masked);
    std::vector<double> magnitudes;
    for (const match &m : matches)
        magnitudes.push_back(fabs(m.r));
    EXPECT_GE(magnitudes.size(), 32u);  // enough to go on
    std::sort(magnitudes.begin(), magnitudes.end());
    const double threshold = magnitudes[trim_count((int64_t)magnitudes.size(), o.trim) - 1];

    const double cx = 0.5 * (s.grid.west + s.grid.east), cy = 0.5 * (s.grid.south + s.grid.north);
    const int n = o.dof == 6 ? 6 : 4;
    const int64_t sampled = (ROWS + stride - 1) / stride;
    sums total;
    for (int64_t first = 0; first < sampled; first += HG_BLOCK_ROWS) {
        const int64_t end = std::min(sampled, first + HG_BLOCK_ROWS);
        sums part;
        accumulate(matches, first * stride, end * stride, threshold, o, *p, cx, cy, &part);
        for (int i = 0; i < n; i++)
            total.b[i] += part.b[i];
        for (int i = 0; i < n * n; i++)
            total.A[i] += part.A[i];
        total.sum += part.sum;
        total.count += part.count;
    }
    double delta[6] = {0};
    EXPECT_EQ(solve_linear_system(n, total.A, total.b, delta), 0);
    p->tx += delta[0];
    p->ty += delta[1];
    p->tz += delta[2];
    p->yaw += delta[3];
    if (n == 6) {
        p->roll += delta[4];
        p->pitch += delta[5];
    }
    clamp_angles(p);
    double norm = 0.0;
    for (int i = 0; i < n; i++)
        norm += delta[i] * delta[i];
    char line[256];
    snprintf(line, sizeof line, "level=1 iter=0 rmse=%.6f delta=%.6g inliers=%ld\n",
             sqrt(total.sum / (double)total.count), sqrt(norm), total.count);
    return line;
}

std::string actual_iteration(const surfaces &s, const icp_options &o, rigid_params *p, int stride,
                             bool masked)
{
    const raster_buf ref = {(double *)s.reference.data(), nullptr, ROWS, COLS};
    const raster_buf src = {(double *)s.source.data(), nullptr, ROWS, COLS};
    const raster_buf mask = {nullptr, (unsigned char *)s.mask.data(), ROWS, COLS};
    icp_context ctx;
    icp_context_init(&ctx, &ref, &s.normals, &src, masked ? &mask : nullptr, &s.grid, &o);
    icp_context_set_stride(&ctx, stride);
    FILE *stats = tmpfile();
    double previous_rmse = 1e100;
    icp_step step;
    icp_iteration(&ctx, p, 1, 0, &previous_rmse, stats, &step);
    icp_context_release(&ctx);
    char line[256] = "";
    rewind(stats);
    EXPECT_NE(fgets(line, sizeof line, stats), nullptr);
    fclose(stats);
    return line;
}

// Options with dof and stride, every other field zero.
icp_options options_of(int dof, int stride)
{
    icp_options o;
    memset(&o, 0, sizeof o);
    o.dof = dof;
    o.stride = stride;
    return o;
}

}  // namespace

TEST(Iteration, SameBitsAsTheRuleAppliedCellByCell)
{
    surfaces s;
    make_surfaces(&s);
    struct {
        int dof, stride, threads;
        bool masked;
        double trim, huber, distance_max, slope_max;
    } const cases[] = {
        {4, 1, 1, false, 0.8, 1.0, 10, 90},
        {4, 1, 3, false, 0.8, 1.0, 10, 90},
        {4, 2, 2, false, 0.8, 1.0, 10, 90},
        {6, 1, 2, false, 0.7, 0.0, 0, 90},
        {4, 3, 2, true, 0.6, 0.5, 1, 15},
        {6, 2, 1, true, 1.0, 2.0, 5, 12},
    };
    const int threads_before = omp_get_max_threads();
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "dof " << c.dof << " stride " << c.stride
                                        << " threads " << c.threads);
        icp_options o;
        memset(&o, 0, sizeof o);
        o.dof = c.dof;
        o.stride = c.stride;
        o.trim = c.trim;
        o.huber = c.huber;
        o.distance_max = c.distance_max;
        o.slope_max = c.slope_max;
        const rigid_params start = {0.37, -0.21, 0.05, 0.002, c.dof == 6 ? 1e-4 : 0.0,
                                    c.dof == 6 ? -2e-4 : 0.0};
        rigid_params expected = start, actual = start;
        omp_set_num_threads(c.threads);
        const std::string expected_line =
            expected_iteration(s, o, &expected, c.stride, c.masked);
        const std::string actual_line = actual_iteration(s, o, &actual, c.stride, c.masked);
        EXPECT_EQ(actual_line, expected_line);
        EXPECT_EQ(memcmp(&actual, &expected, sizeof actual), 0)
            << "tx " << actual.tx - expected.tx << " ty " << actual.ty - expected.ty << " tz "
            << actual.tz - expected.tz << " yaw " << actual.yaw - expected.yaw;
    }
    omp_set_num_threads(threads_before);
    free_normals(&s.normals);
}

// The interval of the transform from an iteration's work arrays, on the
// surfaces with a pseudo-noise (a sum of sines, near normal) added to the
// source: the same bits for any thread count, with a positive half-width
// for every value.
TEST(Iteration, IntervalSameBitsForAnyThreadCount)
{
    surfaces s;
    make_surfaces(&s);
    for (size_t i = 0; i < s.source.size(); i++)
        for (int k = 1; k <= 6; k++)
            s.source[i] += 0.3 * sin(12.9898 * k * (double)i + 0.7 * k);
    const int threads_before = omp_get_max_threads();
    for (int dof : {4, 6}) {
        SCOPED_TRACE(dof);
        icp_options o = options_of(dof, 1);
        o.trim = 0.8;
        o.huber = 0.5;
        o.distance_max = 10;
        o.slope_max = 90;
        const raster_buf ref = {s.reference.data(), nullptr, ROWS, COLS};
        const raster_buf src = {s.source.data(), nullptr, ROWS, COLS};
        icp_context ctx;
        icp_context_init(&ctx, &ref, &s.normals, &src, nullptr, &s.grid, &o);
        rigid_params p = {0.37, -0.21, 0.05, 0.002, 0.0, 0.0};
        double previous_rmse = 1e100;
        icp_step step;
        icp_iteration(&ctx, &p, 0, 0, &previous_rmse, nullptr, &step);
        ASSERT_TRUE(step.updated);
        transform_uncertainty first = {}, other = {};
        for (int threads : {1, 2, 3}) {
            omp_set_num_threads(threads);
            estimate_icp_uncertainty(&ctx, &step, threads == 1 ? &first : &other);
            if (threads > 1) {
                EXPECT_EQ(memcmp(&first, &other, sizeof other), 0) << threads;
            }
        }
        icp_context_release(&ctx);
        ASSERT_TRUE(first.fit.available) << first.fit.blocks << " blocks";
        for (int i = 0; i < (dof == 6 ? 6 : 4); i++)
            EXPECT_GT(first.fit.half_width[i], 0.0) << i;
    }
    omp_set_num_threads(threads_before);
    free_normals(&s.normals);
}

// The work arrays hold the sampled cells of the finest level the options
// give; a finer stride would write past their end and must stop the run.
TEST(IterationDeathTest, StrideFinerThanTheWorkArraysStopsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    surfaces s;
    make_surfaces(&s);
    const icp_options o = options_of(4, 2);
    const raster_buf ref = {s.reference.data(), nullptr, ROWS, COLS};
    const raster_buf src = {s.source.data(), nullptr, ROWS, COLS};
    icp_context ctx;
    icp_context_init(&ctx, &ref, &s.normals, &src, nullptr, &s.grid, &o);
    EXPECT_EQ(ctx.stride, 2);
    icp_context_set_stride(&ctx, 4);
    EXPECT_EQ(ctx.stride, 4);
    EXPECT_DEATH(icp_context_set_stride(&ctx, 1), "capacity");
    icp_context_release(&ctx);
    free_normals(&s.normals);
}
