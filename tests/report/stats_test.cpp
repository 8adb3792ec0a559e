/* The statistics against a sort-based oracle and against hand-computed
 * figures. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "report.h"
#include "support.h"

namespace {

/* Straightforward figures from sorted copies. */
dh_stats oracle(const std::vector<double> &x)
{
    const support::figures f = support::sorted_figures(x);
    return {f.count, f.mean, f.median, f.nmad, f.std, f.rmse, f.le90, f.min, f.max};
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

/* On one, two and three threads, shares of unequal length from the sizes
 * that hold several blocks of sums on: the figures of the sorting oracle,
 * and the same bits for every thread count. */
TEST(DhStats, MatchesSortingOracle)
{
    for (int n : {1, 2, 3, 4, 5, 10, 11, 100, 101, 1000, 4097, 100003, 262144})
        for (shape kind : {NOISE, TIES, OUTLIERS}) {
            dh_stats one;
            for (int threads : {1, 2, 3}) {
                SCOPED_TRACE(::testing::Message() << "n=" << n << " shape=" << kind
                                                  << " threads=" << threads);
                std::vector<double> x = sample(n, kind, 1000u * (unsigned)n + (unsigned)kind);
                dh_stats want = oracle(x);
                std::vector<double> work = x;
                const dh_stats got = dh_stats_compute(work.data(), n, threads);
                expect_same(got, want);
                if (threads == 1)
                    one = got;
                EXPECT_EQ(memcmp(&got, &one, sizeof got), 0);
                /* Reordered, never changed: the caller bins the same values next. */
                std::sort(work.begin(), work.end());
                std::sort(x.begin(), x.end());
                EXPECT_EQ(work, x);
            }
        }
}

/* Many values: the ranks are found among the values a sample brackets
 * (counted apart when they tie with a bound), or by narrowing the keys
 * when the sample misses them or brackets too many (large ties); either
 * way exactly. */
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
    /* 200000 values, the median between ranks 99999 and 100000, in a
     * shuffled order: noise below 'from', a tie of each value in ties
     * over 6000 ranks each from 'from' on, noise above. Ties of a few
     * percent fill the sample's bounds. */
    auto tied_at = [](int from, std::vector<double> ties) {
        std::vector<double> x;
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int i = 0; i < from; i++)
            x.push_back(-3.0 + u(rng));
        for (double tie : ties)
            x.insert(x.end(), 6000, tie);
        while (x.size() < 200000)
            x.push_back(7.0 + u(rng));
        std::shuffle(x.begin(), x.end(), rng);
        return x;
    };
    const struct {
        const char *what;
        std::vector<double> x;
    } cases[] = {
        {"the median at the end of a tie on the low bound", tied_at(94000, {0.0})},
        {"the median just before a tie on the high bound", tied_at(100000, {5.0})},
        {"the median within a tie on the high bound", tied_at(99990, {5.0})},
        {"the median between ties on both bounds", tied_at(94000, {0.0, 1.0})},
        {"two ties, each fewer than the gathering limit", two_ties(50000)},
        {"two ties, each more than the gathering limit", two_ties(70000)},
        {"a sample that sees only outliers", fooled},
        {"few distinct values", sample(300000, TIES, 5)},
    };
    for (const auto &c : cases)
        for (int threads : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", threads=" << threads);
            std::vector<double> work = c.x;
            expect_same(dh_stats_compute(work.data(), (int64_t)work.size(), threads), oracle(c.x));
        }
}

/* Values with their classes, each class its own offset and spread. */
struct classed {
    std::vector<double> x;
    std::vector<unsigned char> cls;
};

/* Classes in runs of a few values, as the slopes of neighbouring cells
 * lie; class of run r is pick(r). */
template <typename Pick>
classed in_runs(int n, unsigned seed, Pick pick)
{
    classed v;
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)pick(i / 37);
        v.cls.push_back(c);
        v.x.push_back(0.5 * c + (0.1 + 0.3 * c) * noise(rng));
    }
    return v;
}

/* Exactly the figures of each class sorted apart: where the sample
 * brackets a class's ranks, where a class is too small for its sample, and
 * where its bracket misses (ties beyond the gathering limit, a sample that
 * sees only the outliers of a class); empty classes have none. */
TEST(DhFiguresByClass, MatchSortingOracle)
{
    /* Enough values that the sample takes every other one. */
    const int many = 600000, step = many / (4 * 65536);
    classed fooled = in_runs(many, 4, [](int r) { return r % 3; });
    for (size_t i = 0; i < fooled.x.size(); i += step)
        if (fooled.cls[i] == 1)
            fooled.x[i] = 1000.0 + (double)i;
    classed tied = in_runs(300000, 5, [](int r) { return r % 2; });
    for (size_t i = 0; i < tied.x.size(); i++)
        if (tied.cls[i] == 0)
            tied.x[i] = i % 2 ? 1.0 : 2.0;
    const struct {
        const char *what;
        classed v;
    } cases[] = {
        {"a few values", in_runs(10, 1, [](int) { return 3; })},
        {"classes of every size, one empty",
         in_runs(many, 2, [](int r) { return r % 97 == 0 ? 5 : r % 4; })},
        {"a class the sample fooled", fooled},
        {"a class of two ties", tied},
    };
    for (const auto &c : cases)
        for (int threads : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", threads=" << threads);
            dh_class_figures got[6];
            dh_figures_by_class(c.v.x.data(), c.v.cls.data(), (int64_t)c.v.x.size(), 6, threads,
                                got);
            std::vector<double> apart[6];
            for (size_t i = 0; i < c.v.x.size(); i++)
                apart[c.v.cls[i]].push_back(c.v.x[i]);
            for (int k = 0; k < 6; k++) {
                const support::figures want = support::sorted_figures(apart[k]);
                EXPECT_EQ(got[k].count, want.count) << "class " << k;
                if (want.count == 0) {
                    EXPECT_TRUE(isnan(got[k].median) && isnan(got[k].nmad)) << "class " << k;
                    continue;
                }
                EXPECT_EQ(got[k].median, want.median) << "class " << k;
                EXPECT_EQ(got[k].nmad, want.nmad) << "class " << k;
            }
        }
}

TEST(DhStats, HandComputed)
{
    std::vector<double> odd = {4.0, 100.0, 1.0, 3.0, 2.0};
    dh_stats s = dh_stats_compute(odd.data(), 5, 1);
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
    s = dh_stats_compute(even.data(), 4, 1);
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
    dh_stats s = dh_stats_compute(mixed.data(), (int64_t)mixed.size(), 1);
    expect_same(s, oracle(finite));
}

TEST(DhStats, NoValuesGiveCountZeroAndNaN)
{
    double only_nan[2] = {NAN, NAN};
    for (int64_t n : {0, 2}) {
        dh_stats s = dh_stats_compute(only_nan, n, 1);
        EXPECT_EQ(s.count, 0);
        for (double v : {s.mean, s.median, s.nmad, s.std, s.rmse, s.le90, s.min, s.max})
            EXPECT_TRUE(isnan(v));
    }
}

} // namespace
