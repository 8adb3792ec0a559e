/* What the pieces of the statistics share. The order statistics are
 * exact. A run hands over tens of millions of values (every stable cell of
 * a large map), so the values are never sorted, partitioned or copied
 * whole: each is ranked by a 64-bit key that orders as the number does,
 * and the keys of the wanted ranks are found by passes that only read the
 * values. A sample of the values names two keys on either side of a wanted
 * rank; one pass counts the values below the lower and those equal to
 * either key, and gathers those between, and a selection among the few
 * gathered finds the rank (stats_ranks.cpp). When the sample misses a
 * rank, or too many values lie between (large ties), radix selection takes
 * over (stats_radix.h): the key is narrowed 16 bits at a time from a
 * histogram of one pass, until few values share the narrowed prefix. The
 * extra memory is the sample, the histogram (2^16 counts) and the values
 * gathered: at most a sixteenth of the count, about a fiftieth as a rule.
 * The passes are shared out among the threads asked for. The keys and the
 * bracket's step are inline: they run once a value. */
#ifndef REPORT_STATS_INTERNAL_H
#define REPORT_STATS_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include <vector>

#define NMAD_SCALE 1.4826

/* Values in the sample, and how far on either side of the wanted rank the
 * bounds are taken in it: five standard deviations of the rank that a
 * sample of this size gives, so that a miss is rare. */
#define SAMPLE_SIZE 65536
#define SAMPLE_MARGIN 640
/* So many values between the bounds are gathered, whatever their share. */
#define GATHER_MIN 65536

static const uint64_t SIGN = (uint64_t)1 << 63;

inline uint64_t bits_of(double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits;
}

/* A key that orders as the number: negative numbers have their bits
 * inverted, the others their sign bit set. */
inline uint64_t key_of(double v)
{
    const uint64_t bits = bits_of(v);
    return bits & SIGN ? ~bits : bits | SIGN;
}

/* key_of(fabs(v)), in one step. */
inline uint64_t size_key_of(double v) { return bits_of(v) | SIGN; }

inline double number_of(uint64_t key)
{
    const uint64_t bits = key & SIGN ? key & ~SIGN : ~key;
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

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

inline void bracket_add(struct bracket *b, uint64_t key)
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

/* The keys of rank r among the count keys gathered (r < count) and of the
 * rank after it: the least key gathered above r, else above. Reorders the
 * keys gathered. */
void select_gathered(uint64_t *keys, int64_t count, int64_t r, uint64_t above, uint64_t *a,
                     uint64_t *b);

/* Whether the bracket holds ranks r and r + 1 (or r alone when it is the
 * last of the n). */
bool bracket_holds(const struct bracket *b, int64_t r, int64_t n);

/* The keys of rank r, which the bracket holds, and of the rank after it
 * (above when that lies beyond the bracket): the low bound's tie, then the
 * keys gathered, then the high bound's tie. Reorders the keys gathered. */
void select_bracketed(struct bracket *b, int64_t r, uint64_t above, uint64_t *a,
                      uint64_t *next);

/* The greatest number of values gathered: all of few values, else at most
 * a sixteenth of them. */
int64_t gather_room(int64_t n);

/* Bounds for rank r of n values from the sorted keys of m of them taken
 * at even steps, margin ranks of the sample on either side; every key when
 * the values are few enough to gather them all. The bracket has no room of
 * its own yet: each share of a pass gets its own (bracket_shares). */
void bounds_from_sample(struct bracket *b, const uint64_t *sample, int64_t m, int64_t n,
                        int64_t r, int64_t margin);

/* The values are cut into blocks of a fixed size whose sums are added in
 * block order, and the blocks into shares, one per thread: the sums carry
 * the same bits for any thread count. */
#define SUM_BLOCK 65536

int64_t sum_blocks(int64_t n);
int share_count(int64_t n, int threads);

/* The first value of a share: shares hold whole blocks. */
int64_t share_start(int64_t n, int share, int shares);

/* A bracket for each share, with room of its own (memory is taken only as
 * keys are gathered). */
std::vector<struct bracket> bracket_shares(const struct bracket *bounds, int shares);

/* The shares' brackets as one, in the room of the first. */
struct bracket merge_brackets(std::vector<struct bracket> &parts);

/* Position q (n - 1) of a quantile: its lower rank and the fraction of the
 * way to the next, for linear interpolation between closest ranks. */
int64_t lower_rank(int64_t n, double q, double *frac);

/* Every value takes part in a selection, or those that take(i) names. */
struct every_value {
    bool operator()(int64_t) const { return true; }
};

#endif
