/* Correspondences of one ICP iteration: the reference sampler, the
 * correspondence rule, and the collection pass that applies the rule to
 * every sampled source cell, matching a row's cells a block at a time;
 * and the tally of where the rule leaves the cells of a level. */
#include <math.h>
#include <omp.h>

#include <algorithm>

#include "hg_memory.h"
#include "icp_internal.h"
#include "hg_grid.h"

/* ---- reference sampler ---- */

/* Each row blend is rounded to float before the final blend. */
static inline float blend_float(const float *v, int cols, const struct bilinear_cell *cell)
{
    const float *p = v + cell->index;
    const float top = (float)((1.0 - cell->tx) * p[0] + cell->tx * p[1]);
    const float bottom = (float)((1.0 - cell->tx) * p[cols] + cell->tx * p[cols + 1]);
    return (float)((1.0 - cell->ty) * top + cell->ty * bottom);
}

/* The reference values at a located cell; 0 when a corner height is null.
 * slope may be NULL when the caller has no use for it. */
static inline int sample_at_cell(const struct raster_buf *reference,
                                 const struct normal_field *normals, int cols,
                                 const struct bilinear_cell *cell, double *h, float *nx,
                                 float *ny, float *nz, float *slope)
{
    double height;
    if (!blend_height(reference->values, cols, cell, &height))
        return 0;
    *h = height;
    *nx = blend_float(normals->nx, cols, cell);
    *ny = blend_float(normals->ny, cols, cell);
    *nz = blend_float(normals->nz, cols, cell);
    if (slope)
        *slope = blend_float(normals->slope, cols, cell);
    return 1;
}

int bilinear_sample_xy_all(const struct raster_buf *reference, const struct normal_field *normals,
                           const struct grid_info *grid, double x, double y, double *h,
                           float *nx, float *ny, float *nz, float *slope)
{
    struct bilinear_cell cell;
    return locate_bilinear_cell(grid, x, y, &cell) &&
           sample_at_cell(reference, normals, grid->cols, &cell, h, nx, ny, nz, slope);
}

/* ---- the correspondence rule ---- */

/* What the accumulation pass needs beyond the cell's position and height. */
struct correspondence {
    float nx, ny, nz; /* blended reference normal below the moved point */
    double r;         /* point-to-plane residual */
};

/* The correspondence rule up to where the moved cell lands on the
 * reference grid, for the cell at col of a row whose heights, mask bytes
 * (or NULL) and rotation are given; 0 when it is no correspondence
 * already. dof is a constant that agrees with the options. */
template <int dof>
static inline int land_source_cell(const struct icp_context *ctx, const double *heights,
                                   const unsigned char *mask, const struct rotation_row *rotation,
                                   int64_t col, struct bilinear_cell *cell, double *Z)
{
    const double z = heights[col];
    if (isnan(z))
        return 0;
    if (mask && !mask[col])
        return 0;
    double X, Y;
    rot_apply_row(&ctx->params, &ctx->trig, rotation, dof, ctx->cx, ctx->cy,
                  hg_col_centre(ctx->grid, (double)col), z, &X, &Y, Z);
    return locate_bilinear_cell(ctx->grid, X, Y, cell);
}

/* The rest of the rule, for a cell that landed with moved height Z.
 *
 * A residual that is not finite can only come from infinite heights; it
 * would poison the normal equations and has no place in the ordering that
 * trimming needs, so such a cell is no correspondence. */
static inline int match_landed_cell(const struct icp_context *ctx,
                                    const struct bilinear_cell *cell, double Z,
                                    struct correspondence *c)
{
    const int slope_gate = slope_gate_on(ctx->options);
    double h;
    float slope;
    if (!sample_at_cell(ctx->reference, ctx->normals, ctx->grid->cols, cell, &h, &c->nx, &c->ny,
                        &c->nz, slope_gate ? &slope : NULL))
        return 0;
    if (slope_gate && (double)slope > ctx->options->slope_max)
        return 0;

    c->r = (double)c->nx * 0.0 + (double)c->ny * 0.0 + (double)c->nz * (Z - h);
    if (ctx->options->distance_max > 0.0 && fabs(c->r) > ctx->options->distance_max)
        return 0;
    if (!isfinite(c->r))
        return 0;
    return 1;
}

/* ---- block matching ---- */

/* The cells of a sampled row are matched a block at a time in two sweeps,
 * where each cell lands on the reference grid, then the reference values
 * there, so that the work of neighbouring cells overlaps (the time per
 * iteration in bench/elevalign_phases.cpp shows why). */
enum { MATCH_BLOCK = 32 };

struct landing_block {
    struct bilinear_cell cell[MATCH_BLOCK];
    double Z[MATCH_BLOCK];            /* moved height */
    unsigned char lands[MATCH_BLOCK]; /* 0: no correspondence already */
};

/* Asks for the reference lines that matching a located cell will read, a
 * block ahead of the reads. Forced inline, so that the prefetches are
 * issued in the matching loop itself whatever the inlining heuristics
 * decide (bench/elevalign_phases.cpp times the iterations). */
__attribute__((always_inline)) static inline void prefetch_cell(const struct icp_context *ctx,
                                                                const struct bilinear_cell *cell)
{
    const int64_t i = cell->index, below = i + ctx->grid->cols;
    __builtin_prefetch(ctx->reference->values + i);
    __builtin_prefetch(ctx->reference->values + below);
    __builtin_prefetch(ctx->normals->nx + i);
    __builtin_prefetch(ctx->normals->nx + below);
    __builtin_prefetch(ctx->normals->ny + i);
    __builtin_prefetch(ctx->normals->ny + below);
    __builtin_prefetch(ctx->normals->nz + i);
    __builtin_prefetch(ctx->normals->nz + below);
}

/* Keeps r (NaN: no correspondence) and the blended normal of every cell
 * of sampled row j, and counts the magnitudes of its correspondences. */
template <int dof>
static void collect_sampled_row(const struct icp_context *shared, int64_t j, int64_t *histogram)
{
    /* The sweeps read the context, the grid and the options through copies
     * of their own: a store to the work arrays might otherwise change the
     * doubles of the grid, the transform or the gates, and all of them
     * would be read again for every cell. */
    struct icp_context local = *shared;
    const struct grid_info grid = *shared->grid;
    const struct icp_options options = *shared->options;
    local.grid = &grid;
    local.options = &options;
    const struct icp_context *ctx = &local;

    const int64_t n_cols = sampled_cols(ctx);
    const int64_t row = j * ctx->stride;
    const double *heights = ctx->source->values + row * ctx->source->cols;
    const unsigned char *mask = ctx->mask ? ctx->mask + row * ctx->source->cols : NULL;
    struct rotation_row rotation;
    rotation_row_of(&ctx->trig, ctx->cy, hg_row_centre(ctx->grid, (double)row), &rotation);
    double *residuals = ctx->residuals + j * n_cols;
    float *nx = ctx->sampled_nx + j * n_cols;
    float *ny = ctx->sampled_ny + j * n_cols;
    float *nz = ctx->sampled_nz + j * n_cols;
    struct landing_block block;
    for (int64_t k0 = 0; k0 < n_cols; k0 += MATCH_BLOCK) {
        const int m = (int)std::min<int64_t>(MATCH_BLOCK, n_cols - k0);
        for (int b = 0; b < m; b++) {
            block.lands[b] = (unsigned char)land_source_cell<dof>(
                ctx, heights, mask, &rotation, (k0 + b) * ctx->stride, &block.cell[b], &block.Z[b]);
            if (block.lands[b])
                prefetch_cell(ctx, &block.cell[b]);
        }
        for (int b = 0; b < m; b++) {
            const int64_t k = k0 + b;
            struct correspondence c;
            if (!block.lands[b] || !match_landed_cell(ctx, &block.cell[b], block.Z[b], &c)) {
                residuals[k] = NAN;
                continue;
            }
            residuals[k] = c.r;
            nx[k] = c.nx;
            ny[k] = c.ny;
            nz[k] = c.nz;
            histogram[magnitude_bin(fabs(c.r))]++;
        }
    }
}

/* Each thread counts the magnitudes of its correspondences in its own
 * histogram, one of MAGNITUDE_BINS counts per possible thread, zeroed.
 * Returns the team size. */
int collect_residuals(const struct icp_context *ctx, int64_t *histograms)
{
    const int64_t n_rows = sampled_rows(ctx);
    int team = 1;

#pragma omp parallel
    {
        const int t = omp_get_thread_num();
        int64_t *histogram = histograms + (size_t)t * MAGNITUDE_BINS;
        if (t == 0)
            team = omp_get_num_threads();
#pragma omp for schedule(static)
        for (int64_t j = 0; j < n_rows; j++) {
            hg_work_check();
            if (ctx->options->dof == 6)
                collect_sampled_row<6>(ctx, j, histogram);
            else
                collect_sampled_row<4>(ctx, j, histogram);
        }
    }
    return team;
}

/* ---- the tally of a level ---- */

/* The counts of sampled row j into t, in the order of the rule; dh holds
 * the height difference of the row's cells within the slope gate, NaN
 * elsewhere. */
static void tally_sampled_row(const struct icp_context *ctx, int64_t j,
                              struct correspondence_tally *t, double *dh)
{
    const int64_t n_cols = sampled_cols(ctx);
    const int64_t row = j * ctx->stride;
    const double *heights = ctx->source->values + row * ctx->source->cols;
    const unsigned char *mask = ctx->mask ? ctx->mask + row * ctx->source->cols : NULL;
    const int slope_gate = slope_gate_on(ctx->options);
    struct rotation_row rotation;
    rotation_row_of(&ctx->trig, ctx->cy, hg_row_centre(ctx->grid, (double)row), &rotation);
    for (int64_t k = 0; k < n_cols; k++) {
        const int64_t col = k * ctx->stride;
        const double z = heights[col];
        dh[k] = NAN;
        t->sampled++;
        if (isnan(z))
            continue;
        t->with_height++;
        if (mask && !mask[col])
            continue;
        t->in_mask++;
        double X, Y, Z, h;
        float nx, ny, nz, slope;
        struct bilinear_cell cell;
        rot_apply_row(&ctx->params, &ctx->trig, &rotation, ctx->options->dof, ctx->cx, ctx->cy,
                      hg_col_centre(ctx->grid, (double)col), z, &X, &Y, &Z);
        if (!locate_bilinear_cell(ctx->grid, X, Y, &cell) ||
            !sample_at_cell(ctx->reference, ctx->normals, ctx->grid->cols, &cell, &h, &nx, &ny,
                            &nz, slope_gate ? &slope : NULL))
            continue;
        t->on_reference++;
        if (slope_gate && (double)slope > ctx->options->slope_max)
            continue;
        t->below_slope++;
        if (isfinite(Z - h))
            dh[k] = Z - h;
        if (!isfinite((double)nx * 0.0 + (double)ny * 0.0 + (double)nz * (Z - h)))
            continue;
        t->finite_residual++;
        struct correspondence c;
        if (match_landed_cell(ctx, &cell, Z, &c))
            t->within_distance++;
    }
}

void tally_sampled_cells(const struct icp_context *ctx, struct correspondence_tally *tally)
{
    const int64_t n_rows = sampled_rows(ctx), n_cols = sampled_cols(ctx);
    int64_t sampled = 0, with_height = 0, in_mask = 0, on_reference = 0, below_slope = 0,
            finite_residual = 0, within_distance = 0;
#pragma omp parallel for schedule(static)                                                 \
    reduction(+ : sampled, with_height, in_mask, on_reference, below_slope, finite_residual, \
                  within_distance)
    for (int64_t j = 0; j < n_rows; j++) {
        hg_work_check();
        struct correspondence_tally t = {0, 0, 0, 0, 0, 0, 0, NAN};
        tally_sampled_row(ctx, j, &t, ctx->residuals + j * n_cols);
        sampled += t.sampled;
        with_height += t.with_height;
        in_mask += t.in_mask;
        on_reference += t.on_reference;
        below_slope += t.below_slope;
        finite_residual += t.finite_residual;
        within_distance += t.within_distance;
    }
    *tally = {sampled,     with_height,     in_mask,         on_reference,
              below_slope, finite_residual, within_distance, NAN};
}
