/* How well the stable terrain tells the transform: before the passes, the
 * spread of the predictors (can the horizontal shift be told at all?);
 * after them, the block bootstrap of the last fit. The last fit's
 * increment was solved from the residuals at the transform before it, on
 * the cells its clip state accepts; each replicate solves the same fit on
 * resampled blocks of those cells, and its increment added to that
 * transform is a replicate of the final transform. So the spread of the
 * increments is the spread of the transform. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "hg_memory.h"
#include "nkcoreg.h"

/* ---- can the terrain tell the horizontal shift? ---- */

/* Fewer stable cells than this leave a three-unknown fit with sigma
 * clipping too little to go on: a tenth of the cells per unknown. */
static const int64_t MIN_SHIFT_CELLS = 30;
/* A spread of the predictors (the tangent of the slope along a direction)
 * below that of half a degree of slope tells a shift along that direction
 * no better than noise tells anything. */
static const double MIN_PREDICTOR_SPREAD = 0.008726867790758790; /* tan(0.5 degrees) */

static const double PI = 3.141592653589793;

/* Shares of the list whose sums are added in share order, so that the
 * spreads are the same for any thread count. */
#define SPREAD_SHARES 64

/* Adds p, q, p p, q q and p q of values [first, end) to sums, in that
 * order. */
static void add_spread_sums(const double *p, const double *q, int64_t first, int64_t end,
                            double *sums)
{
    double sp = sums[0], sq = sums[1], spp = sums[2], sqq = sums[3], spq = sums[4];
    for (int64_t k = first; k < end; k++) {
        sp += p[k];
        sq += q[k];
        spp += p[k] * p[k];
        sqq += q[k] * q[k];
        spq += p[k] * q[k];
    }
    sums[0] = sp;
    sums[1] = sq;
    sums[2] = spp;
    sums[3] = sqq;
    sums[4] = spq;
}

/* The sums of p, q, p p, q q and p q over the stable cells. */
static void predictor_sums(const struct stable_list *stable, double *t)
{
    double share_sums[SPREAD_SHARES][5];
    const int64_t count = stable->count;
#pragma omp parallel for schedule(static)
    for (int i = 0; i < SPREAD_SHARES; i++) {
        double *sums = share_sums[i];
        for (int j = 0; j < 5; j++)
            sums[j] = 0.0;
        hg_work_by_pieces(count * i / SPREAD_SHARES, count * (i + 1) / SPREAD_SHARES,
                          [&](int64_t first, int64_t end) {
                              add_spread_sums(stable->p, stable->q, first, end, sums);
                          });
    }
    for (int j = 0; j < 5; j++)
        t[j] = 0.0;
    for (int i = 0; i < SPREAD_SHARES; i++)
        for (int j = 0; j < 5; j++)
            t[j] += share_sums[i][j];
}

/* Spreads (standard deviations) of the predictors along the directions in
 * which they vary most and least, and the azimuth (degrees clockwise from
 * north) of the latter. The predictors are tangents of slopes, so plain
 * sums of their squares lose nothing that matters against the threshold. */
static void predictor_spreads(const struct stable_list *stable, double *most, double *least,
                              double *azimuth)
{
    double t[5];
    predictor_sums(stable, t);
    const double n = (double)stable->count, mp = t[0] / n, mq = t[1] / n;
    const double cpp = std::max(t[2] / n - mp * mp, 0.0);
    const double cqq = std::max(t[3] / n - mq * mq, 0.0);
    const double cpq = t[4] / n - mp * mq;
    const double mean = 0.5 * (cpp + cqq);
    const double radius = hypot(0.5 * (cpp - cqq), cpq);
    *most = sqrt(mean + radius);
    *least = sqrt(std::max(mean - radius, 0.0));
    /* p goes with the shift towards east, q with the shift towards north;
     * the eigenvector of the smaller eigenvalue is (cpq, l - cpp). */
    const double lambda = mean - radius;
    double east = cpq, north = lambda - cpp;
    if (east == 0.0 && north == 0.0) {
        east = cpp <= cqq ? 1.0 : 0.0;
        north = cpp <= cqq ? 0.0 : 1.0;
    }
    double az = atan2(east, north) * 180.0 / PI;
    if (az < 0.0)
        az += 180.0;
    *azimuth = fmod(az, 180.0);
}

static double spread_degrees(double spread)
{
    return atan(spread) * 180.0 / PI;
}

enum fit_model choose_fit_model(const struct stable_list *stable)
{
    if (stable->count < MIN_SHIFT_CELLS) {
        G_warning(_("Only %lld stable cells: too few to tell the horizontal shift. Solving dz "
                    "alone (dx = dy = 0)."),
                  (long long)stable->count);
        return FIT_DZ_ONLY;
    }
    double most, least, azimuth;
    predictor_spreads(stable, &most, &least, &azimuth);
    if (!(most >= MIN_PREDICTOR_SPREAD)) {
        G_warning(_("The stable terrain is too flat to tell the horizontal shift: its slope "
                    "varies by %.2f degrees at most, in any direction. Solving dz alone "
                    "(dx = dy = 0)."),
                  spread_degrees(most));
        return FIT_DZ_ONLY;
    }
    if (!(least >= MIN_PREDICTOR_SPREAD)) {
        G_warning(_("The stable terrain faces one way: along azimuth %.0f degrees its slope "
                    "varies by only %.2f degrees, too little to tell the shift in that "
                    "direction. Solving dz alone (dx = dy = 0)."),
                  azimuth, spread_degrees(least));
        return FIT_DZ_ONLY;
    }
    return FIT_FULL;
}

/* ---- what the noise lets the fits tell ---- */

bool shift_told(const struct fit_uncertainty *u)
{
    return u->available && u->told[1] && u->told[2];
}

void warn_untold_shift(const struct fit_uncertainty *u)
{
    const double share = std::min(u->attenuation[1], u->attenuation[2]);
    if (isnan(share))
        G_warning(_("The terrain cannot tell the horizontal shift against the noise of the "
                    "reference's slopes. Solving dz alone (dx = dy = 0)."));
    else
        G_warning(_("The terrain cannot tell the horizontal shift against the noise of the "
                    "reference's slopes: each fit recovers only %.0f %% of it. Solving dz "
                    "alone (dx = dy = 0)."),
                  100.0 * share);
}

/* A shift held at 0 moves the dz solved alone by the mean predictors
 * times the shift: the interval allows for a shift of up to this many
 * cells in any direction. */
static const double HELD_SHIFT_CELLS = 3.0;

void allow_for_held_shift(const struct stable_list *stable, const struct grid_info *grid,
                          struct fit_uncertainty *u)
{
    if (!u->available || stable->count == 0)
        return;
    double t[5];
    predictor_sums(stable, t);
    const double n = (double)stable->count;
    const double allowance =
        HELD_SHIFT_CELLS * (fabs(t[0] / n) * grid->res_ew + fabs(t[1] / n) * grid->res_ns);
    add_held_allowance(u, 0, allowance);
}

/* ---- the residuals of the last fit ---- */

/* What a residual of the last fit needs. */
struct last_fit {
    const struct stable_list *stable;
    const double *residuals;
    struct clip_state clip;
    double a, b, c;
    const struct grid_info *grid;
    const struct warp_state *warp;
};

/* The score of entry k under the last fit (NaN for a cell without a
 * residual): the misfit after the fit for a cell the fit took, 0 for a
 * cell that sigma clipping left out; and its residual from the clip model
 * (the fit's rejection limit is the clip threshold about that model). */
static inline double score(const struct last_fit *f, int64_t k, double *from_clip)
{
    const double r = f->residuals[k];
    *from_clip = 0.0;
    if (!isfinite(r))
        return nk_nan;
    const double e = r - ((f->stable->p[k] * f->b + f->a) + f->stable->q[k] * f->c);
    *from_clip = r - ((f->stable->p[k] * f->clip.clip_dx + f->clip.clip_dz) +
                      f->stable->q[k] * f->clip.clip_dy);
    double kept;
    return nk_residual(f->residuals, f->stable->p, f->stable->q, k, &f->clip, &kept) ? e : 0.0;
}

/* The misfit of a cell the last fit took; NaN for any other. */
static inline double misfit(const struct last_fit *f, int64_t k)
{
    double kept;
    if (!nk_residual(f->residuals, f->stable->p, f->stable->q, k, &f->clip, &kept))
        return nk_nan;
    return kept - ((f->stable->p[k] * f->b + f->a) + f->stable->q[k] * f->c);
}

/* The misfits of one row of the grid, at its stable cells. */
static int64_t misfit_row(const void *fit, int64_t row, int32_t *cols, double *misfits)
{
    const struct last_fit *f = (const struct last_fit *)fit;
    const struct stable_list *s = f->stable;
    const int64_t first = s->row_first[row], end = s->row_first[row + 1];
    for (int64_t k = first; k < end; k++) {
        cols[k - first] = s->cols[k];
        misfits[k - first] = misfit(f, k);
    }
    return end - first;
}

/* ---- the blocks ---- */

/* The moving surface as the last fit saw it, warped to the transform its
 * residuals were measured at: three whole rows about the row whose
 * stable cells take the predictors of Horn's window from them. */
struct warped_rows {
    std::vector<double> rows; /* 3 x cols: the row above, the row, the row below */
    int centre;               /* the grid row in the middle, or -2 before any */
};

static void warp_into(const struct warp_state *w, const struct grid_info *grid, int row,
                      double *out)
{
    warp_row(w->moving->values, grid, std::min(std::max(row, 0), grid->rows - 1), w->dz, w->dx,
             w->dy, w->method, out);
}

/* Moves the three rows to centre on row: the rows already warped are
 * kept, the others warped. */
static void centre_rows_on(const struct warp_state *w, const struct grid_info *grid, int row,
                           struct warped_rows *r)
{
    const size_t cols = (size_t)grid->cols;
    r->rows.resize(3 * cols);
    if (r->centre == row - 1) {
        memmove(r->rows.data(), r->rows.data() + cols, 2 * cols * sizeof(double));
        warp_into(w, grid, row + 1, r->rows.data() + 2 * cols);
    }
    else if (r->centre != row) {
        for (int i = 0; i < 3; i++)
            warp_into(w, grid, row - 1 + i, r->rows.data() + i * cols);
    }
    r->centre = row;
}

/* The moving surface's predictors at the count stable cells of the
 * centre row at columns cols; NaN where the window has a null or leaves
 * the grid (a stable cell on the edge of a trial's window). */
static void moving_predictors_of_row(const struct warped_rows *r, const struct grid_info *grid,
                                     const int32_t *cols, int64_t count, double *p, double *q)
{
    const double *rows = r->rows.data();
    const bool inner_row = r->centre >= 1 && r->centre <= grid->rows - 2;
    for (int64_t k = 0; k < count; k++) {
        if (!inner_row || cols[k] < 1 || cols[k] > grid->cols - 2) {
            p[k] = q[k] = nk_nan;
            continue;
        }
        double win[9];
        bool null = false;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                win[3 * i + j] = rows[(int64_t)i * grid->cols + cols[k] - 1 + j];
                null |= isnan(win[3 * i + j]);
            }
        if (null)
            p[k] = q[k] = nk_nan;
        else
            horn_predictors(win, grid->res_ew, grid->res_ns, &p[k], &q[k]);
    }
}

/* The stable cells of one row into their blocks: the design from the
 * reference's predictors, paired with the moving surface's where it has
 * them (pm, qm; NaN: the reference's stand in). */
static void add_row_to_blocks(const struct last_fit *f, int brow, int64_t first, int64_t end,
                              const double *pm, const double *qm, struct block_sums *blocks)
{
    const struct stable_list *s = f->stable;
    const int n = blocks->n, side = blocks->side;
    const double t = f->clip.clip_threshold;
    for (int64_t k = first; k < end; k++) {
        double from_clip;
        const double e = score(f, k, &from_clip);
        if (isnan(e))
            continue;
        const double x[3] = {1.0, s->p[k], s->q[k]};
        const bool paired = !isnan(pm[k - first]) && !isnan(qm[k - first]);
        const double z[3] = {1.0, paired ? pm[k - first] : s->p[k],
                             paired ? qm[k - first] : s->q[k]};
        const int64_t block = (int64_t)brow * blocks->bcols + s->cols[k] / side;
        double *sums = block_sums_at(blocks, block);
        block_sums_add_paired(sums, n, x, z,
                              !f->clip.clip_on || fabs(from_clip) <= t ? 1.0 : 0.0, e);
        if (f->clip.clip_on)
            block_sums_add_paired_band(sums, n, x, z, from_clip, t, t);
    }
}

/* Each block row of the grid goes to one thread, and its cells are added
 * in list order: the sums do not depend on the thread count. */
static void gather_blocks(const void *fit, struct block_sums *blocks)
{
    const struct last_fit *f = (const struct last_fit *)fit;
    const struct grid_info *grid = f->grid;
    const struct stable_list *s = f->stable;
    const int side = blocks->side;
#pragma omp parallel
    {
        struct warped_rows rows;
        rows.centre = -2;
        std::vector<double> p, q;
#pragma omp for schedule(dynamic, 1)
        for (int brow = 0; brow < blocks->brows; brow++) {
            const int end_row = std::min(grid->rows, (brow + 1) * side);
            for (int row = brow * side; row < end_row; row++) {
                hg_work_check();
                const int64_t first = s->row_first[row], end = s->row_first[row + 1];
                if (first == end)
                    continue;
                p.resize(end - first);
                q.resize(end - first);
                centre_rows_on(f->warp, grid, row, &rows);
                moving_predictors_of_row(&rows, grid, s->cols + first, end - first, p.data(),
                                         q.data());
                add_row_to_blocks(f, brow, first, end, p.data(), q.data(), blocks);
            }
        }
    }
}

void gather_fit_blocks(const struct stable_list *stable, const double *residuals,
                       const struct pass_fit *fit, const struct grid_info *grid,
                       const struct warp_state *warp, struct block_sums *blocks)
{
    const struct last_fit f = {stable, residuals, fit->clip, fit->a, fit->b, fit->c, grid, warp};
    gather_blocks(&f, blocks);
}

static int fit_unknowns(enum fit_model model)
{
    return model == FIT_DZ_ONLY ? 1 : 3;
}

void estimate_uncertainty(const struct stable_list *stable, const double *residuals,
                          const struct pass_fit *fit, enum fit_model model,
                          const struct grid_info *grid, const struct warp_state *warp,
                          int threads, struct transform_uncertainty *out)
{
    const struct last_fit f = {stable, residuals, fit->clip, fit->a, fit->b, fit->c, grid, warp};
    const double update[3] = {fit->a, fit->b, fit->c};
    const struct misfit_source src = {&f,
                                      update,
                                      grid->rows,
                                      grid->cols,
                                      stable->count,
                                      1.0,
                                      grid->rows,
                                      grid->cols,
                                      fit_unknowns(model),
                                      threads,
                                      misfit_row,
                                      gather_blocks,
                                      NULL};
    estimate_transform_uncertainty(&src, out);
}
