/* Histograms of dh: before and after over shared bins, and after over bins
 * of its own. */
#include <math.h>

#include "gis.h"
#include "hg_memory.h"
#include "report.h"

/* Half-widths of the bins' range in robust spreads around the median. */
#define RANGE_NMADS 4.0

/* Half-width of a range symmetric about 0 that holds the bulk of dh with
 * these figures: from before, after as well, as a good alignment brings dh
 * towards 0; about 0, an offset of the median shows as such. */
static double range_half_width(const struct dh_stats *figures)
{
    double half = fabs(figures->median) + RANGE_NMADS * figures->nmad;
    if (isfinite(half) && half > 0.0)
        return half;
    /* No spread (or no cells): the extremes, else one metre. */
    half = fmax(fabs(figures->min), fabs(figures->max));
    return isfinite(half) && half > 0.0 ? half : 1.0;
}

void dh_histogram_init(struct dh_histogram *h, const struct dh_stats *figures, int nbins)
{
    double half = range_half_width(figures);
    h->nbins = nbins;
    h->lo = -half;
    h->hi = half;
    h->of_points = 0;
    for (int p = DH_BEFORE; p <= DH_AFTER; p++) {
        h->count[p] = (int64_t *)G_calloc((size_t)nbins, sizeof(int64_t));
        h->below[p] = h->above[p] = 0;
    }
}

void dh_histogram_free(struct dh_histogram *h)
{
    for (int p = DH_BEFORE; p <= DH_AFTER; p++) {
        G_free(h->count[p]);
        h->count[p] = NULL;
    }
}

/* Values [first, end) of dh into the bins of phase, scale bins a unit. */
static void fill_piece(struct dh_histogram *h, int phase, double scale, const double *dh,
                       int64_t first, int64_t end)
{
    for (int64_t i = first; i < end; i++) {
        double v = dh[i];
        if (isnan(v))
            continue;
        if (v < h->lo) {
            h->below[phase]++;
            continue;
        }
        if (v > h->hi) {
            h->above[phase]++;
            continue;
        }
        int bin = (int)((v - h->lo) * scale);
        h->count[phase][bin < h->nbins ? bin : h->nbins - 1]++;
    }
}

void dh_histogram_fill(struct dh_histogram *h, int phase, const double *dh, int64_t n)
{
    const double scale = h->nbins / (h->hi - h->lo);
    hg_work_by_pieces(0, n, [&](int64_t first, int64_t end) {
        fill_piece(h, phase, scale, dh, first, end);
    });
}
