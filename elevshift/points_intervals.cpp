/* The interval of a transform fitted to points. The errors of neighbouring
 * points along a track are correlated (the surface's errors and those of
 * the track alike), those of different tracks hardly: the bootstrap's
 * blocks are segments of consecutive points along each track, as long as
 * four times the distance, in points, at which the misfits of the last fit
 * decorrelate along track (the rule of the grid's square blocks, along one
 * axis). Each replicate resamples whole segments. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "points_fit.h"

/* The misfit of entry i under the last fit, NaN for an entry the fit did
 * not take; and the score and weight the block sums give it (0 for an
 * entry that clipping left out), and its residual from the clip model. */
struct entry_score {
    double misfit, score, weight, from_clip;
};

static struct entry_score score_entry(const struct point_fit *fit, const struct pass_fit *last,
                                      int64_t i)
{
    struct entry_score s = {nk_nan, nk_nan, 0.0, 0.0};
    const double r = fit->residual[i];
    if (!isfinite(r))
        return s;
    const double p = fit->list.p[i], q = fit->list.q[i];
    const double e = r - ((p * last->b + last->a) + q * last->c);
    s.from_clip = r - ((p * last->clip.clip_dx + last->clip.clip_dz) + q * last->clip.clip_dy);
    double kept;
    const bool taken = nk_residual(fit->residual, fit->list.p, fit->list.q, i, &last->clip, &kept);
    s.misfit = taken ? e : nk_nan;
    s.score = taken ? e : 0.0;
    s.weight = taken ? 1.0 : 0.0;
    return s;
}

static int32_t track_of(const struct point_fit *fit, int64_t i)
{
    return fit->points->track[fit->index[i]];
}

/* Pairs of misfits lag entries apart on one track, at every lag of the
 * correlogram, in entry order. Entries of a track are consecutive. */
static void along_track_correlogram(const struct point_fit *fit, const std::vector<double> &e,
                                    struct correlogram *c)
{
    const int64_t n = fit->list.count;
    correlogram_clear(c);
    for (int64_t i = 0; i < n; i++)
        correlogram_add_value(c, e[(size_t)i]);
    for (int l = 0; l < CORRELATION_LAGS; l++) {
        const int64_t lag = correlation_lag(l);
        for (int64_t i = 0; i + lag < n; i++)
            if (track_of(fit, i) == track_of(fit, i + lag))
                correlogram_add_pair(c, l, e[(size_t)i], e[(size_t)(i + lag)]);
    }
}

/* The median distance between consecutive points of a track. */
static double along_track_spacing(const struct point_fit *fit)
{
    const struct point_set *set = fit->points;
    std::vector<double> gaps;
    for (int64_t i = 1; i < fit->list.count; i++)
        if (track_of(fit, i) == track_of(fit, i - 1)) {
            const int64_t a = fit->index[i - 1], b = fit->index[i];
            gaps.push_back(hypot(set->x[b] - set->x[a], set->y[b] - set->y[a]));
        }
    if (gaps.empty())
        return nk_nan;
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
}

/* Entry i's segment: a new one starts with each track and after every
 * length entries of it. Returns the number of segments. */
static int64_t cut_segments(const struct point_fit *fit, int length, std::vector<int64_t> *of)
{
    int64_t segment = -1, run = 0;
    for (int64_t i = 0; i < fit->list.count; i++) {
        if (i == 0 || track_of(fit, i) != track_of(fit, i - 1) || run == length) {
            segment++;
            run = 0;
        }
        (*of)[(size_t)i] = segment;
        run++;
    }
    return segment + 1;
}

/* The last fit's normal equations per segment, in entry order, with the
 * band of the clipping limit as the grid's blocks have it. */
static void gather_segments(const struct point_fit *fit, const struct pass_fit *last,
                            const std::vector<int64_t> &segment_of, struct block_sums *blocks)
{
    const double t = last->clip.clip_threshold;
    for (int64_t i = 0; i < fit->list.count; i++) {
        const struct entry_score s = score_entry(fit, last, i);
        if (isnan(s.score))
            continue;
        const double x[3] = {1.0, fit->list.p[i], fit->list.q[i]};
        double *sums = block_sums_at(blocks, segment_of[(size_t)i]);
        block_sums_add(sums, blocks->n, x, s.weight, s.score);
        if (last->clip.clip_on)
            block_sums_add_band(sums, blocks->n, x, s.from_clip, t, t);
    }
}

/* The bootstrap corrects for the covariance across the edges of square
 * blocks, a share (1 - reach / side) along each of two axes; segments have
 * one axis. The reach handed over makes the square's share that of the
 * segment. */
static double reach_of_square_with_share(double reach, int length)
{
    const double share = std::max(1.0 - reach / length, 0.25);
    return length * (1.0 - sqrt(share));
}

void estimate_track_uncertainty(const struct point_fit *fit, const struct pass_fit *last,
                                enum fit_model model, int threads,
                                struct transform_uncertainty *out, struct track_blocks *blocks)
{
    const int64_t n = fit->list.count;
    std::vector<double> misfits((size_t)n);
    for (int64_t i = 0; i < n; i++)
        misfits[(size_t)i] = score_entry(fit, last, i).misfit;
    struct correlogram c;
    along_track_correlogram(fit, misfits, &c);
    out->decorrelation = decorrelation_distance(&c);
    const int cols = (int)std::min(n, (int64_t)INT32_MAX);
    int length = uncertainty_block_side(out->decorrelation, 1, cols, &out->capped);
    std::vector<int64_t> segment_of((size_t)n);
    struct block_sums sums;
    for (;;) {
        const int64_t segments = cut_segments(fit, length, &segment_of);
        block_sums_init(&sums, model == FIT_DZ_ONLY ? 1 : 3, length, 1,
                        (int)std::min(segments * length, (int64_t)INT32_MAX));
        gather_segments(fit, last, segment_of, &sums);
        if (length == 1 || block_sums_occupied(&sums) >= BOOTSTRAP_MIN_BLOCKS)
            break;
        block_sums_free(&sums);
        length = block_side_smaller(length);
        out->capped = 1;
    }
    const double reach = correlation_reach(&c);
    block_bootstrap(&sums, reach_of_square_with_share(reach, length), threads, &out->fit);
    blocks->segment_points = length;
    blocks->segments = block_sums_occupied(&sums);
    blocks->spacing = along_track_spacing(fit);
    blocks->decorrelation = out->decorrelation;
    block_sums_free(&sums);
}
