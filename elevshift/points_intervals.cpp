/* The interval of a transform fitted to points. The errors of neighbouring
 * points along a track are correlated (the track's errors and the
 * surface's), and so are those of neighbouring tracks where the surface's
 * errors reach across the gap between them. The correlation is measured
 * where points are dense, along the tracks: the distance at which the
 * misfits of the last fit decorrelate, in points and then in map units by
 * the spacing along track. The bootstrap's blocks are squares over the grid
 * four times that distance wide (the rule of the grid's blocks): each holds
 * segments of the tracks that cross it, and a replicate resamples whole
 * squares. Where tracks lie far apart each square holds pieces of one
 * track.
 *
 * The predictors come from the moving surface itself: where its cells are
 * noisy, they are the terrain's slopes plus noise, and each pass recovers
 * only a share of the shift still missing. The squares pair them with the
 * same slopes taken from other cells of the moving surface (see
 * disjoint_predictors), whose noise is independent of theirs, so that the
 * bootstrap sees what the terrain gives rather than the noise as relief. */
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

/* Entry i's square, of side map units, over a grid of cols squares
 * across from the grid's north-west corner. */
static int64_t square_of(const struct point_fit *fit, const struct grid_info *grid, double side,
                         int64_t cols, int64_t i)
{
    const struct point_set *set = fit->points;
    const int64_t k = fit->index[i];
    const int64_t row = (int64_t)floor((grid->north - set->y[k]) / side);
    const int64_t col = (int64_t)floor((set->x[k] - grid->west) / side);
    return row * cols + col;
}

/* The moving surface at (row, col); NaN off the grid. */
static double cell_value(const double *z, const struct grid_info *grid, int64_t row,
                         int64_t col)
{
    if (row < 0 || col < 0 || row >= grid->rows || col >= grid->cols)
        return nk_nan;
    return z[row * grid->cols + col];
}

/* The moving surface's heights down column col at the position's row
 * within the cell (ty below row), and along row row at its column within
 * the cell (tx right of col). */
static double down_column(const double *z, const struct grid_info *grid, int64_t row,
                          int64_t col, double ty)
{
    return (1.0 - ty) * cell_value(z, grid, row, col) + ty * cell_value(z, grid, row + 1, col);
}

static double along_row(const double *z, const struct grid_info *grid, int64_t row, int64_t col,
                        double tx)
{
    return (1.0 - tx) * cell_value(z, grid, row, col) + tx * cell_value(z, grid, row, col + 1);
}

/* The slope from central differences over 5 and 7 cells (d5, d7, height
 * per map unit), extrapolated to a short baseline: their errors grow with
 * the square of the baseline (25 : 49), so that (49 d5 - 25 d7) / 24
 * leaves the slope and only terms of the fourth power. */
static double short_baseline_slope(double d5, double d7)
{
    return (49.0 * d5 - 25.0 * d7) / 24.0;
}

/* The predictors of the moving surface at map position (x, y) from cells
 * that none of the Horn windows of the four cells about the position
 * touches (those give the fit's own predictors: rows and columns -1 to +2
 * of the north-west corner cell). p from the columns 2 and 3 west and 3
 * and 4 east of that cell, blended between its row and the next as the
 * position lies; q from the rows 2 and 3 north and 3 and 4 south, blended
 * between its column and the next. A plane gives its slopes exactly, and
 * so nearly does terrain that bends over several cells; independent noise
 * of the cells is independent between these and the fit's own. false
 * where one of the cells is null or off the grid. */
static bool disjoint_predictors(const double *z, const struct grid_info *grid, double x,
                                double y, double *p, double *q)
{
    struct bilinear_cell cell;
    if (!locate_bilinear_cell(grid, x, y, &cell))
        return false;
    const int64_t row = cell.index / grid->cols, col = cell.index % grid->cols;
    const double east5 = (down_column(z, grid, row, col + 3, cell.ty) -
                          down_column(z, grid, row, col - 2, cell.ty)) /
                         (5.0 * grid->res_ew);
    const double east7 = (down_column(z, grid, row, col + 4, cell.ty) -
                          down_column(z, grid, row, col - 3, cell.ty)) /
                         (7.0 * grid->res_ew);
    const double north5 = (along_row(z, grid, row - 2, col, cell.tx) -
                           along_row(z, grid, row + 3, col, cell.tx)) /
                          (5.0 * grid->res_ns);
    const double north7 = (along_row(z, grid, row - 3, col, cell.tx) -
                           along_row(z, grid, row + 4, col, cell.tx)) /
                          (7.0 * grid->res_ns);
    *p = -short_baseline_slope(east5, east7);
    *q = -short_baseline_slope(north5, north7);
    return !isnan(*p) && !isnan(*q);
}

/* The squares of side length (in spacings) over the grid, as block sums:
 * rows x cols of them. */
static void begin_squares(const struct grid_info *grid, int unknowns, int length, double unit,
                          struct block_sums *sums, int64_t *cols)
{
    const double side = length * unit;
    const int rows = (int)ceil((grid->north - grid->south) / side);
    *cols = (int64_t)ceil((grid->east - grid->west) / side);
    block_sums_init(sums, unknowns, length, rows * length, (int)*cols * length);
}

/* The last fit's normal equations per square, in entry order, with the
 * band of the clipping limit as the grid's blocks have it; each entry's
 * design paired with the disjoint predictors at the position the fit took
 * its own at (where there are none, its own stand in). */
static void gather_squares(const struct point_fit *fit, const struct pass_fit *last,
                           const struct raster_buf *moving, const struct grid_info *grid,
                           double side, int64_t cols, struct block_sums *blocks)
{
    const struct point_set *set = fit->points;
    const double t = last->clip.clip_threshold;
    for (int64_t i = 0; i < fit->list.count; i++) {
        const struct entry_score s = score_entry(fit, last, i);
        if (isnan(s.score))
            continue;
        const int64_t k = fit->index[i];
        const double x[3] = {1.0, fit->list.p[i], fit->list.q[i]};
        double z[3] = {1.0, x[1], x[2]};
        double zp, zq;
        if (disjoint_predictors(moving->values, grid, set->x[k] + fit->at_dx,
                                set->y[k] + fit->at_dy, &zp, &zq)) {
            z[1] = zp;
            z[2] = zq;
        }
        double *sums = block_sums_at(blocks, square_of(fit, grid, side, cols, i));
        block_sums_add_paired(sums, blocks->n, x, z, s.weight, s.score);
        if (last->clip.clip_on)
            block_sums_add_paired_band(sums, blocks->n, x, z, s.from_clip, t, t);
    }
}

/* The distance between points in which the correlation is measured and
 * the squares sized: the spacing along track, or the cell size where no
 * track holds two points. */
static double lag_unit(const struct point_fit *fit, const struct grid_info *grid)
{
    const double spacing = along_track_spacing(fit);
    return isfinite(spacing) && spacing > 0.0 ? spacing : grid->res_ew;
}

void estimate_track_uncertainty(const struct point_fit *fit, const struct pass_fit *last,
                                enum fit_model model, const struct raster_buf *moving,
                                const struct grid_info *grid, int threads,
                                struct transform_uncertainty *out, struct track_blocks *blocks)
{
    const int64_t n = fit->list.count;
    std::vector<double> misfits((size_t)n);
    for (int64_t i = 0; i < n; i++)
        misfits[(size_t)i] = score_entry(fit, last, i).misfit;
    struct correlogram c;
    along_track_correlogram(fit, misfits, &c);
    out->decorrelation = decorrelation_distance(&c);
    const double unit = lag_unit(fit, grid);
    const int rows = (int)std::min(ceil((grid->north - grid->south) / unit), (double)INT32_MAX);
    const int cols = (int)std::min(ceil((grid->east - grid->west) / unit), (double)INT32_MAX);
    int length = uncertainty_block_side(out->decorrelation, rows, cols, &out->capped);
    struct block_sums sums;
    for (;;) {
        int64_t across;
        begin_squares(grid, model == FIT_DZ_ONLY ? 1 : 3, length, unit, &sums, &across);
        gather_squares(fit, last, moving, grid, length * unit, across, &sums);
        if (length == 1 || block_sums_occupied(&sums) >= BOOTSTRAP_MIN_BLOCKS)
            break;
        block_sums_free(&sums);
        length = block_side_smaller(length);
        out->capped = 1;
    }
    const double update[3] = {last->a, last->b, last->c};
    block_bootstrap(&sums, correlation_reach(&c), update, threads, &out->fit);
    blocks->side_spacings = length;
    blocks->occupied = block_sums_occupied(&sums);
    blocks->spacing = unit;
    blocks->decorrelation = out->decorrelation;
    block_sums_free(&sums);
}
