/* The statistics against a sort-based oracle and against hand-computed
 * figures. */
#include <math.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "report.h"

namespace {

double sorted_quantile(const std::vector<double> &sorted, double q)
{
    double h = q * (double)(sorted.size() - 1);
    size_t lo = (size_t)floor(h);
    if (lo + 1 >= sorted.size())
        return sorted[lo];
    return sorted[lo] + (h - (double)lo) * (sorted[lo + 1] - sorted[lo]);
}

/* Straightforward figures from sorted copies. */
dh_stats oracle(std::vector<double> x)
{
    dh_stats s;
    s.count = (int64_t)x.size();
    double sum = 0.0, sum_sq = 0.0;
    for (double v : x) {
        sum += v;
        sum_sq += v * v;
    }
    s.mean = sum / (double)x.size();
    double dev = 0.0;
    for (double v : x)
        dev += (v - s.mean) * (v - s.mean);
    s.std = sqrt(dev / (double)x.size());
    s.rmse = sqrt(sum_sq / (double)x.size());
    std::sort(x.begin(), x.end());
    s.min = x.front();
    s.max = x.back();
    s.median = sorted_quantile(x, 0.5);
    std::vector<double> abs_dev, abs_dh;
    for (double v : x) {
        abs_dev.push_back(fabs(v - s.median));
        abs_dh.push_back(fabs(v));
    }
    std::sort(abs_dev.begin(), abs_dev.end());
    std::sort(abs_dh.begin(), abs_dh.end());
    s.nmad = 1.4826 * sorted_quantile(abs_dev, 0.5);
    s.le90 = sorted_quantile(abs_dh, 0.9);
    return s;
}

void expect_same(const dh_stats &got, const dh_stats &want)
{
    EXPECT_EQ(got.count, want.count);
    /* Order statistics are exact; sums may differ in their last bits. */
    EXPECT_EQ(got.median, want.median);
    EXPECT_EQ(got.nmad, want.nmad);
    EXPECT_EQ(got.le90, want.le90);
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.max, want.max);
    double scale = fmax(1.0, fabs(want.rmse));
    EXPECT_NEAR(got.mean, want.mean, 1e-12 * scale);
    EXPECT_NEAR(got.std, want.std, 1e-12 * scale);
    EXPECT_NEAR(got.rmse, want.rmse, 1e-12 * scale);
}

enum shape { NOISE, TIES, OUTLIERS };

std::vector<double> sample(int n, shape kind, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.7, 0.3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> x((size_t)n);
    for (double &v : x) {
        v = noise(rng);
        if (kind == TIES)
            v = round(v * 4.0) / 4.0; /* a handful of distinct values */
        if (kind == OUTLIERS && u(rng) < 0.1)
            v += u(rng) < 0.5 ? -50.0 : 80.0;
    }
    return x;
}

TEST(DhStats, MatchesSortingOracle)
{
    for (int n : {1, 2, 3, 4, 5, 10, 11, 100, 101, 1000, 4097, 100003, 262144})
        for (shape kind : {NOISE, TIES, OUTLIERS}) {
            SCOPED_TRACE(::testing::Message() << "n=" << n << " shape=" << kind);
            std::vector<double> x = sample(n, kind, 1000u * (unsigned)n + (unsigned)kind);
            dh_stats want = oracle(x);
            std::vector<double> work = x;
            expect_same(dh_stats_compute(work.data(), n), want);
            /* Reordered, never changed: the caller bins the same values next. */
            std::sort(work.begin(), work.end());
            std::sort(x.begin(), x.end());
            EXPECT_EQ(work, x);
        }
}

/* Many values: the ranks are found among the values a sample brackets, or
 * by narrowing the keys when the sample misses them or brackets too many
 * (large ties); either way exactly. */
TEST(DhStats, ManyValuesWithTiesAndSamplesThatMiss)
{
    auto two_ties = [](int each) {
        std::vector<double> x((size_t)(2 * each), 1.0);
        std::fill(x.begin() + each, x.end(), 2.0);
        return x;
    };
    /* Every third value, the one the sample takes, far above the rest. */
    std::vector<double> fooled = sample(200000, NOISE, 11);
    for (size_t i = 0; i < fooled.size(); i += 3)
        fooled[i] = 1000.0 + (double)i;
    const struct {
        const char *what;
        std::vector<double> x;
    } cases[] = {
        {"two ties, each fewer than the gathering limit", two_ties(50000)},
        {"two ties, each more than the gathering limit", two_ties(70000)},
        {"a sample that sees only outliers", fooled},
        {"few distinct values", sample(300000, TIES, 5)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> work = c.x;
        expect_same(dh_stats_compute(work.data(), (int64_t)work.size()), oracle(c.x));
    }
}

TEST(DhStats, HandComputed)
{
    std::vector<double> odd = {4.0, 100.0, 1.0, 3.0, 2.0};
    dh_stats s = dh_stats_compute(odd.data(), 5);
    EXPECT_EQ(s.count, 5);
    EXPECT_DOUBLE_EQ(s.mean, 22.0);
    EXPECT_DOUBLE_EQ(s.median, 3.0);
    EXPECT_DOUBLE_EQ(s.nmad, 1.4826); /* |dh - 3| = 1 2 0 97 1 */
    EXPECT_DOUBLE_EQ(s.std, sqrt(7610.0 / 5.0));
    EXPECT_DOUBLE_EQ(s.rmse, sqrt(10030.0 / 5.0));
    EXPECT_DOUBLE_EQ(s.le90, 61.6); /* 4 + 0.6 (100 - 4) */
    EXPECT_EQ(s.min, 1.0);
    EXPECT_EQ(s.max, 100.0);

    std::vector<double> even = {4.0, -1.0, 1.0, -2.0};
    s = dh_stats_compute(even.data(), 4);
    EXPECT_DOUBLE_EQ(s.mean, 0.5);
    EXPECT_DOUBLE_EQ(s.median, 0.0);        /* halfway between -1 and 1 */
    EXPECT_DOUBLE_EQ(s.nmad, 1.4826 * 1.5); /* |dh| = 1 1 2 4 */
    EXPECT_DOUBLE_EQ(s.std, sqrt(21.0 / 4.0));
    EXPECT_DOUBLE_EQ(s.rmse, sqrt(22.0 / 4.0));
    EXPECT_DOUBLE_EQ(s.le90, 3.4); /* 2 + 0.7 (4 - 2) */
}

TEST(DhStats, LeavesOutValuesThatAreNotFinite)
{
    std::vector<double> finite = sample(50, NOISE, 7);
    std::vector<double> mixed = finite;
    mixed.insert(mixed.begin() + 3, NAN);
    mixed.insert(mixed.begin() + 20, INFINITY);
    mixed.push_back(-INFINITY);
    dh_stats s = dh_stats_compute(mixed.data(), (int64_t)mixed.size());
    expect_same(s, oracle(finite));
}

TEST(DhStats, NoValuesGiveCountZeroAndNaN)
{
    double only_nan[2] = {NAN, NAN};
    for (int64_t n : {0, 2}) {
        dh_stats s = dh_stats_compute(only_nan, n);
        EXPECT_EQ(s.count, 0);
        for (double v : {s.mean, s.median, s.nmad, s.std, s.rmse, s.le90, s.min, s.max})
            EXPECT_TRUE(isnan(v));
    }
}

} // namespace
