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

static void set_pass_transform(struct icp_context *ctx, const struct rigid_params *params)
{
    ctx->params = *params;
    rotation_trig_of(params, &ctx->trig);
}

/* 0 when the level ends: too few correspondences, singular equations, an
 * update below the tolerance or an RMSE that no longer moves; step tells
 * which, and what the iteration found. */
int icp_iteration(struct icp_context *ctx, struct rigid_params *params, int level, int iter,
                  double *previous_rmse, FILE *stats, struct icp_step *step)
{
    set_pass_transform(ctx, params);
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

/* ---- runs that would solve nothing ---- */

/* The tally of the finest level's cells under params, with the median
 * height difference of those within the slope gate; returns how many
 * differences there are, which are left at the start of the residual
 * array. */
static int64_t tally_finest_level(struct icp_context *ctx, const struct rigid_params *params,
                                  struct correspondence_tally *tally)
{
    icp_context_set_stride(ctx, level_stride(ctx->options->stride, 0));
    set_pass_transform(ctx, params);
    tally_sampled_cells(ctx, tally);
    int64_t count;
    tally->median_dh =
        median_of_values(ctx->residuals, sampled_rows(ctx) * sampled_cols(ctx), &count);
    return count;
}

/* Whether the first iteration of some level would find enough
 * correspondences under params; a level that finds too few leaves the
 * transform to the next as it was. */
static int some_level_finds_enough(struct icp_context *ctx, const struct rigid_params *params)
{
    const struct icp_options *o = ctx->options;
    set_pass_transform(ctx, params);
    for (int level = level_count(o->levels) - 1; level >= 0; level--) {
        icp_context_set_stride(ctx, level_stride(o->stride, level));
        if (finds_enough_correspondences(ctx))
            return 1;
    }
    return 0;
}

/* How many of values[0..n) lie within distance of centre. */
static int64_t count_near(const double *values, int64_t n, double centre, double distance)
{
    int64_t near = 0;
    for (int64_t i = 0; i < n; i++)
        near += fabs(values[i] - centre) <= distance;
    return near;
}

/* Heights above two vertical references (a geoid and the ellipsoid) differ
 * by tens of metres, beyond distance_max, and then no level finds a
 * correspondence. Where the source overlaps the reference and its height
 * differences lie mostly within distance_max of their median, the ICP
 * then starts from that median; an offset that explains less (heights in
 * another unit differ by a factor) is left to the failure it leads to. A
 * run that some level finds correspondences for keeps its start. */
/* A height to the millimetre, or in exponent form when that would run to
 * hundreds of digits (a wild init_dz). */
static void height_text(double value, char *text, size_t size)
{
    snprintf(text, size, fabs(value) < 1e9 ? "%.3f" : "%.6g", value);
}

static void start_from_median_offset(struct icp_context *ctx, struct rigid_params *params)
{
    const struct icp_options *o = ctx->options;
    if (o->max_iterations <= 0 || !(o->distance_max > 0.0) ||
        some_level_finds_enough(ctx, params))
        return;
    struct correspondence_tally tally;
    const int64_t overlap = tally_finest_level(ctx, params, &tally);
    if (overlap < MIN_CORRESPONDENCES || !(fabs(tally.median_dh) > o->distance_max))
        return;
    if (2 * count_near(ctx->residuals, overlap, tally.median_dh, o->distance_max) < overlap)
        return;
    params->tz -= tally.median_dh;
    char median[64], start[64];
    height_text(tally.median_dh, median, sizeof median);
    height_text(params->tz, start, sizeof start);
    G_message(_("No level finds correspondences within distance_max=%g m, but the median height "
                "difference of the %lld cells where the source overlaps the reference is %s "
                "m: the ICP starts from tz=%s m."),
              o->distance_max, (long long)overlap, median, start);
}

/* Starved: the finest level found too few correspondences before it
 * solved an update; always singular: no iteration of any level solved
 * one, and the finest met singular normal equations. */
static enum icp_failure failure_of(const struct icp_summary *summary,
                                   const struct icp_step *final)
{
    int updates = 0;
    for (int level = 0; level < summary->levels; level++)
        updates += summary->iterations[level];
    if (final->end == ICP_TOO_FEW && summary->iterations[summary->levels - 1] == 0)
        return ICP_STARVED;
    if (final->end == ICP_SINGULAR && updates == 0)
        return ICP_ALWAYS_SINGULAR;
    return ICP_SOLVED;
}

void require_solved_transform(const struct icp_summary *summary,
                              const struct icp_options *options, const struct grid_info *grid)
{
    if (summary->failure == ICP_ALWAYS_SINGULAR)
        G_fatal_error(_("The ICP solved no update: the normal equations were singular at every "
                        "iteration. The reference is too flat where the source meets it (or the "
                        "correspondences too alike) to tell the transform. Nothing was written."));
    if (summary->failure != ICP_STARVED)
        return;
    const struct correspondence_tally *t = &summary->shortfall;
    const int stride = level_stride(options->stride, 0);
    if (t->sampled < MIN_CORRESPONDENCES)
        G_fatal_error(_("Too few correspondences at the finest level to solve the transform: it "
                        "samples %lld cells of the %d x %d cells of the region at stride %d, and "
                        "needs %d correspondences. Nothing was written."),
                      (long long)t->sampled, grid->rows, grid->cols, stride,
                      (int)MIN_CORRESPONDENCES);
    if (t->with_height < MIN_CORRESPONDENCES)
        G_fatal_error(_("Too few correspondences at the finest level to solve the transform: the "
                        "source <%s> has a height in %lld of the %lld cells sampled at stride %d "
                        "(all null, or outside the region). Nothing was written."),
                      options->source, (long long)t->with_height, (long long)t->sampled, stride);
    if (t->in_mask < MIN_CORRESPONDENCES)
        G_fatal_error(_("Too few correspondences at the finest level to solve the transform: the "
                        "mask <%s> is set in %lld of the %lld sampled cells where the source has "
                        "a height. Nothing was written."),
                      options->mask, (long long)t->in_mask, (long long)t->with_height);
    if (t->on_reference < MIN_CORRESPONDENCES)
        G_fatal_error(_("Too few correspondences at the finest level to solve the transform: "
                        "moved by the transform, %lld of the %lld sampled source cells land "
                        "among 2 x 2 reference cells with heights (the region has %d x %d "
                        "cells). The source does not overlap the reference in the region, or "
                        "the transform (the initial one, or as the coarser levels left it) "
                        "moves it off. Nothing was written."),
                      (long long)t->on_reference, (long long)t->in_mask, grid->rows, grid->cols);
    if (t->below_slope < MIN_CORRESPONDENCES)
        G_fatal_error(_("Too few correspondences at the finest level to solve the transform: "
                        "slope_max=%g leaves %lld of the %lld sampled source cells that land on "
                        "the reference. Nothing was written."),
                      options->slope_max, (long long)t->below_slope, (long long)t->on_reference);
    if (t->finite_residual < MIN_CORRESPONDENCES)
        G_fatal_error(_("Too few correspondences at the finest level to solve the transform: "
                        "the residuals of %lld of the %lld sampled source cells that land on "
                        "the reference are finite: its heights are so extreme that its surface "
                        "normals overflow (a wrong nodata value, or heights in another unit). "
                        "Nothing was written."),
                      (long long)t->finite_residual, (long long)t->below_slope);
    G_fatal_error(_("Too few correspondences at the finest level to solve the transform: %lld "
                    "of the %lld sampled source cells that land on the reference lie within "
                    "distance_max=%g m of it; their median height difference (moved source - "
                    "reference) is %.3f m. Are the heights in different units, or is init_dz of "
                    "the wrong sign (tz is added to the source's heights)? Nothing was "
                    "written."),
                  (long long)t->within_distance, (long long)t->finite_residual,
                  options->distance_max, t->median_dh);
}

/* A finest level that ended before the transform converged, after
 * iterations that updated it, leaves a last estimate; the warning tells it
 * from a converged one. With no iteration to run nothing was to converge. */
static void warn_unconverged(const struct icp_options *options, const struct icp_step *final,
                             int updates)
{
    if (options->max_iterations <= 0)
        return;
    if (final->end == ICP_GOES_ON)
        G_warning(_("The finest level stopped at its iteration limit (max_iterations=%d) before "
                    "the transform converged: the transform is its last estimate, and its "
                    "interval that of a fit that did not converge."),
                  options->max_iterations);
    else if (final->end == ICP_TOO_FEW)
        G_warning(_("The finest level ended at iteration %d on too few correspondences, before "
                    "the transform converged: the transform is its last estimate."),
                  updates);
    else if (final->end == ICP_SINGULAR)
        G_warning(_("The finest level ended at iteration %d on singular normal equations, "
                    "before the transform converged: the transform is its last estimate."),
                  updates);
}

int icp_solve(const struct raster_buf *reference, const struct normal_field *normals,
              const struct raster_buf *source, const struct raster_buf *mask,
              const struct grid_info *grid, const struct icp_options *options,
              struct rigid_params *params, FILE *stats, struct icp_summary *summary)
{
    struct icp_context ctx;
    icp_context_init(&ctx, reference, normals, source, mask, grid, options);

    memset(summary, 0, sizeof *summary);
    start_from_median_offset(&ctx, params);
    struct icp_step final;
    for (int level = level_count(options->levels) - 1; level >= 0; level--) {
        icp_context_set_stride(&ctx, level_stride(options->stride, level));
        summary->iterations[summary->levels++] = run_level(&ctx, params, level, stats, &final);
    }
    /* The finest level runs last; when its last iteration updated the
     * transform, the work arrays still hold that iteration's
     * correspondences. */
    summary->converged = final.end == ICP_SMALL_UPDATE || final.end == ICP_STEADY_RMSE;
    summary->failure = failure_of(summary, &final);
    if (summary->failure == ICP_STARVED)
        tally_finest_level(&ctx, params, &summary->shortfall);
    if (summary->failure == ICP_SOLVED)
        warn_unconverged(options, &final, summary->iterations[summary->levels - 1]);
    if (final.updated) {
        estimate_icp_uncertainty(&ctx, &final, &summary->uncertainty);
        summary->has_uncertainty = 1;
    }
    icp_context_release(&ctx);
    return 0;
}
