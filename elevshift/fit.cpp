/* The fit: stable cells, the Nuth & Kaab regression of the height
 * difference on the predictors with sigma clipping, and the outer passes
 * that re-warp the moving surface and refine the transform. */
#include <inttypes.h>
#include <math.h>
#include <omp.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "nkcoreg.h"
#include "hg_blocks.h"
#include "hg_memory.h"
#include "hg_progress.h"

/* A residual that is not finite comes from a warp without a value or from
 * an infinite height; the latter would turn every sum, and so the whole
 * transform, into NaN. Entry k of the compact arrays. */
bool nk_residual(const double *residuals, const double *p, const double *q, int64_t k,
                 const struct clip_state *clip, double *residual)
{
    const double r = residuals[k];
    if (!isfinite(r))
        return false;
    if (clip->clip_on) {
        const double e = r - ((p[k] * clip->clip_dx + clip->clip_dz) + q[k] * clip->clip_dy);
        if (fabs(e) > clip->clip_threshold)
            return false;
    }
    *residual = r;
    return true;
}

/* Adds entries [first, end) of the list to the sums, in list order. */
static void add_fit_sums(const struct stable_list *stable, const double *residuals,
                         const struct clip_state *clip, int64_t first, int64_t end,
                         struct fit_sums *sums)
{
    struct fit_sums s = *sums;
    for (int64_t k = first; k < end; k++) {
        double r;
        if (!nk_residual(residuals, stable->p, stable->q, k, clip, &r))
            continue;
        const double p = stable->p[k];
        const double q = stable->q[k];
        s.n += 1.0;
        s.sp += p;
        s.sq += q;
        s.spp += p * p;
        s.sqq += q * q;
        s.spq += p * q;
        s.sr += r;
        s.srp += r * p;
        s.srq += r * q;
    }
    *sums = s;
}

static void fold_fit_sums(struct fit_sums *total, const struct fit_sums *part)
{
    total->n += part->n;
    total->sp += part->sp;
    total->sq += part->sq;
    total->spp += part->spp;
    total->sqq += part->sqq;
    total->spq += part->spq;
    total->sr += part->sr;
    total->srp += part->srp;
    total->srq += part->srq;
}

/* Summed per fixed block of grid rows, the blocks added in block order: the
 * last bits of the transform do not depend on the thread count. */
void accumulate_fit_sums(const struct stable_list *stable, const double *residuals,
                         const struct clip_state *clip, struct fit_sums *sums)
{
    const struct fit_sums zero = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    *sums = hg_sum_row_blocks(
        stable->rows, zero,
        [=](int64_t first_row, int64_t end_row, struct fit_sums *part) {
            add_fit_sums(stable, residuals, clip, stable->row_first[first_row],
                         stable->row_first[end_row], part);
        },
        fold_fit_sums);
}

/* Welford's update: one value more. */
void spread_add(struct spread_moments *m, double value)
{
    m->n += 1.0;
    const double d = value - m->mean;
    m->mean += d / m->n;
    m->m2 += (value - m->mean) * d;
}

/* Chan's formula for the union of two sets of values. An empty side leaves
 * the other as it is, bit for bit. */
void spread_merge(struct spread_moments *into, const struct spread_moments *part)
{
    if (part->n == 0.0)
        return;
    if (into->n == 0.0) {
        *into = *part;
        return;
    }
    const double n = into->n + part->n;
    const double d = part->mean - into->mean;
    into->mean += d * (part->n / n);
    into->m2 += part->m2 + d * d * (into->n * part->n / n);
    into->n = n;
}

/* Welford's update with the misfit of the fit (a, b, c) at entry k of the
 * list, when the clip state accepts the cell. */
static inline void add_misfit(const struct stable_list *stable, const double *residuals,
                              const struct clip_state *clip, double a, double b, double c,
                              int64_t k, struct spread_moments *m)
{
    double r;
    if (nk_residual(residuals, stable->p, stable->q, k, clip, &r))
        spread_add(m, r - ((stable->p[k] * b + a) + stable->q[k] * c));
}

/* Entries [first, end) and [other_first, other_end) of the list, each
 * into its own moments in list order, stepped side by side: each update
 * waits on a division, and two independent chains keep the divider busy.
 * Each set of moments is what it would be alone, bit for bit. */
static void add_misfits_side_by_side(const struct stable_list *stable, const double *residuals,
                                     const struct clip_state *clip, double a, double b,
                                     double c, int64_t first, int64_t end,
                                     struct spread_moments *moments, int64_t other_first,
                                     int64_t other_end, struct spread_moments *other)
{
    struct spread_moments m = *moments, o = *other;
    const int64_t n = end - first, other_n = other_end - other_first;
    const int64_t both = n < other_n ? n : other_n;
    for (int64_t i = 0; i < both; i++) {
        add_misfit(stable, residuals, clip, a, b, c, first + i, &m);
        add_misfit(stable, residuals, clip, a, b, c, other_first + i, &o);
    }
    for (int64_t k = first + both; k < end; k++)
        add_misfit(stable, residuals, clip, a, b, c, k, &m);
    for (int64_t k = other_first + both; k < other_end; k++)
        add_misfit(stable, residuals, clip, a, b, c, k, &o);
    *moments = m;
    *other = o;
}

/* The list entries of block b of grid rows (hg_blocks.h); none past the
 * last block. */
static void block_entries(const struct stable_list *stable, int64_t b, int64_t *first,
                          int64_t *end)
{
    const int64_t first_row = b * HG_BLOCK_ROWS;
    if (first_row >= stable->rows) {
        *first = *end = 0;
        return;
    }
    const int64_t end_row =
        stable->rows - first_row < HG_BLOCK_ROWS ? stable->rows : first_row + HG_BLOCK_ROWS;
    *first = stable->row_first[first_row];
    *end = stable->row_first[end_row];
}

/* Population standard deviation of the misfit of the fit (a, b, c) over the
 * cells the clip state accepts; NaN when none. The blocks of rows of
 * hg_sum_row_blocks, each by Welford's method, merged in block order;
 * a thread takes two neighbouring blocks at once. */
double fit_spread(const struct stable_list *stable, const double *residuals,
                  const struct clip_state *clip, double a, double b, double c)
{
    const struct spread_moments zero = {0.0, 0.0, 0.0};
    const int64_t blocks = hg_row_blocks(stable->rows);
    std::vector<struct spread_moments> parts((size_t)blocks + 1, zero);
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t pair = 0; pair < (blocks + 1) / 2; pair++) {
        hg_work_check();
        int64_t first, end, other_first, other_end;
        block_entries(stable, 2 * pair, &first, &end);
        block_entries(stable, 2 * pair + 1, &other_first, &other_end);
        add_misfits_side_by_side(stable, residuals, clip, a, b, c, first, end,
                                 &parts[(size_t)(2 * pair)], other_first, other_end,
                                 &parts[(size_t)(2 * pair + 1)]);
    }
    struct spread_moments m = zero;
    for (int64_t k = 0; k < blocks; k++)
        spread_merge(&m, &parts[(size_t)k]);
    return m.n > 0.0 ? sqrt(m.m2 / m.n) : nk_nan;
}

/* out less z at the count columns cols of a row. */
static void less_at_columns(const double *z, const int32_t *cols, int count, double *out)
{
    for (int i = 0; i < count; i++)
        out[i] = out[i] - z[cols[i]];
}

/* The moving surface warped by the transform at the stable cells, minus
 * the reference there; rows on the threads. */
void warp_stable_residuals(const struct raster_buf *moving,
                           const struct raster_buf *reference, const struct grid_info *grid,
                           const struct stable_list *stable, double dz, double dx, double dy,
                           enum interp_method method, double *residuals)
{
#pragma omp parallel for schedule(dynamic, 16)
    for (int row = 0; row < grid->rows; row++) {
        hg_work_check();
        const int64_t first = stable->row_first[row];
        const int count = (int)(stable->row_first[row + 1] - first);
        if (count == 0)
            continue;
        const int32_t *cols = stable->cols + first;
        double *out = residuals + first;
        warp_row_cells(moving->values, grid, row, cols, count, dz, dx, dy, method, out);
        less_at_columns(reference->values + (int64_t)row * grid->cols, cols, count, out);
    }
}

double det3(const double m[9])
{
    const double t1 = m[0] * (m[4] * m[8] - m[5] * m[7]);
    const double t2 = m[1] * (m[3] * m[8] - m[5] * m[6]);
    const double t3 = m[2] * (m[3] * m[7] - m[4] * m[6]);
    return (t1 - t2) + t3;
}

static double det3_with_column(const double m[9], int column,
                               const double rhs[3])
{
    double r[9];
    memcpy(r, m, sizeof(r));
    for (int i = 0; i < 3; i++)
        r[3 * i + column] = rhs[i];
    return det3(r);
}

void solve_normal_equations(double n, double sp, double sq, double spp,
                            double spq, double sqq, double sr, double srp,
                            double srq, double *a, double *b, double *c)
{
    const double m[9] = {n, sp, sq, sp, spp, spq, sq, spq, sqq};
    const double rhs[3] = {sr, srp, srq};
    const double d = det3(m);
    if (fabs(d) < 1e-12)
        G_fatal_error(_("Normal equation matrix is near-singular; check mask/slope range."));
    *a = det3_with_column(m, 0, rhs) / d;
    *b = det3_with_column(m, 1, rhs) / d;
    *c = det3_with_column(m, 2, rhs) / d;
}

/* A fit depends on nothing but the clip state it starts from, so once a
 * state comes back every later fit repeats with that period, and whole
 * periods can be skipped without changing a bit of the result: a huge
 * iters then costs no more than the few fits before the cycle closes. The
 * period is found by Brent's method. Ordinary counts run every fit, so that
 * the verbose report still shows one threshold per fit. */
static const int64_t FITS_ALWAYS_RUN = 1000;

static bool same_clip(const struct clip_state *a, const struct clip_state *b)
{
    const double x[4] = {a->clip_dz, a->clip_dx, a->clip_dy, a->clip_threshold};
    const double y[4] = {b->clip_dz, b->clip_dx, b->clip_dy, b->clip_threshold};
    return memcmp(x, y, sizeof x) == 0;
}

int64_t cycles_to_skip(struct clip_cycle *cycle, const struct clip_state *next,
                       int64_t remaining)
{
    cycle->distance++;
    if (cycle->have_saved && same_clip(next, &cycle->saved))
        return remaining < FITS_ALWAYS_RUN ? 0 : remaining / cycle->distance * cycle->distance;
    if (!cycle->have_saved || cycle->distance == cycle->power) {
        if (cycle->have_saved)
            cycle->power *= 2;
        cycle->saved = *next;
        cycle->have_saved = true;
        cycle->distance = 0;
    }
    return 0;
}

/* Progress of a pass on a terminal: each sweep of the fit over the stable
 * cells (a fit, a spread) and the re-warp of the stable cells count alike. The
 * share is scaled to a fixed total, as a huge iters would overflow any
 * count of sweeps times rows. */
#define PASS_PROGRESS_TOTAL 1000

static void show_pass_progress(double sweeps_done, const struct solve_settings *set)
{
    const double sweeps = 2.0 * set->iters + 2.0;
    hg_progress((int64_t)(PASS_PROGRESS_TOTAL * (sweeps_done / sweeps)), PASS_PROGRESS_TOTAL);
}

/* The increment the sums give under the model. */
/* false for a trial whose equations are near-singular (a run's are
 * refused by solve_normal_equations). */
static bool solve_increment(enum fit_model model, const struct fit_sums *s, bool trial,
                            double *a, double *b, double *c)
{
    if (model == FIT_DZ_ONLY) {
        *a = s->sr / s->n;
        *b = 0.0;
        *c = 0.0;
        return true;
    }
    const double m[9] = {s->n, s->sp, s->sq, s->sp, s->spp, s->spq, s->sq, s->spq, s->sqq};
    if (trial && fabs(det3(m)) < 1e-12)
        return false;
    solve_normal_equations(s->n, s->sp, s->sq, s->spp, s->spq, s->sqq, s->sr, s->srp, s->srq,
                           a, b, c);
    return true;
}

/* The first pass's fit l took n cells, too few: the first fit leaves out
 * only residuals that are not finite, the later ones what sigma clipping
 * rejects. */
[[noreturn]] static void refuse_first_pass(const struct stable_list *stable,
                                           const struct solve_settings *set, int64_t l, double n)
{
    char cause[512];
    if (l == 0)
        snprintf(cause, sizeof cause,
                 _("No cell with both heights: only %.0f of the %" PRId64 " stable cells have "
                   "finite heights in both maps."),
                 n, stable->count);
    else if (!(set->sigma > 0.0))
        snprintf(cause, sizeof cause,
                 _("sigma=%g is not above 0: sigma clipping keeps only the cells the fit passes "
                   "through exactly (%.0f of the %" PRId64 " stable cells)."),
                 set->sigma, n, stable->count);
    else
        snprintf(cause, sizeof cause,
                 _("Sigma clipping with sigma=%g kept only %.0f of the %" PRId64 " stable cells; "
                   "a larger sigma keeps more."),
                 set->sigma, n, stable->count);
    G_fatal_error("%s\n%s", _("Not enough valid pixels in mask to estimate coefficients."),
                  cause);
}

/* One pass's increment, refitted with sigma clipping up to iters times,
 * with the clip state of its last fit. False when a later pass has run out
 * of stable cells. */
bool estimate_pass(const struct stable_list *stable, const double *residuals,
                   const struct solve_settings *set, enum fit_model model, int k,
                   struct pass_fit *fit)
{
    struct clip_state clip = {false, 0.0, 0.0, 0.0, 0.0};
    struct clip_cycle cycle = {{false, 0.0, 0.0, 0.0, 0.0}, false, 1, 0};
    double ia = 0.0, ib = 0.0, ic = 0.0;

    hg_progress(0, PASS_PROGRESS_TOTAL);
    for (int64_t l = 0; l <= set->iters; l++) {
        struct fit_sums s;
        accumulate_fit_sums(stable, residuals, &clip, &s);
        show_pass_progress(2.0 * (double)l + 1.0, set);
        if (s.n <= 3.0) {
            if (set->trial)
                return false;
            if (k == 0)
                refuse_first_pass(stable, set, l, s.n);
            G_warning(_("Stable pixels exhausted after warping; stopping at outer pass %d."), k);
            return false;
        }
        if (!solve_increment(model, &s, set->trial, &ia, &ib, &ic))
            return false;
        fit->clip = clip;
        if (l == set->iters)
            break;
        const double sd = fit_spread(stable, residuals, &clip, ia, ib, ic);
        show_pass_progress(2.0 * (double)l + 2.0, set);
        if (!(sd > 0.0))
            break;
        clip.clip_on = true;
        clip.clip_dz = ia;
        clip.clip_dx = ib;
        clip.clip_dy = ic;
        clip.clip_threshold = set->sigma * sd;
        G_verbose_message(_("  Clip threshold %.4f (sigma=%.3f, stddev=%.4f)"),
                          clip.clip_threshold, set->sigma, sd);
        l += cycles_to_skip(&cycle, &clip, set->iters - (l + 1));
    }
    fit->a = ia;
    fit->b = ib;
    fit->c = ic;
    return true;
}

/* moving - reference at the count columns cols of a row, into out. */
static void row_differences(const double *moving, const double *reference, const int32_t *cols,
                            int64_t count, double *out)
{
    for (int64_t k = 0; k < count; k++)
        out[k] = moving[cols[k]] - reference[cols[k]];
}

/* The first pass fits the moving surface as loaded, at the stable cells. */
void begin_solve(const struct nk_inputs *in, double *residual, struct solve_work *work)
{
    const struct stable_list *stable = in->stable;
    const struct grid_info *grid = in->grid;
    if (stable->count <= 3)
        G_fatal_error(_("Not enough valid pixels in mask to estimate coefficients."));
    work->residual = residual;
#pragma omp parallel for schedule(dynamic, 16)
    for (int row = 0; row < grid->rows; row++) {
        hg_work_check();
        const int64_t row_start = (int64_t)row * grid->cols;
        const int64_t first = stable->row_first[row];
        row_differences(in->moving->values + row_start, in->reference->values + row_start,
                        stable->cols + first, stable->row_first[row + 1] - first,
                        work->residual + first);
    }
}

/* The sampler of the re-warps between passes. The nearest cell moves the
 * surface by whole cells only, so the next pass would fit the same
 * sub-cell misfit again and add it once more with every pass: it re-warps
 * bilinearly, and interp keeps its say over the surface written. */
enum interp_method pass_warp_method(const char *interp)
{
    const enum interp_method method = interp_method_from_name(interp);
    return method == INTERP_NEAREST ? INTERP_BILINEAR : method;
}

/* Adds pass k's increment to the transform; a pass that has not converged
 * re-warps the moving surface for the next one, if there is one: the last
 * pass leaves the residuals its fit was solved from. */
enum pass_result step_pass(const struct nk_inputs *in, const struct solve_work *work,
                           const struct solve_settings *set, enum fit_model model, int k,
                           double *dz, double *dx, double *dy, struct pass_fit *fit)
{
    if (!estimate_pass(in->stable, work->residual, set, model, k, fit))
        return PASS_EXHAUSTED;
    *dz += fit->a;
    *dx += fit->b;
    *dy += fit->c;
    if (hypot(fit->b, fit->c) < set->tol && fabs(fit->a) < set->tol)
        return PASS_CONVERGED;
    if (k + 1 < set->max_iter)
        warp_stable_residuals(in->moving, in->reference, in->grid, in->stable, *dz, *dx, *dy,
                              pass_warp_method(set->interp), work->residual);
    return PASS_CONTINUE;
}

/* step_pass with its line and its progress. */
enum pass_result run_outer_pass(const struct nk_inputs *in,
                                const struct solve_work *work,
                                const struct solve_settings *set, enum fit_model model, int k,
                                double *dz, double *dx, double *dy, struct pass_fit *fit)
{
    const enum pass_result result = step_pass(in, work, set, model, k, dz, dx, dy, fit);
    if (result != PASS_EXHAUSTED)
        G_message(_("Outer pass %d: cumulative dz=%.4f dx=%.4f dy=%.4f (increment |dxy|=%.4f)"),
                  k, *dz, *dx, *dy, hypot(fit->b, fit->c));
    hg_progress(PASS_PROGRESS_TOTAL, PASS_PROGRESS_TOTAL);
    return result;
}
