/* Figures of the height difference on stable terrain.
 *
 * The order statistics are exact. A run hands over tens of millions of
 * values (every stable cell of a large map), so the values are never
 * sorted, partitioned or copied whole: each is ranked by a 64-bit key that
 * orders as the number does, and the keys of the wanted ranks are found by
 * passes that only read the values (values that are not finite are moved
 * to the end, when there are any). The three orders needed (by dh, by
 * |dh - median|, by |dh|) are all keys of the same values.
 *
 * A sample of the values names two keys on either side of a wanted rank;
 * one pass counts the values below the lower and those equal to either
 * key, and gathers those between, and a selection among the few gathered
 * finds the rank. The sums, the median and LE90 share one pass, NMAD and
 * the standard deviation the next. When the sample misses a rank, or too
 * many values lie between (large ties), radix selection takes over: the
 * key is narrowed 16 bits at a time from a histogram of one pass, until
 * few values share the narrowed prefix. The extra memory is the sample,
 * the histogram (2^16 counts) and the values gathered: at most a sixteenth
 * of the count, about a fiftieth as a rule. The two passes are shared out
 * among the threads asked for.
 *
 * The median and NMAD of the values of each class (a slope class) take two
 * passes of their own over the values as they lie, with a bracket for
 * each class, and gather at most a sixteenth of each class. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "hg_memory.h"
#include "report.h"

#define NMAD_SCALE 1.4826

/* Values in the sample, and how far on either side of the wanted rank the
 * bounds are taken in it: five standard deviations of the rank that a
 * sample of this size gives, so that a miss is rare. */
#define SAMPLE_SIZE 65536
#define SAMPLE_MARGIN 640
/* So many values between the bounds are gathered, whatever their share. */
#define GATHER_MIN 65536
/* Bits narrowed per radix pass. */
#define DIGIT_BITS 16
#define DIGITS (1 << DIGIT_BITS)

static const uint64_t SIGN = (uint64_t)1 << 63;

static inline uint64_t bits_of(double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits;
}

/* A key that orders as the number: negative numbers have their bits
 * inverted, the others their sign bit set. */
static inline uint64_t key_of(double v)
{
    const uint64_t bits = bits_of(v);
    return bits & SIGN ? ~bits : bits | SIGN;
}

/* key_of(fabs(v)), in one step. */
static inline uint64_t size_key_of(double v) { return bits_of(v) | SIGN; }

static inline double number_of(uint64_t key)
{
    const uint64_t bits = key & SIGN ? key & ~SIGN : ~key;
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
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

/* ---- bracketing a rank between two keys ---- */

/* The keys from low to low + width, gathered in one pass, and how many
 * keys lie below low. Keys equal to a bound are counted, not gathered: a
 * large tie (a flat area of one height difference) that the sample shows
 * on a bound then never fills the room. A plain record: a pass works on a
 * copy of it held in registers, which the stores of the keys gathered
 * could not be known to leave alone in memory. */
struct bracket {
    uint64_t low, width;
    int64_t below, at_low, count, at_high, room;
    bool overflow;
    uint64_t *keys; /* room for room keys, not initialised; delete[] */
};

static inline void bracket_add(struct bracket *b, uint64_t key)
{
    b->below += key < b->low;
    const uint64_t offset = key - b->low;
    if (offset > b->width)
        return;
    if (offset == 0)
        b->at_low++;
    else if (offset == b->width)
        b->at_high++;
    else if (b->count < b->room)
        b->keys[b->count++] = key;
    else
        b->overflow = true;
}

/* Whether the bracket holds ranks r and r + 1 (or r alone when it is the
 * last of the n). */
static bool bracket_holds(const struct bracket *b, int64_t r, int64_t n)
{
    const int64_t next = r + 1 < n ? r + 1 : r;
    return !b->overflow && b->below <= r &&
           next < b->below + b->at_low + b->count + b->at_high;
}

/* The keys of rank r, which the bracket holds, and of the rank after it
 * (above when that lies beyond the bracket): the low bound's tie, then the
 * keys gathered, then the high bound's tie. Reorders the keys gathered. */
static void select_bracketed(struct bracket *b, int64_t r, uint64_t above, uint64_t *a,
                             uint64_t *next)
{
    const uint64_t high = b->low + b->width;
    const uint64_t past_gathered = b->at_high > 0 ? high : above;
    int64_t t = r - b->below;
    if (t < b->at_low) {
        *a = b->low;
        if (t + 1 < b->at_low)
            *next = b->low;
        else
            *next = b->count > 0 ? *std::min_element(b->keys, b->keys + b->count)
                                 : past_gathered;
        return;
    }
    t -= b->at_low;
    if (t < b->count) {
        select_gathered(b->keys, b->count, t, past_gathered, a, next);
        return;
    }
    t -= b->count;
    *a = high;
    *next = t + 1 < b->at_high ? high : above;
}

/* The greatest number of values gathered: all of few values, else at most
 * a sixteenth of them. */
static int64_t gather_room(int64_t n)
{
    return n <= GATHER_MIN ? n : std::max((int64_t)GATHER_MIN, n / 16);
}

/* Bounds for rank r of n values from the sorted keys of m of them taken
 * at even steps, margin ranks of the sample on either side; every key when
 * the values are few enough to gather them all. The bracket has no room of
 * its own yet: each share of a pass gets its own (bracket_shares). */
static void bounds_from_sample(struct bracket *b, const uint64_t *sample, int64_t m, int64_t n,
                               int64_t r, int64_t margin)
{
    uint64_t low = 0, high = UINT64_MAX;
    if (n > GATHER_MIN && m > 0) {
        const int64_t at = (int64_t)(((double)r + 0.5) * (double)m / (double)n);
        if (at - margin >= 0)
            low = sample[at - margin];
        if (at + margin + 1 < m)
            high = sample[at + margin + 1];
    }
    b->low = low;
    b->width = high - low;
    b->below = b->at_low = b->count = b->at_high = 0;
    b->room = gather_room(n);
    b->overflow = false;
    b->keys = NULL;
}

/* Bounds for rank r of n from a sample taken at even steps through the
 * values. */
template <typename Rank>
static void set_bounds(struct bracket *b, const double *x, int64_t n, int64_t r, Rank rank_of)
{
    std::vector<uint64_t> sample;
    if (n > GATHER_MIN) {
        sample.resize(SAMPLE_SIZE);
        for (int64_t k = 0; k < SAMPLE_SIZE; k++) {
            hg_work_check();
            sample[(size_t)k] = key_of(rank_of(x[k * (n / SAMPLE_SIZE)]));
        }
        std::sort(sample.begin(), sample.end());
    }
    bounds_from_sample(b, sample.data(), (int64_t)sample.size(), n, r, SAMPLE_MARGIN);
}

/* ---- passes shared out among threads ---- */

/* The values are cut into blocks of a fixed size whose sums are added in
 * block order, and the blocks into shares, one per thread: the sums carry
 * the same bits for any thread count. */
#define SUM_BLOCK 65536

static int64_t sum_blocks(int64_t n)
{
    return (n + SUM_BLOCK - 1) / SUM_BLOCK;
}

static int share_count(int64_t n, int threads)
{
    return (int)std::max((int64_t)1, std::min((int64_t)threads, sum_blocks(n)));
}

/* The first value of a share: shares hold whole blocks. */
static int64_t share_start(int64_t n, int share, int shares)
{
    const int64_t blocks = sum_blocks(n);
    const int64_t block = blocks / shares * share + std::min((int64_t)share, blocks % shares);
    return std::min(n, block * SUM_BLOCK);
}

/* A bracket for each share, with room of its own (memory is taken only as
 * keys are gathered). */
static std::vector<struct bracket> bracket_shares(const struct bracket *bounds, int shares)
{
    std::vector<struct bracket> parts((size_t)shares, *bounds);
    for (struct bracket &part : parts)
        part.keys = new uint64_t[(size_t)part.room];
    return parts;
}

/* The shares' brackets as one, in the room of the first. */
static struct bracket merge_brackets(std::vector<struct bracket> &parts)
{
    struct bracket b = parts[0];
    for (size_t t = 1; t < parts.size(); t++) {
        const struct bracket &part = parts[t];
        b.below += part.below;
        b.at_low += part.at_low;
        b.at_high += part.at_high;
        b.overflow = b.overflow || part.overflow || b.count + part.count > b.room;
        if (!b.overflow)
            std::copy(part.keys, part.keys + part.count, b.keys + b.count);
        b.count += part.count;
        delete[] part.keys;
    }
    return b;
}

/* ---- radix selection, when a bracket misses ---- */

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

/* Every value takes part in a selection, or those that take(i) names. */
struct every_value {
    bool operator()(int64_t) const { return true; }
};

/* One pass: the next DIGIT_BITS of the keys that have the prefix. Every
 * key adds whether it has the prefix to its bin, so that the pass does not
 * branch on it. */
template <typename Rank, typename Take>
static void narrow(const double *x, int64_t n, Rank rank_of, Take take, struct narrowing *at,
                   std::vector<uint64_t> &bins)
{
    const int shift = at->shift - DIGIT_BITS;
    std::fill(bins.begin(), bins.end(), 0);
    for (int64_t i = 0; i < n; i++) {
        hg_work_pace(i);
        const uint64_t key = key_of(rank_of(x[i]));
        bins[(key >> shift) & (DIGITS - 1)] += has_prefix(key, at) && take(i);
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

/* The keys of ranks r and r + 1 (r + 1 < count) among the count values of
 * x[0..n) that take names. */
template <typename Rank, typename Take>
static void radix_select(const double *x, int64_t n, int64_t count, int64_t r, Rank rank_of,
                         Take take, uint64_t *a, uint64_t *b)
{
    struct narrowing at = {0, 64, r, count};
    std::vector<uint64_t> bins(DIGITS);
    while (at.shift > 0 && at.shared > gather_room(count))
        narrow(x, n, rank_of, take, &at, bins);
    uint64_t above = UINT64_MAX;
    if (at.shift == 0) {
        /* Every bit narrowed: the values with the prefix are all equal. */
        *a = at.prefix;
        if (at.rank + 1 < at.shared)
            above = at.prefix;
        else
            for (int64_t i = 0; i < n; i++) {
                hg_work_pace(i);
                const uint64_t key = key_of(rank_of(x[i]));
                if (key > at.prefix && key < above && take(i))
                    above = key;
            }
        *b = above;
        return;
    }
    /* The keys with the prefix, and the least key above them. */
    std::vector<uint64_t> shared;
    shared.reserve((size_t)at.shared);
    for (int64_t i = 0; i < n; i++) {
        hg_work_pace(i);
        if (!take(i))
            continue;
        const uint64_t key = key_of(rank_of(x[i]));
        if (has_prefix(key, &at))
            shared.push_back(key);
        else if (key >> at.shift > at.prefix && key < above)
            above = key;
    }
    select_gathered(shared.data(), (int64_t)shared.size(), at.rank, above, a, b);
}

/* ---- quantiles ---- */

/* Position q (n - 1) of a quantile: its lower rank and the fraction of the
 * way to the next, for linear interpolation between closest ranks. */
static int64_t lower_rank(int64_t n, double q, double *frac)
{
    const double h = q * (double)(n - 1);
    const int64_t lo = (int64_t)floor(h);
    *frac = h - (double)lo;
    return lo;
}

/* Quantile q of the count values of x[0..n) that take names, as rank_of
 * maps them, from the bracket filled for its lower rank. */
template <typename Rank, typename Take>
static double quantile(const double *x, int64_t n, int64_t count, double q, Rank rank_of,
                       Take take, struct bracket *b)
{
    double frac;
    const int64_t lo = lower_rank(count, q, &frac);
    uint64_t a, above;
    if (bracket_holds(b, lo, count))
        select_bracketed(b, lo, UINT64_MAX, &a, &above);
    else
        radix_select(x, n, count, lo, rank_of, take, &a, &above);
    const double low = number_of(a);
    if (frac == 0.0)
        return low;
    return low + frac * (number_of(above) - low);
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
        const int64_t block_end = std::min(end, block + SUM_BLOCK);
        double sum = 0.0, sum_sq = 0.0;
        for (int64_t i = block; i < block_end; i++) {
            const double v = dh[i];
            sum += v;
            sum_sq += v * v;
            least = std::min(least, v);
            most = std::max(most, v);
            bracket_add(&by_value, key_of(v));
            bracket_add(&by_size, size_key_of(v));
        }
        block_sums[block / SUM_BLOCK] = {sum, sum_sq};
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
        const int64_t block_end = std::min(end, block + SUM_BLOCK);
        double sum = 0.0;
        for (int64_t i = block; i < block_end; i++) {
            bracket_add(&b, size_key_of(dh[i] - median));
            sum += (dh[i] - mean) * (dh[i] - mean);
        }
        dev_sq[block / SUM_BLOCK] = sum;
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

/* ---- figures by class ---- */

/* The classes share one sample, four times the size of one value's, so
 * that a class of a tenth of the values still gets bounds that gather few
 * of them. */
#define CLASS_SAMPLE_SIZE (4 * SAMPLE_SIZE)

/* Bounds for rank[c] of the count[c] values of each class c, from one
 * sample taken at even steps through the values; key_at(i, c) is the key
 * of value i of class c. The margin keeps the share of a class's sample
 * that the whole sample's margin is of it. */
template <typename Key>
static void class_bounds(const unsigned char *cls, int64_t n, int classes,
                         const std::vector<int64_t> &count, const std::vector<int64_t> &rank,
                         Key key_at, std::vector<struct bracket> &bounds)
{
    std::vector<std::vector<uint64_t>> samples((size_t)classes);
    if (n > GATHER_MIN) {
        const int64_t step = std::max((int64_t)1, n / CLASS_SAMPLE_SIZE);
        for (int64_t i = 0; i < n; i += step) {
            hg_work_check();
            samples[cls[i]].push_back(key_at(i, cls[i]));
        }
    }
    bounds.resize((size_t)classes);
    for (int c = 0; c < classes; c++) {
        std::vector<uint64_t> &sample = samples[(size_t)c];
        std::sort(sample.begin(), sample.end());
        const int64_t m = (int64_t)sample.size();
        const int64_t margin = (int64_t)ceil(SAMPLE_MARGIN * sqrt((double)m / SAMPLE_SIZE));
        bounds_from_sample(&bounds[(size_t)c], sample.data(), m, count[(size_t)c],
                           rank[(size_t)c], margin);
    }
}

/* One pass over the values that fills the bracket of each value's class,
 * shared out among threads; the brackets merged, each in its own room.
 * Neighbouring cells mostly share a class, so the values go in runs of one
 * class, each through a copy of its bracket held in registers. */
template <typename Key>
static std::vector<struct bracket> class_pass(const unsigned char *cls, int64_t n, int classes,
                                              int threads,
                                              const std::vector<struct bracket> &bounds,
                                              Key key_at)
{
    const int shares = share_count(n, threads);
    std::vector<std::vector<struct bracket>> parts((size_t)classes);
    for (int c = 0; c < classes; c++)
        parts[(size_t)c] = bracket_shares(&bounds[(size_t)c], shares);
#pragma omp parallel for schedule(static, 1) num_threads(shares)
    for (int t = 0; t < shares; t++) {
        std::vector<struct bracket> mine((size_t)classes);
        for (int c = 0; c < classes; c++)
            mine[(size_t)c] = parts[(size_t)c][(size_t)t];
        const int64_t end = share_start(n, t + 1, shares);
        for (int64_t i = share_start(n, t, shares), check = i; i < end;) {
            if (i >= check) {
                hg_work_check();
                check = i + HG_WORK_PACE;
            }
            const unsigned char c = cls[i];
            int64_t run_end = i + 1;
            while (run_end < end && cls[run_end] == c)
                run_end++;
            struct bracket b = mine[c];
            for (; i < run_end; i++)
                bracket_add(&b, key_at(i, c));
            mine[c] = b;
        }
        for (int c = 0; c < classes; c++)
            parts[(size_t)c][(size_t)t] = mine[(size_t)c];
    }
    std::vector<struct bracket> merged;
    for (int c = 0; c < classes; c++)
        merged.push_back(merge_brackets(parts[(size_t)c]));
    return merged;
}

/* The values of each class, counted in runs of one class on the threads. */
static std::vector<int64_t> class_counts(const unsigned char *cls, int64_t n, int classes,
                                         int threads)
{
    const int shares = share_count(n, threads);
    std::vector<std::vector<int64_t>> parts((size_t)shares,
                                            std::vector<int64_t>((size_t)classes, 0));
#pragma omp parallel for schedule(static, 1) num_threads(shares)
    for (int t = 0; t < shares; t++) {
        std::vector<int64_t> &mine = parts[(size_t)t];
        const int64_t end = share_start(n, t + 1, shares);
        for (int64_t i = share_start(n, t, shares), check = i; i < end;) {
            if (i >= check) {
                hg_work_check();
                check = i + HG_WORK_PACE;
            }
            const unsigned char c = cls[i];
            const int64_t first = i++;
            while (i < end && cls[i] == c)
                i++;
            mine[c] += i - first;
        }
    }
    std::vector<int64_t> count((size_t)classes, 0);
    for (const std::vector<int64_t> &part : parts)
        for (int c = 0; c < classes; c++)
            count[(size_t)c] += part[(size_t)c];
    return count;
}

/* The values stay where they are, grouped by nothing: each pass fills a
 * bracket per class, and a class whose bracket misses is narrowed by radix
 * selection over the values of that class. */
void dh_figures_by_class(const double *dh, const unsigned char *cls, int64_t n, int classes,
                         int threads, struct dh_class_figures *out)
{
    const std::vector<int64_t> count = class_counts(cls, n, classes, threads);
    std::vector<int64_t> rank((size_t)classes, 0);
    double frac;
    for (int c = 0; c < classes; c++)
        rank[(size_t)c] = count[(size_t)c] > 0 ? lower_rank(count[(size_t)c], 0.5, &frac) : 0;
    auto value = [](double v) { return v; };
    auto value_key = [dh](int64_t i, int) { return key_of(dh[i]); };
    std::vector<struct bracket> bounds;
    class_bounds(cls, n, classes, count, rank, value_key, bounds);
    std::vector<struct bracket> by_value = class_pass(cls, n, classes, threads, bounds, value_key);
    std::vector<double> median((size_t)classes, NAN);
    for (int c = 0; c < classes; c++) {
        auto in_class = [cls, c](int64_t i) { return cls[i] == c; };
        if (count[(size_t)c] > 0)
            median[(size_t)c] =
                quantile(dh, n, count[(size_t)c], 0.5, value, in_class, &by_value[(size_t)c]);
        delete[] by_value[(size_t)c].keys;
    }

    const double *m = median.data();
    auto deviation_key = [dh, m](int64_t i, int c) { return size_key_of(dh[i] - m[c]); };
    class_bounds(cls, n, classes, count, rank, deviation_key, bounds);
    std::vector<struct bracket> deviations =
        class_pass(cls, n, classes, threads, bounds, deviation_key);
    for (int c = 0; c < classes; c++) {
        const int64_t k = count[(size_t)c];
        out[c].count = k;
        out[c].median = median[(size_t)c];
        out[c].nmad = NAN;
        if (k > 0) {
            const double mc = median[(size_t)c];
            auto from_median = [mc](double v) { return fabs(v - mc); };
            auto in_class = [cls, c](int64_t i) { return cls[i] == c; };
            out[c].nmad = NMAD_SCALE * quantile(dh, n, k, 0.5, from_median, in_class,
                                                &deviations[(size_t)c]);
        }
        delete[] deviations[(size_t)c].keys;
    }
}
