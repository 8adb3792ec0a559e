/* Multi-scale, trimmed, Huber-weighted point-to-plane ICP: the levels from
 * coarse to fine, and the iteration whose steps (correspondences and the
 * trimming threshold, the normal equations and their solve, the update)
 * live in files of their own; the exits of a level are here. */
#include <assert.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "icp_internal.h"
#include "hg_memory.h"
#include "hg_progress.h"
#include "hg_maps.h"

/* No grid has 2^31 rows or columns, so from this level on every level
 * samples only cell (0, 0) and ends at once: further levels change nothing. */
static const int MAX_LEVELS = ICP_MAX_LEVELS;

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
    ctx->residuals = (double *)hg_malloc_cells(samples, sizeof(double));
    ctx->sampled_nx = (float *)hg_malloc_cells(samples, sizeof(float));
    ctx->sampled_ny = (float *)hg_malloc_cells(samples, sizeof(float));
    ctx->sampled_nz = (float *)hg_malloc_cells(samples, sizeof(float));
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

static int ends_level(struct icp_step *step, enum icp_end end)
{
    step->end = end;
    return end == ICP_GOES_ON;
}

/* 0 when the level ends: too few correspondences, singular equations, an
 * update below the tolerance or an RMSE that no longer moves; step tells
 * which, and what the iteration found. */
int icp_iteration(struct icp_context *ctx, struct rigid_params *params, int level, int iter,
                  double *previous_rmse, FILE *stats, struct icp_step *step)
{
    ctx->params = *params;
    rotation_trig_of(params, &ctx->trig);
    step->updated = 0;

    double threshold;
    if (!find_trim_threshold(ctx, &threshold)) {
        G_warning(_("Too few correspondences at level %d, iter %d"), level, iter);
        return ends_level(step, ICP_TOO_FEW);
    }
    double delta[6], rmse;
    int64_t inliers;
    if (solve_update(ctx, threshold, delta, &rmse, &inliers) != 0) {
        G_warning(_("Singular normal equations at level %d iter %d"), level, iter);
        return ends_level(step, ICP_SINGULAR);
    }
    apply_update(params, delta, ctx->options->dof);
    step->updated = 1;
    step->rmse = rmse;
    step->inliers = inliers;
    step->threshold = threshold;
    memcpy(step->delta, delta, sizeof step->delta);

    const double norm = update_norm(delta, unknowns(ctx->options->dof));
    if (stats)
        fprintf(stats, "level=%d iter=%d rmse=%.6f delta=%.6g inliers=%ld\n", level, iter, rmse,
                norm, (long)inliers);
    if (norm < ctx->options->tolerance)
        return ends_level(step, ICP_SMALL_UPDATE);
    if (fabs(*previous_rmse - rmse) < 1e-9)
        return ends_level(step, ICP_STEADY_RMSE);
    *previous_rmse = rmse;
    return ends_level(step, ICP_GOES_ON);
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

/* The line of a level: its iterations that updated the transform, and the
 * RMSE and inliers of the last of them. */
static void report_level(int level, int updates, const struct icp_step *last)
{
    if (updates == 0)
        G_message(_("Level %d: no iteration updated the transform"), level);
    else
        G_message(_("Level %d: %d iterations, final RMSE %.4f %s, %lld inliers"), level, updates,
                  last->rmse, hg_run_unit(), (long long)last->inliers);
}

/* One level's iterations, until an exit or max_iterations; a terminal shows
 * them against that limit. Returns how many updated the transform; final is
 * the level's last iteration (its end tells how the level ended). */
static int run_level(struct icp_context *ctx, struct rigid_params *params, int level, FILE *stats,
                     struct icp_step *final)
{
    const int max_iterations = ctx->options->max_iterations;
    double previous_rmse = 1e100;
    struct icp_step step, last = {0, NAN, 0, ICP_GOES_ON, NAN, {0, 0, 0, 0, 0, 0}};
    int updates = 0;
    *final = last;
    hg_progress(0, max_iterations);
    for (int i = 0; i < max_iterations; i++) {
        const int more = icp_iteration(ctx, params, level, i, &previous_rmse, stats, &step);
        *final = step;
        if (step.updated) {
            updates++;
            last = step;
        }
        hg_progress(i + 1, max_iterations);
        if (!more)
            break;
    }
    hg_progress(max_iterations, max_iterations);
    report_level(level, updates, &last);
    return updates;
}

int icp_solve(const struct raster_buf *reference, const struct normal_field *normals,
              const struct raster_buf *source, const struct raster_buf *mask,
              const struct grid_info *grid, const struct icp_options *options,
              struct rigid_params *params, FILE *stats, struct icp_summary *summary)
{
    struct icp_context ctx;
    icp_context_init(&ctx, reference, normals, source, mask, grid, options);

    memset(summary, 0, sizeof *summary);
    struct icp_step final;
    for (int level = level_count(options->levels) - 1; level >= 0; level--) {
        icp_context_set_stride(&ctx, level_stride(options->stride, level));
        summary->iterations[summary->levels++] = run_level(&ctx, params, level, stats, &final);
    }
    /* The finest level runs last; when its last iteration updated the
     * transform, the work arrays still hold that iteration's
     * correspondences. */
    summary->converged = final.end == ICP_SMALL_UPDATE || final.end == ICP_STEADY_RMSE;
    if (final.updated) {
        estimate_icp_uncertainty(&ctx, &final, &summary->uncertainty);
        summary->has_uncertainty = 1;
    }
    icp_context_release(&ctx);
    return 0;
}
