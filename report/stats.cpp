/* Figures of the height difference on stable terrain.
 *
 * The order statistics are exact. A run hands over tens of millions of
 * values (every stable cell of a large map), so the values are never
 * partitioned or copied whole: each is ranked by a 64-bit key that orders
 * as the number does, and the keys of the wanted ranks are found by passes
 * that only read the values. The three orders needed (by dh, by
 * |dh - median|, by |dh|) are all keys of the same values.
 *
 * First a sample of the values names two keys on either side of the wanted
 * ranks; one pass counts the values below the lower and gathers those
 * between, and a selection among the few gathered finds the ranks. When
 * the sample misses them, or too many values lie between (large ties),
 * radix selection takes over: the key is narrowed 16 bits at a time from a
 * histogram of one pass, until few values share the narrowed prefix. The
 * extra memory is the sample, the histogram (2^16 counts) and the values
 * gathered, at most a sixteenth of them. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "report.h"

#define NMAD_SCALE 1.4826

/* Values in the sample, and how far on either side of the wanted rank
 * the bounds are taken in it: five standard deviations of the rank a
 * sample of this size gives, so that a miss is rare. */
#define SAMPLE_SIZE 65536
#define SAMPLE_MARGIN 640
/* Bits narrowed per radix pass. */
#define DIGIT_BITS 16
#define DIGITS (1 << DIGIT_BITS)
/* So many values sharing a prefix are gathered, whatever their share. */
#define GATHER_MIN 65536

static const uint64_t SIGN = (uint64_t)1 << 63;

/* A key that orders as the number: negative numbers have their bits
 * inverted, the others their sign bit set. */
static inline uint64_t key_of(double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits & SIGN ? ~bits : bits | SIGN;
}

static inline double number_of(uint64_t key)
{
    const uint64_t bits = key & SIGN ? key & ~SIGN : ~key;
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

/* Where the narrowing stands: the keys whose top (64 - shift) bits equal
 * prefix, of which rank is wanted (counted among them from 0). */
struct narrowing {
    uint64_t prefix;
    int shift;
    int64_t rank;
    int64_t shared; /* values whose keys have the prefix */
};

static inline bool has_prefix(uint64_t key, const struct narrowing *at)
{
    return at->shift == 64 || key >> at->shift == at->prefix;
}

/* One pass: the next DIGIT_BITS of the keys that have the prefix. Every
 * key adds whether it has the prefix to its bin, so that the pass does not
 * branch on it. */
template <typename Rank>
static void narrow(const double *x, int64_t n, Rank rank_of, struct narrowing *at,
                   std::vector<uint64_t> &bins)
{
    const int shift = at->shift - DIGIT_BITS;
    std::fill(bins.begin(), bins.end(), 0);
    for (int64_t i = 0; i < n; i++) {
        const uint64_t key = key_of(rank_of(x[i]));
        bins[(key >> shift) & (DIGITS - 1)] += has_prefix(key, at);
    }
    int64_t below = 0;
    int digit = 0;
    while (at->rank >= below + (int64_t)bins[(size_t)digit])
        below += (int64_t)bins[(size_t)digit++];
    at->shared = (int64_t)bins[(size_t)digit];
    at->rank -= below;
    at->prefix = at->shift == 64 ? (uint64_t)digit : at->prefix << DIGIT_BITS | (uint64_t)digit;
    at->shift = shift;
}

/* The keys of rank r among the count keys gathered (r < count) and of the
 * rank after it: the least key gathered above r, else above. Reorders the
 * keys gathered. */
static void select_gathered(uint64_t *keys, int64_t count, int64_t r, uint64_t above,
                            uint64_t *a, uint64_t *b)
{
    std::nth_element(keys, keys + r, keys + count);
    *a = keys[r];
    *b = r + 1 < count ? *std::min_element(keys + r + 1, keys + count) : above;
}

/* Radix selection of the keys of ranks r and r + 1 (r + 1 < n). */
template <typename Rank>
static void radix_select(const double *x, int64_t n, int64_t r, Rank rank_of, int64_t gather_max,
                         uint64_t *a, uint64_t *b)
{
    struct narrowing at = {0, 64, r, n};
    std::vector<uint64_t> bins(DIGITS);
    while (at.shift > 0 && at.shared > gather_max)
        narrow(x, n, rank_of, &at, bins);
    if (at.shift == 0) {
        /* Every bit narrowed: the values with the prefix are all equal. */
        *a = at.prefix;
        uint64_t above = UINT64_MAX;
        if (at.rank + 1 < at.shared)
            above = at.prefix;
        else
            for (int64_t i = 0; i < n; i++) {
                const uint64_t key = key_of(rank_of(x[i]));
                if (key > at.prefix && key < above)
                    above = key;
            }
        *b = above;
        return;
    }
    /* The keys with the prefix, and the least key above them. */
    std::vector<uint64_t> shared;
    shared.reserve((size_t)at.shared);
    uint64_t above = UINT64_MAX;
    for (int64_t i = 0; i < n; i++) {
        const uint64_t key = key_of(rank_of(x[i]));
        if (has_prefix(key, &at))
            shared.push_back(key);
        else if (key >> at.shift > at.prefix && key < above)
            above = key;
    }
    select_gathered(shared.data(), (int64_t)shared.size(), at.rank, above, a, b);
}

/* Bounds from a sample taken at even steps through the values: keys that
 * put rank r most likely between them, or the ends of the key range. */
template <typename Rank>
static void sample_bounds(const double *x, int64_t n, int64_t r, Rank rank_of, uint64_t *low,
                          uint64_t *high)
{
    std::vector<uint64_t> sample(SAMPLE_SIZE);
    for (int64_t k = 0; k < SAMPLE_SIZE; k++)
        sample[(size_t)k] = key_of(rank_of(x[k * (n / SAMPLE_SIZE)]));
    std::sort(sample.begin(), sample.end());
    const int64_t at = (int64_t)(((double)r + 0.5) * SAMPLE_SIZE / (double)n);
    *low = at - SAMPLE_MARGIN < 0 ? 0 : sample[(size_t)(at - SAMPLE_MARGIN)];
    *high = at + SAMPLE_MARGIN + 1 >= SAMPLE_SIZE ? UINT64_MAX
                                                   : sample[(size_t)(at + SAMPLE_MARGIN + 1)];
}

/* Counts the keys below low and gathers those from low to high into out,
 * which has room for max; -1 when more than max lie between, else how
 * many do. */
template <typename Rank>
static int64_t gather_between(const double *x, int64_t n, Rank rank_of, uint64_t low,
                              uint64_t high, int64_t max, uint64_t *out, int64_t *below)
{
    int64_t count = 0, under = 0;
    const uint64_t width = high - low;
    for (int64_t i = 0; i < n; i++) {
        const uint64_t key = key_of(rank_of(x[i]));
        under += key < low;
        if (key - low <= width) {
            if (count == max)
                return -1;
            out[count++] = key;
        }
    }
    *below = under;
    return count;
}

/* The keys of ranks r and r + 1 (r + 1 < n) of the values as rank_of maps
 * them. */
template <typename Rank>
static void select_pair(const double *x, int64_t n, int64_t r, Rank rank_of, uint64_t *a,
                        uint64_t *b)
{
    const int64_t gather_max = std::max((int64_t)GATHER_MIN, n / 16);
    if (n > gather_max) {
        uint64_t low, high;
        sample_bounds(x, n, r, rank_of, &low, &high);
        /* Left uninitialised: only the keys gathered are read. */
        std::unique_ptr<uint64_t[]> between(new uint64_t[(size_t)gather_max]);
        int64_t below = 0;
        const int64_t count =
            gather_between(x, n, rank_of, low, high, gather_max, between.get(), &below);
        if (count >= 0 && below <= r && r + 1 < below + count) {
            select_gathered(between.get(), count, r - below, UINT64_MAX, a, b);
            return;
        }
    }
    radix_select(x, n, r, rank_of, gather_max, a, b);
}

/* Quantile q of the n values as rank_of maps them, with linear
 * interpolation between closest ranks (position q (n - 1)). */
template <typename Rank>
static double quantile(const double *x, int64_t n, double q, Rank rank_of)
{
    const double h = q * (double)(n - 1);
    const int64_t lo = (int64_t)floor(h);
    const double frac = h - (double)lo;
    uint64_t a, b;
    select_pair(x, n, lo, rank_of, &a, &b);
    const double low = number_of(a);
    if (frac == 0.0)
        return low;
    return low + frac * (number_of(b) - low);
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
    s.median = quantile(dh, s.count, 0.5, [](double v) { return v; });
    const double m = s.median;
    s.nmad = NMAD_SCALE * quantile(dh, s.count, 0.5, [m](double v) { return fabs(v - m); });
    s.le90 = quantile(dh, s.count, 0.9, [](double v) { return fabs(v); });
    return s;
}
