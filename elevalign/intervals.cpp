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

/* ---- the last iteration's misfits and blocks ---- */

struct last_iteration {
    const struct icp_context *ctx;
    const struct icp_step *last;
};

/* The misfits of one row of the sampled grid, at every sampled cell. */
static int64_t misfit_row(const void *fit, int64_t row, int32_t *cols, double *misfits)
{
    const struct last_iteration *it = (const struct last_iteration *)fit;
    const int64_t n = sampled_cols(it->ctx);
    for (int64_t k = 0; k < n; k++) {
        cols[k] = (int32_t)k;
        misfits[k] = correspondence_score(it->ctx, row, k, it->last->threshold, it->last->delta);
    }
    return n;
}

static void gather_blocks(const void *fit, struct block_sums *blocks)
{
    const struct last_iteration *it = (const struct last_iteration *)fit;
    gather_block_normal_equations(it->ctx, it->last->threshold, blocks);
}

/* The correlogram's lags are in sampled cells. */
void estimate_icp_uncertainty(const struct icp_context *ctx, const struct icp_step *last,
                              struct transform_uncertainty *out)
{
    const struct last_iteration it = {ctx, last};
    const int64_t rows = sampled_rows(ctx), cols = sampled_cols(ctx);
    const double none[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const struct misfit_source src = {&it,
                                      last->updated ? last->delta : none,
                                      rows,
                                      cols,
                                      rows * cols,
                                      (double)ctx->stride,
                                      ctx->source->rows,
                                      ctx->source->cols,
                                      unknowns(ctx->options->dof),
                                      omp_get_max_threads(),
                                      misfit_row,
                                      gather_blocks,
                                      warn_if_degenerate};
    estimate_transform_uncertainty(&src, out);
}
