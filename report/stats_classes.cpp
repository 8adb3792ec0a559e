/* The median and NMAD of the values of each class (a slope class): two
 * passes of their own over the values as they lie, with a bracket for
 * each class, gathering at most a sixteenth of each class. */
#include <math.h>

#include <algorithm>
#include <vector>

#include "hg_memory.h"
#include "report.h"
#include "stats_internal.h"
#include "stats_radix.h"

/* ---- figures by class ---- */

/* The classes share one sample, four times the size of one value's, so
 * that a class of a tenth of the values still gets bounds that gather few
 * of them. */
#define CLASS_SAMPLE_SIZE (4 * SAMPLE_SIZE)

/* Entries [first, end) of a sample taken every step values, each into
 * the sample of its value's class. */
template <typename Key>
static void class_sample_piece(const unsigned char *cls, int64_t step, int64_t first,
                               int64_t end, Key key_at,
                               std::vector<std::vector<uint64_t>> &samples)
{
    for (int64_t k = first; k < end; k++) {
        const int64_t i = k * step;
        samples[cls[i]].push_back(key_at(i, cls[i]));
    }
}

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
        hg_work_by_pieces(0, (n + step - 1) / step, [&](int64_t first, int64_t end) {
            class_sample_piece(cls, step, first, end, key_at, samples);
        });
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

/* Values [first, end) into the brackets of their classes. */
template <typename Key>
static void class_piece(const unsigned char *cls, int64_t first, int64_t end, Key key_at,
                        struct bracket *brackets)
{
    for (int64_t i = first; i < end;) {
        const unsigned char c = cls[i];
        int64_t run_end = i + 1;
        while (run_end < end && cls[run_end] == c)
            run_end++;
        struct bracket b = brackets[c];
        for (; i < run_end; i++)
            bracket_add(&b, key_at(i, c));
        brackets[c] = b;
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
        hg_work_by_pieces(share_start(n, t, shares), share_start(n, t + 1, shares),
                          [&](int64_t first, int64_t end) {
                              class_piece(cls, first, end, key_at, mine.data());
                          });
        for (int c = 0; c < classes; c++)
            parts[(size_t)c][(size_t)t] = mine[(size_t)c];
    }
    std::vector<struct bracket> merged;
    for (int c = 0; c < classes; c++)
        merged.push_back(merge_brackets(parts[(size_t)c]));
    return merged;
}

/* Adds the values [first, end) of each class to count. */
static void count_piece(const unsigned char *cls, int64_t first, int64_t end, int64_t *count)
{
    for (int64_t i = first; i < end;) {
        const unsigned char c = cls[i];
        const int64_t run = i++;
        while (i < end && cls[i] == c)
            i++;
        count[c] += i - run;
    }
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
        int64_t *mine = parts[(size_t)t].data();
        hg_work_by_pieces(share_start(n, t, shares), share_start(n, t + 1, shares),
                          [&](int64_t first, int64_t end) { count_piece(cls, first, end, mine); });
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
