/* Multi-scale, trimmed, Huber-weighted point-to-plane ICP: the levels from
 * coarse to fine, and the iteration whose steps (correspondences and the
 * trimming threshold, the normal equations and their solve, the update)
 * live in files of their own; the exits of a level are here. */
#include <assert.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "icp_internal.h"

/* No grid has 2^31 rows or columns, so from this level on every level
 * samples only cell (0, 0) and ends at once: further levels change nothing. */
static const int MAX_LEVELS = 32;

/* ---- context ---- */

static int64_t sample_count(const struct raster_buf *source, int64_t stride)
{
    return ((source->rows + stride - 1) / stride) * ((source->cols + stride - 1) / stride);
}

void icp_context_init(struct icp_context *ctx, const struct raster_buf *reference,
                      const struct normal_field *normals, const struct raster_buf *source,
                      const struct raster_buf *mask, const struct grid_info *grid,
                      const struct icp_options *options)
{
    assert(normals->slope || !slope_gate_on(options));
    memset(ctx, 0, sizeof *ctx);
    /* The finest level samples the most cells; every level fits its arrays. */
    const int64_t finest = level_stride(options->stride, 0);
    const int64_t samples = sample_count(source, finest);
    ctx->capacity = samples;
    ctx->residuals = (double *)G_malloc_cells(samples, sizeof(double));
    ctx->sampled_nx = (float *)G_malloc_cells(samples, sizeof(float));
    ctx->sampled_ny = (float *)G_malloc_cells(samples, sizeof(float));
    ctx->sampled_nz = (float *)G_malloc_cells(samples, sizeof(float));
    ctx->reference = reference;
    ctx->normals = normals;
    ctx->source = source;
    ctx->mask = mask ? mask->mask : NULL;
    ctx->grid = grid;
    ctx->options = options;
    ctx->cx = 0.5 * (grid->west + grid->east);
    ctx->cy = 0.5 * (grid->south + grid->north);
    ctx->stride = finest;
}

void icp_context_set_stride(struct icp_context *ctx, int64_t stride)
{
    assert(stride >= 1 && sample_count(ctx->source, stride) <= ctx->capacity);
    ctx->stride = stride;
}

void icp_context_release(struct icp_context *ctx)
{
    G_free(ctx->residuals);
    G_free(ctx->sampled_nx);
    G_free(ctx->sampled_ny);
    G_free(ctx->sampled_nz);
    ctx->residuals = NULL;
    ctx->sampled_nx = NULL;
    ctx->sampled_ny = NULL;
    ctx->sampled_nz = NULL;
    ctx->capacity = 0;
}

/* ---- one iteration ---- */

static void apply_update(struct rigid_params *params, const double delta[6], int dof)
{
    params->tx += delta[0];
    params->ty += delta[1];
    params->tz += delta[2];
    params->yaw += delta[3];
    if (dof == 6) {
        params->roll += delta[4];
        params->pitch += delta[5];
    }
    clamp_angles(params);
}

static double update_norm(const double delta[6], int n)
{
    double s = 0.0;
    for (int i = 0; i < n; i++)
        s += delta[i] * delta[i];
    return sqrt(s);
}

/* 0 when the level ends: too few correspondences, singular equations, an
 * update below the tolerance or an RMSE that no longer moves. */
int icp_iteration(struct icp_context *ctx, struct rigid_params *params, int level, int iter,
                  double *previous_rmse, FILE *stats)
{
    ctx->params = *params;
    rotation_trig_of(params, &ctx->trig);

    double threshold;
    if (!find_trim_threshold(ctx, &threshold)) {
        G_warning(_("Too few correspondences at level %d, iter %d"), level, iter);
        return 0;
    }
    double delta[6], rmse;
    int64_t inliers;
    if (solve_update(ctx, threshold, delta, &rmse, &inliers) != 0) {
        G_warning(_("Singular normal equations at level %d iter %d"), level, iter);
        return 0;
    }
    apply_update(params, delta, ctx->options->dof);

    const double norm = update_norm(delta, unknowns(ctx->options->dof));
    if (stats)
        fprintf(stats, "level=%d iter=%d rmse=%.6f delta=%.6g inliers=%ld\n", level, iter, rmse,
                norm, (long)inliers);
    if (norm < ctx->options->tolerance)
        return 0;
    if (fabs(*previous_rmse - rmse) < 1e-9)
        return 0;
    *previous_rmse = rmse;
    return 1;
}

/* ---- levels ---- */

int level_count(int levels)
{
    if (levels < 1)
        return 1;
    return std::min(levels, MAX_LEVELS);
}

/* stride * 2^level, saturated at the largest int; 1 for a stride below 1. */
int level_stride(int stride, int level)
{
    if (stride <= 0)
        return 1;
    const int64_t s = (int64_t)stride << std::min(level, MAX_LEVELS - 1);
    return s > INT32_MAX ? INT32_MAX : (int)s;
}

int icp_solve(const struct raster_buf *reference, const struct normal_field *normals,
              const struct raster_buf *source, const struct raster_buf *mask,
              const struct grid_info *grid, const struct icp_options *options,
              struct rigid_params *params, FILE *stats)
{
    struct icp_context ctx;
    icp_context_init(&ctx, reference, normals, source, mask, grid, options);

    for (int level = level_count(options->levels) - 1; level >= 0; level--) {
        icp_context_set_stride(&ctx, level_stride(options->stride, level));
        double previous_rmse = 1e100;
        for (int i = 0; i < options->max_iterations; i++)
            if (!icp_iteration(&ctx, params, level, i, &previous_rmse, stats))
                break;
    }
    icp_context_release(&ctx);
    return 0;
}
