/* Finding a rank among keys: bracketing it between two keys from a sample
 * of the values, the shares of a pass among the threads with their
 * brackets merged after, and the selection among the keys gathered. */
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "stats_internal.h"

// Bounds taken from a sample are copied into one bracket per share; after a pass has filled these,
// they are merged into one, which must be tested for holding the rank before a key is selected
// from it. Ranks count from 0 over the whole set, and selection turns them into offsets within a
// tie or the gathered keys by taking off the counts that lie below.
void select_gathered(uint64_t *keys, int64_t count, int64_t r, uint64_t above,
                     uint64_t *a, uint64_t *b)
{
    // After this no key behind r is smaller than keys[r], so the least of that tail is the key of
    // rank r + 1.
    std::nth_element(keys, keys + r, keys + count);
    *a = keys[r];
    *b = r + 1 < count ? *std::min_element(keys + r + 1, keys + count) : above;
}

/* ---- bracketing a rank between two keys ---- */

bool bracket_holds(const struct bracket *b, int64_t r, int64_t n)
{
    const int64_t next = r + 1 < n ? r + 1 : r;
    // After an overflow some keys were dropped, so the counts no longer place a rank.
    return !b->overflow && b->below <= r &&
           next < b->below + b->at_low + b->count + b->at_high;
}

void select_bracketed(struct bracket *b, int64_t r, uint64_t above, uint64_t *a,
                      uint64_t *next)
{
    const uint64_t high = b->low + b->width;
    // The key that follows the last gathered one: the high bound if any value equals it, else the
    // caller's key from beyond the bracket.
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

int64_t gather_room(int64_t n)
{
    return n <= GATHER_MIN ? n : std::max((int64_t)GATHER_MIN, n / 16);
}

void bounds_from_sample(struct bracket *b, const uint64_t *sample, int64_t m, int64_t n,
                        int64_t r, int64_t margin)
{
    // A side whose margin runs off the sample stays open to the end of the key range.
    uint64_t low = 0, high = UINT64_MAX;
    if (n > GATHER_MIN && m > 0) {
        // For n = 1048576, m = 65536, r = 524287 and margin 640, at is 32767 and the bounds are
        // sample[32127] and sample[33408].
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

/* ---- passes shared out among threads ---- */

int64_t sum_blocks(int64_t n)
{
    return (n + SUM_BLOCK - 1) / SUM_BLOCK;
}

int share_count(int64_t n, int threads)
{
    return (int)std::max((int64_t)1, std::min((int64_t)threads, sum_blocks(n)));
}

int64_t share_start(int64_t n, int share, int shares)
{
    const int64_t blocks = sum_blocks(n);
    // The first blocks % shares shares take one block more: 10 blocks in 4 shares start at blocks
    // 0, 3, 6 and 8. Share number shares gives n, the end of the last.
    const int64_t block = blocks / shares * share + std::min((int64_t)share, blocks % shares);
    return std::min(n, block * SUM_BLOCK);
}

std::vector<struct bracket> bracket_shares(const struct bracket *bounds, int shares)
{
    std::vector<struct bracket> parts((size_t)shares, *bounds);
    // Each share gets the full room, since the gathered keys may all fall to one share.
    for (struct bracket &part : parts)
        part.keys = new uint64_t[(size_t)part.room];
    return parts;
}

struct bracket merge_brackets(std::vector<struct bracket> &parts)
{
    struct bracket b = parts[0];
    for (size_t t = 1; t < parts.size(); t++) {
        const struct bracket &part = parts[t];
        b.below += part.below;
        b.at_low += part.at_low;
        b.at_high += part.at_high;
        // Tested before count grows, so the copy never runs past the first share's room. The
        // caller frees that room; the others are freed here.
        b.overflow = b.overflow || part.overflow || b.count + part.count > b.room;
        if (!b.overflow)
            std::copy(part.keys, part.keys + part.count, b.keys + b.count);
        b.count += part.count;
        delete[] part.keys;
    }
    return b;
}

/* ---- quantiles ---- */

int64_t lower_rank(int64_t n, double q, double *frac)
{
    // For n = 10 and q = 0.9, h is 8.1: rank 8 and a fraction of about 0.1. n must be at least 1,
    // or the rank is negative.
    const double h = q * (double)(n - 1);
    const int64_t lo = (int64_t)floor(h);
    *frac = h - (double)lo;
    return lo;
}
