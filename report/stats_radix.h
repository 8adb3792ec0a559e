/* Radix selection, when a bracket misses, and the quantile that takes
 * the bracket or falls back on it: templates over how a value is ranked
 * and which values take part, so that the passes inline both. */
#ifndef REPORT_STATS_RADIX_H
#define REPORT_STATS_RADIX_H

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "hg_memory.h"
#include "stats_internal.h"

/* Bits narrowed per radix pass. */
#define DIGIT_BITS 16
#define DIGITS (1 << DIGIT_BITS)

/* ---- radix selection, when a bracket misses ---- */

/* Where the narrowing stands: the keys whose top (64 - shift) bits equal
 * prefix, of which rank is wanted (counted among them from 0). */
struct narrowing {
    uint64_t prefix;
    int shift;
    int64_t rank;
    int64_t shared; /* values whose keys have the prefix */
};

inline bool has_prefix(uint64_t key, const struct narrowing *at)
{
    return at->shift == 64 || key >> at->shift == at->prefix;
}

/* Adds each key of x[first, end) that takes and has the prefix to the bin
 * of its next digit, below shift. */
template <typename Rank, typename Take>
void count_digits(const double *x, int64_t first, int64_t end, Rank rank_of, Take take,
                  const struct narrowing *at, int shift, uint64_t *bins)
{
    for (int64_t i = first; i < end; i++) {
        const uint64_t key = key_of(rank_of(x[i]));
        bins[(key >> shift) & (DIGITS - 1)] += has_prefix(key, at) && take(i);
    }
}

/* The least key of x[first, end) that takes, above prefix and below
 * above; above when there is none. */
template <typename Rank, typename Take>
uint64_t least_key_above(const double *x, int64_t first, int64_t end, Rank rank_of, Take take,
                         uint64_t prefix, uint64_t above)
{
    for (int64_t i = first; i < end; i++) {
        const uint64_t key = key_of(rank_of(x[i]));
        if (key > prefix && key < above && take(i))
            above = key;
    }
    return above;
}

/* The keys of x[first, end) that take and have the prefix, into shared,
 * and the least of those above the prefix into above. */
template <typename Rank, typename Take>
void gather_prefixed(const double *x, int64_t first, int64_t end, Rank rank_of, Take take,
                     const struct narrowing *at, std::vector<uint64_t> *shared, uint64_t *above)
{
    for (int64_t i = first; i < end; i++) {
        if (!take(i))
            continue;
        const uint64_t key = key_of(rank_of(x[i]));
        if (has_prefix(key, at))
            shared->push_back(key);
        else if (key >> at->shift > at->prefix && key < *above)
            *above = key;
    }
}

/* One pass: the next DIGIT_BITS of the keys that have the prefix. Every
 * key adds whether it has the prefix to its bin, so that the pass does not
 * branch on it. */
template <typename Rank, typename Take>
void narrow(const double *x, int64_t n, Rank rank_of, Take take, struct narrowing *at,
            std::vector<uint64_t> &bins)
{
    const int shift = at->shift - DIGIT_BITS;
    std::fill(bins.begin(), bins.end(), 0);
    hg_work_by_pieces(0, n, [&](int64_t first, int64_t end) {
        count_digits(x, first, end, rank_of, take, at, shift, bins.data());
    });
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
void radix_select(const double *x, int64_t n, int64_t count, int64_t r, Rank rank_of,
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
            hg_work_by_pieces(0, n, [&](int64_t first, int64_t end) {
                above = least_key_above(x, first, end, rank_of, take, at.prefix, above);
            });
        *b = above;
        return;
    }
    /* The keys with the prefix, and the least key above them. */
    std::vector<uint64_t> shared;
    shared.reserve((size_t)at.shared);
    hg_work_by_pieces(0, n, [&](int64_t first, int64_t end) {
        gather_prefixed(x, first, end, rank_of, take, &at, &shared, &above);
    });
    select_gathered(shared.data(), (int64_t)shared.size(), at.rank, above, a, b);
}

/* ---- quantiles ---- */

/* Quantile q of the count values of x[0..n) that take names, as rank_of
 * maps them, from the bracket filled for its lower rank. */
template <typename Rank, typename Take>
double quantile(const double *x, int64_t n, int64_t count, double q, Rank rank_of,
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

#endif
