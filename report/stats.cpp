/* Figures of the height difference on stable terrain over all its
 * values: the sums, the median and LE90 share one pass, NMAD and the
 * standard deviation the next; the three orders needed (by dh, by
 * |dh - median|, by |dh|) are all keys of the same values (values that
 * are not finite are moved to the end, when there are any). */
#include <math.h>

#include <algorithm>
#include <vector>

#include "hg_memory.h"
#include "report.h"
#include "stats_internal.h"
#include "stats_radix.h"

/* Entries [first, end) of a sample taken every step values of x. */
template <typename Rank>
static void sample_piece(const double *x, int64_t step, int64_t first, int64_t end,
                         Rank rank_of, uint64_t *sample)
{
    for (int64_t k = first; k < end; k++)
        sample[k] = key_of(rank_of(x[k * step]));
}

/* Bounds for rank r of n from a sample taken at even steps through the
 * values. */
template <typename Rank>
static void set_bounds(struct bracket *b, const double *x, int64_t n, int64_t r, Rank rank_of)
{
    std::vector<uint64_t> sample;
    if (n > GATHER_MIN) {
        sample.resize(SAMPLE_SIZE);
        hg_work_by_pieces(0, SAMPLE_SIZE, [&](int64_t first, int64_t end) {
            sample_piece(x, n / SAMPLE_SIZE, first, end, rank_of, sample.data());
        });
        std::sort(sample.begin(), sample.end());
    }
    bounds_from_sample(b, sample.data(), (int64_t)sample.size(), n, r, SAMPLE_MARGIN);
}

/* ---- the figures ---- */

/* Moves the values that are not finite to the end; returns how many are. */
static int64_t keep_finite(double *dh, int64_t n)
{
    return std::partition(dh, dh + n, [](double v) { return isfinite(v) != 0; }) - dh;
}

/* Sums of one block of values. */
struct sums {
    double sum, sum_sq;
};

/* The sums of values [first, end) of dh, their extremes kept in least
 * and most, their keys added to the brackets. */
static struct sums first_block(const double *dh, int64_t first, int64_t end, double *least,
                               double *most, struct bracket *by_value, struct bracket *by_size)
{
    double sum = 0.0, sum_sq = 0.0, lo = *least, hi = *most;
    for (int64_t i = first; i < end; i++) {
        const double v = dh[i];
        sum += v;
        sum_sq += v * v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        bracket_add(by_value, key_of(v));
        bracket_add(by_size, size_key_of(v));
    }
    *least = lo;
    *most = hi;
    return {sum, sum_sq};
}

/* One share of the first pass, its sums block by block into block_sums
 * (indexed by block over all the values): each block's sums are a chain of
 * additions that leaves the processor room to gather the brackets on the
 * way. */
static void first_share(const double *dh, int64_t begin, int64_t end, struct sums *block_sums,
                        double *lo, double *hi, struct bracket *values, struct bracket *sizes)
{
    struct bracket by_value = *values, by_size = *sizes;
    double least = INFINITY, most = -INFINITY;
    for (int64_t block = begin; block < end; block += SUM_BLOCK) {
        hg_work_check();
        block_sums[block / SUM_BLOCK] = first_block(dh, block, std::min(end, block + SUM_BLOCK),
                                                    &least, &most, &by_value, &by_size);
    }
    *lo = least;
    *hi = most;
    *values = by_value;
    *sizes = by_size;
}

/* Mean, RMSE, extremes, median and LE90 from one pass over the values.
 * False when a sum is not finite: a value is not finite, or the values are
 * too large to sum. */
static bool add_first_figures(const double *dh, int64_t n, int threads, struct dh_stats *s)
{
    auto value = [](double v) { return v; };
    auto size = [](double v) { return fabs(v); };
    double frac;
    struct bracket value_bounds, size_bounds;
    set_bounds(&value_bounds, dh, n, lower_rank(n, 0.5, &frac), value);
    set_bounds(&size_bounds, dh, n, lower_rank(n, 0.9, &frac), size);
    const int shares = share_count(n, threads);
    std::vector<struct sums> blocks((size_t)sum_blocks(n));
    std::vector<double> lo((size_t)shares), hi((size_t)shares);
    std::vector<struct bracket> values = bracket_shares(&value_bounds, shares);
    std::vector<struct bracket> sizes = bracket_shares(&size_bounds, shares);
#pragma omp parallel for schedule(static, 1) num_threads(shares)
    for (int t = 0; t < shares; t++)
        first_share(dh, share_start(n, t, shares), share_start(n, t + 1, shares), blocks.data(),
                    &lo[t], &hi[t], &values[t], &sizes[t]);
    double sum = 0.0, sum_sq = 0.0;
    for (const struct sums &block : blocks) {
        sum += block.sum;
        sum_sq += block.sum_sq;
    }
    s->min = *std::min_element(lo.begin(), lo.end());
    s->max = *std::max_element(hi.begin(), hi.end());
    s->mean = sum / (double)n;
    s->rmse = sqrt(sum_sq / (double)n);
    struct bracket by_value = merge_brackets(values), by_size = merge_brackets(sizes);
    s->median = quantile(dh, n, n, 0.5, value, every_value(), &by_value);
    s->le90 = quantile(dh, n, n, 0.9, size, every_value(), &by_size);
    delete[] by_value.keys;
    delete[] by_size.keys;
    return isfinite(sum) && isfinite(sum_sq);
}

/* The sum of squared deviations from mean of values [first, end) of dh,
 * their sizes of deviation from median added to the bracket. */
static double second_block(const double *dh, int64_t first, int64_t end, double median,
                           double mean, struct bracket *deviations)
{
    double sum = 0.0;
    for (int64_t i = first; i < end; i++) {
        bracket_add(deviations, size_key_of(dh[i] - median));
        sum += (dh[i] - mean) * (dh[i] - mean);
    }
    return sum;
}

/* One share of the second pass, its sums of squared deviations block by
 * block into dev_sq. The deviations are summed from the mean, not as a
 * difference of sums of squares, which cancels badly when the offset is
 * large against the spread. */
static void second_share(const double *dh, int64_t begin, int64_t end, double median,
                         double mean, double *dev_sq, struct bracket *deviations)
{
    struct bracket b = *deviations;
    for (int64_t block = begin; block < end; block += SUM_BLOCK) {
        hg_work_check();
        dev_sq[block / SUM_BLOCK] =
            second_block(dh, block, std::min(end, block + SUM_BLOCK), median, mean, &b);
    }
    *deviations = b;
}

/* NMAD and the standard deviation from one pass over the values. */
static void add_spreads(const double *dh, int64_t n, int threads, struct dh_stats *s)
{
    const double m = s->median;
    auto from_median = [m](double v) { return fabs(v - m); };
    double frac;
    struct bracket bounds;
    set_bounds(&bounds, dh, n, lower_rank(n, 0.5, &frac), from_median);
    const int shares = share_count(n, threads);
    std::vector<double> blocks((size_t)sum_blocks(n));
    std::vector<struct bracket> deviations = bracket_shares(&bounds, shares);
#pragma omp parallel for schedule(static, 1) num_threads(shares)
    for (int t = 0; t < shares; t++)
        second_share(dh, share_start(n, t, shares), share_start(n, t + 1, shares), m, s->mean,
                     blocks.data(), &deviations[t]);
    double dev_sq = 0.0;
    for (double block : blocks)
        dev_sq += block;
    struct bracket b = merge_brackets(deviations);
    s->nmad = NMAD_SCALE * quantile(dh, n, n, 0.5, from_median, every_value(), &b);
    s->std = sqrt(dev_sq / (double)n);
    delete[] b.keys;
}

/* Values that are not finite are rare: they are moved aside only when the
 * sums of the first pass show one, and the pass is made again without
 * them. */
struct dh_stats dh_stats_compute(double *dh, int64_t n, int threads)
{
    struct dh_stats s;
    s.count = n > 0 ? n : 0;
    if (s.count > 0 && !add_first_figures(dh, s.count, threads, &s)) {
        s.count = keep_finite(dh, n);
        if (s.count > 0 && s.count < n)
            add_first_figures(dh, s.count, threads, &s);
    }
    if (s.count == 0) {
        s.mean = s.median = s.nmad = s.std = s.rmse = s.le90 = s.min = s.max = NAN;
        return s;
    }
    add_spreads(dh, s.count, threads, &s);
    return s;
}
