/* The interval of the transform: a block bootstrap of the weighted,
 * trimmed normal equations of the finest level's last iteration. That
 * iteration solved its update about the transform it started from; each
 * replicate solves the same system on resampled blocks of source cells,
 * and its update added to that transform is a replicate of the final
 * transform. So the spread of the updates is the spread of the transform.
 * Before that, a system whose unknowns the terrain cannot tell apart is
 * named in a warning. */
#include <math.h>
#include <omp.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "hg_memory.h"
#include "icp_internal.h"

/* ---- a system the terrain cannot tell ---- */

static const char *const unknown_names[6] = {"tx", "ty", "tz", "yaw", "roll", "pitch"};

/* A variance inflation above this (the variance of an unknown relative to
 * what it would be if the others were known) means that the terrain hardly
 * tells the unknown apart from the others. */
static const double MAX_VARIANCE_INFLATION = 1000.0;

/* The variance inflation of each unknown: the diagonal of the inverse of A
 * scaled to a unit diagonal. */
static void variance_inflation(int n, const double *sums, double *vif)
{
    double scaled[FIT_MAX_UNKNOWNS * FIT_MAX_UNKNOWNS + FIT_MAX_UNKNOWNS + 2];
    memset(scaled, 0, sizeof scaled);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            scaled[i * n + j] = sums[i * n + j] / sqrt(sums[i * n + i] * sums[j * n + j]);
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < n; k++)
            scaled[n * n + k] = k == i ? 1.0 : 0.0;
        double column[FIT_MAX_UNKNOWNS];
        vif[i] = solve_block_system(n, scaled, column) ? column[i] : INFINITY;
    }
}

static void warn_if_degenerate(const struct block_sums *blocks)
{
    const int n = blocks->n, stride = block_sums_stride(n);
    std::vector<double> total(stride, 0.0);
    for (int64_t b = 0; b < (int64_t)blocks->brows * blocks->bcols; b++)
        for (int k = 0; k < stride; k++)
            total[k] += block_sums_at(blocks, b)[k];
    double vif[FIT_MAX_UNKNOWNS];
    variance_inflation(n, total.data(), vif);
    char names[64] = "";
    double worst = 0.0;
    for (int i = 0; i < n; i++) {
        if (!(vif[i] <= MAX_VARIANCE_INFLATION)) {
            if (names[0])
                strcat(names, ", ");
            strcat(names, unknown_names[i]);
            worst = std::max(worst, vif[i]);
        }
    }
    if (names[0])
        G_warning(_("The terrain hardly tells %s apart from the other values of the transform "
                    "(variance inflation %.3g): their values are poorly determined."),
                  names, worst);
}

/* ---- correlation of the residuals ---- */

/* Cells of the sampled grid the correlogram visits, at most: a sample of
 * rows (every step-th) is plenty to see how far the correlation reaches. */
static const int64_t CORRELOGRAM_CELLS = (int64_t)1 << 17;

static void misfit_row(const struct icp_context *ctx, const struct icp_step *last, int64_t j,
                       double *e)
{
    for (int64_t k = 0; k < sampled_cols(ctx); k++)
        e[k] = correspondence_score(ctx, j, k, last->threshold, last->delta);
}

/* The lags are shared out among the threads, each summed over the rows in
 * order, so the correlogram is the same for any thread count. */
static void misfit_correlogram(const struct icp_context *ctx, const struct icp_step *last,
                               struct correlogram *c)
{
    const int64_t n_rows = sampled_rows(ctx), n_cols = sampled_cols(ctx);
    const int64_t step = std::max((int64_t)1, n_rows * n_cols / CORRELOGRAM_CELLS);
    const int64_t longest = std::max(n_rows, n_cols) / 2;
    correlogram_clear(c);
    double *row = (double *)G_malloc((size_t)n_cols * sizeof(double));
    for (int64_t j = 0; j < n_rows; j += step) {
        misfit_row(ctx, last, j, row);
        for (int64_t k = 0; k < n_cols; k++)
            correlogram_add_value(c, row[k]);
    }
    G_free(row);
#pragma omp parallel
    {
        double *e = (double *)G_malloc((size_t)n_cols * sizeof(double));
        double *below = (double *)G_malloc((size_t)n_cols * sizeof(double));
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < CORRELATION_LAGS; i++) {
            const int64_t lag = correlation_lag(i);
            if (lag > longest)
                continue;
            struct correlogram mine;
            correlogram_clear(&mine);
            for (int64_t j = 0; j < n_rows; j += step) {
                hg_work_check();
                misfit_row(ctx, last, j, e);
                for (int64_t k = 0; k + lag < n_cols; k++)
                    correlogram_add_pair(&mine, i, e[k], e[k + lag]);
                if (j + lag >= n_rows)
                    continue;
                misfit_row(ctx, last, j + lag, below);
                for (int64_t k = 0; k < n_cols; k++)
                    correlogram_add_pair(&mine, i, e[k], below[k]);
            }
            c->products[i] = mine.products[i];
            c->pairs[i] = mine.pairs[i];
        }
        G_free(e);
        G_free(below);
    }
}

void estimate_icp_uncertainty(const struct icp_context *ctx, const struct icp_step *last,
                              struct icp_uncertainty *out)
{
    struct correlogram c;
    misfit_correlogram(ctx, last, &c);
    /* The correlogram's lags are in sampled cells. */
    const double s = (double)ctx->stride;
    out->decorrelation = s * decorrelation_distance(&c);
    int side = uncertainty_block_side(out->decorrelation, ctx->source->rows, ctx->source->cols,
                                      &out->capped);
    struct block_sums blocks;
    for (;;) {
        block_sums_init(&blocks, unknowns(ctx->options->dof), side, ctx->source->rows,
                        ctx->source->cols);
        gather_block_normal_equations(ctx, last->threshold, &blocks);
        if (side == 1 || block_sums_occupied(&blocks) >= BOOTSTRAP_MIN_BLOCKS)
            break;
        block_sums_free(&blocks);
        side = block_side_smaller(side);
        out->capped = 1;
    }
    warn_if_degenerate(&blocks);
    block_bootstrap(&blocks, s * correlation_reach(&c), omp_get_max_threads(), &out->fit);
    block_sums_free(&blocks);
}
