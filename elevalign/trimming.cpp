/* The trimming threshold of one ICP iteration: the magnitudes of the
 * correspondences are counted in per-thread histograms of magnitude bins
 * while they are collected, and the k-th smallest is selected within the
 * one bin that holds it. */
#include <assert.h>
#include <math.h>
#include <omp.h>
#include <string.h>

#include <algorithm>

#include "hg_memory.h"
#include "icp_internal.h"

/* Into the first histogram; returns the number of magnitudes counted. */
static int64_t merge_histograms(int64_t *histograms, int team)
{
    int64_t count = 0;
    for (int b = 0; b < MAGNITUDE_BINS; b++) {
        for (int t = 1; t < team; t++)
            histograms[b] += histograms[(size_t)t * MAGNITUDE_BINS + b];
        count += histograms[b];
    }
    return count;
}

int cmp_double(const void *a, const void *b)
{
    const double x = *(const double *)a;
    const double y = *(const double *)b;
    if (x > y)
        return 1;
    if (y > x)
        return -1;
    return 0;
}

int64_t trim_count(int64_t count, double trim)
{
    int64_t k = (int64_t)floor(trim * (double)count);
    if (k <= 15)
        k = std::min<int64_t>(count, 16);
    return k;
}

/* Candidates a thread gathers before it claims room for them. */
enum { GATHER_BLOCK = 256 };

static void claim_and_copy(double *candidates, int64_t *fill, const double *block, int m)
{
    int64_t at;
#pragma omp atomic capture
    {
        at = *fill;
        *fill += m;
    }
    memcpy(candidates + at, block, (size_t)m * sizeof(double));
}

/* The magnitudes of residuals [first, end) that fall in bin, through the
 * thread's block of m of them, into candidates. */
static void gather_piece(const double *residuals, int64_t first, int64_t end, int bin,
                         double *candidates, int64_t *fill, double *block, int *m)
{
    for (int64_t i = first; i < end; i++) {
        const double magnitude = fabs(residuals[i]);
        if (isnan(magnitude) || magnitude_bin(magnitude) != bin)
            continue;
        block[(*m)++] = magnitude;
        if (*m == GATHER_BLOCK) {
            claim_and_copy(candidates, fill, block, *m);
            *m = 0;
        }
    }
}

/* The magnitudes of the residuals that fall in bin, into candidates, in
 * no particular order: the threads scan their parts of the array side by
 * side. Returns how many there were. */
static int64_t gather_bin(const double *residuals, int64_t n, int bin, double *candidates)
{
    int64_t fill = 0;
    const int64_t pieces = hg_work_pieces(n);
#pragma omp parallel
    {
        double block[GATHER_BLOCK];
        int m = 0;
#pragma omp for schedule(static) nowait
        for (int64_t p = 0; p < pieces; p++) {
            hg_work_check();
            const int64_t first = p * HG_WORK_PACE;
            gather_piece(residuals, first, hg_work_piece_end(first, n), bin, candidates, &fill,
                         block, &m);
        }
        claim_and_copy(candidates, &fill, block, m);
    }
    return fill;
}

/* The k-th smallest |r| among the n residuals that are not NaN, given the
 * histogram of those magnitudes (1 <= k <= their count). Only the bin that
 * holds it needs a selection, and a selection finds the value a full sort
 * would, whatever order the candidates come in: the magnitudes are finite,
 * so the order is total. */
double kth_smallest_magnitude(const double *residuals, int64_t n, const int64_t *histogram,
                              int64_t k)
{
    int bin = 0;
    while (histogram[bin] < k)
        k -= histogram[bin++];
    const int64_t size = histogram[bin];
    double *candidates = (double *)G_malloc((size_t)size * sizeof(double));
    const int64_t gathered = gather_bin(residuals, n, bin, candidates);
    assert(gathered == size);
    (void)gathered;
    std::nth_element(candidates, candidates + (k - 1), candidates + size,
                     [](double a, double b) { return cmp_double(&a, &b) < 0; });
    const double kth = candidates[k - 1];
    G_free(candidates);
    return kth;
}

/* Runs the collection pass into new histograms (the caller's to G_free),
 * merged into the first; returns the count of correspondences. */
static int64_t collect_and_count(const struct icp_context *ctx, int64_t **histograms)
{
    *histograms =
        (int64_t *)G_calloc((size_t)omp_get_max_threads() * MAGNITUDE_BINS, sizeof(int64_t));
    const int team = collect_residuals(ctx, *histograms);
    return merge_histograms(*histograms, team);
}

int finds_enough_correspondences(const struct icp_context *ctx)
{
    int64_t *histograms;
    const int64_t count = collect_and_count(ctx, &histograms);
    G_free(histograms);
    return count >= MIN_CORRESPONDENCES;
}

double median_of_values(double *values, int64_t n, int64_t *count)
{
    int64_t m = 0;
    for (int64_t i = 0; i < n; i++)
        if (!isnan(values[i]))
            values[m++] = values[i];
    *count = m;
    if (m == 0)
        return NAN;
    auto less = [](double a, double b) { return cmp_double(&a, &b) < 0; };
    std::nth_element(values, values + m / 2, values + m, less);
    const double upper = values[m / 2];
    if (m % 2)
        return upper;
    return 0.5 * (*std::max_element(values, values + m / 2, less) + upper);
}

/* Runs the collection pass; 0 when it found too few correspondences to
 * trim. */
int find_trim_threshold(const struct icp_context *ctx, double *threshold)
{
    int64_t *histograms;
    const int64_t count = collect_and_count(ctx, &histograms);
    const int enough = count >= MIN_CORRESPONDENCES;
    if (enough)
        *threshold = kth_smallest_magnitude(ctx->residuals, sampled_rows(ctx) * sampled_cols(ctx),
                                            histograms, trim_count(count, ctx->options->trim));
    G_free(histograms);
    return enough;
}
