/* Figures of the height difference on stable terrain.
 *
 * The order statistics are exact and found by selection, never by a full
 * sort. The three orders needed (by dh, by |dh - median|, by |dh|) are all
 * selected on the caller's array with comparators, so nothing is copied:
 * the extra memory is a few numbers whatever n is. */
#include <math.h>

#include <algorithm>

#include "report.h"

#define NMAD_SCALE 1.4826

/* Quantile q of the n values of x in the order given by less, with linear
 * interpolation between closest ranks (position q (n - 1)); key maps a
 * value to the number that is ranked. Reorders x. */
template <typename Key>
static double select_quantile(double *x, int64_t n, double q, Key key)
{
    auto less = [&key](double a, double b) { return key(a) < key(b); };
    double h = q * (double)(n - 1);
    int64_t lo = (int64_t)floor(h);
    std::nth_element(x, x + lo, x + n, less);
    double a = key(x[lo]);
    double frac = h - (double)lo;
    if (frac == 0.0)
        return a;
    /* Everything after lo ranks at or above it: the next rank is their least. */
    double b = key(*std::min_element(x + lo + 1, x + n, less));
    return a + frac * (b - a);
}

/* Moves the values that are not finite to the end; returns how many are. */
static int64_t keep_finite(double *dh, int64_t n)
{
    return std::partition(dh, dh + n, [](double v) { return isfinite(v) != 0; }) - dh;
}

static void add_moments(const double *dh, int64_t n, struct dh_stats *s)
{
    double sum = 0.0, sum_sq = 0.0;
    double lo = dh[0], hi = dh[0];
    for (int64_t i = 0; i < n; i++) {
        sum += dh[i];
        sum_sq += dh[i] * dh[i];
        lo = std::min(lo, dh[i]);
        hi = std::max(hi, dh[i]);
    }
    s->mean = sum / (double)n;
    /* Deviations from the mean in a second pass: the difference of sums of
     * squares cancels badly when the offset is large against the spread. */
    double dev_sq = 0.0;
    for (int64_t i = 0; i < n; i++)
        dev_sq += (dh[i] - s->mean) * (dh[i] - s->mean);
    s->std = sqrt(dev_sq / (double)n);
    s->rmse = sqrt(sum_sq / (double)n);
    s->min = lo;
    s->max = hi;
}

struct dh_stats dh_stats_compute(double *dh, int64_t n)
{
    struct dh_stats s;
    s.count = n > 0 ? keep_finite(dh, n) : 0;
    if (s.count == 0) {
        s.mean = s.median = s.nmad = s.std = s.rmse = s.le90 = s.min = s.max = NAN;
        return s;
    }
    add_moments(dh, s.count, &s);
    s.median = select_quantile(dh, s.count, 0.5, [](double v) { return v; });
    double m = s.median;
    s.nmad = NMAD_SCALE * select_quantile(dh, s.count, 0.5, [m](double v) { return fabs(v - m); });
    s.le90 = select_quantile(dh, s.count, 0.9, [](double v) { return fabs(v); });
    return s;
}
