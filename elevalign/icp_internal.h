/* Inside elevalign's ICP: the inline kernels of the rigid transform and
 * the magnitude bins, the work arrays one iteration shares across its
 * steps, and the steps themselves. The final resampling shares the
 * rotation. */
#ifndef ELEVALIGN_ICP_INTERNAL_H
#define ELEVALIGN_ICP_INTERNAL_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "elevalign.h"
#include "hg_grid.h"

/* ---- output (resample.cpp) ---- */

/* Rows of the output computed and written at a time. */
enum { RESAMPLE_BAND_ROWS = 64 };

/* ---- rigid transform (rigid.cpp) ---- */

/* Sines and cosines of the three angles of a rigid_params. */
struct rotation_trig {
    double cos_yaw, sin_yaw;
    double cos_roll, sin_roll;
    double cos_pitch, sin_pitch;
};

void rotation_trig_of(const struct rigid_params *params, struct rotation_trig *trig);

/* What the rotation of a point takes from its y alone, so that the cells
 * of a row can share it. */
struct rotation_row {
    double dy_sin; /* (y - cy) * sin(yaw) */
    double dy_cos; /* (y - cy) * cos(yaw) */
};

static inline void rotation_row_of(const struct rotation_trig *trig, double cy, double y,
                                   struct rotation_row *row)
{
    const double dy = y - cy;
    row->dy_sin = dy * trig->sin_yaw;
    row->dy_cos = dy * trig->cos_yaw;
}

/* The rigid transform of (x, y, z) whose row part is row. */
static inline void rot_apply_row(const struct rigid_params *params,
                                 const struct rotation_trig *trig, const struct rotation_row *row,
                                 int dof, double cx, double cy, double x, double z, double *X,
                                 double *Y, double *Z)
{
    const double dx = x - cx;
    const double xr = dx * trig->cos_yaw - row->dy_sin;
    const double yr = dx * trig->sin_yaw + row->dy_cos;
    if (dof != 6) {
        *X = params->tx + (xr + cx);
        *Y = params->ty + (yr + cy);
        *Z = params->tz + z;
        return;
    }
    const double y2 = trig->cos_roll * yr - trig->sin_roll * z;
    const double z2 = trig->sin_roll * yr + trig->cos_roll * z;
    const double x3 = trig->cos_pitch * xr + trig->sin_pitch * z2;
    const double z3 = -trig->sin_pitch * xr + trig->cos_pitch * z2;
    *X = params->tx + (x3 + cx);
    *Y = params->ty + (y2 + cy);
    *Z = params->tz + z3;
}

static inline void rot_apply_trig(const struct rigid_params *params,
                                  const struct rotation_trig *trig, int dof, double cx, double cy,
                                  double x, double y, double z, double *X, double *Y, double *Z)
{
    struct rotation_row row;
    rotation_row_of(trig, cy, y, &row);
    rot_apply_row(params, trig, &row, dof, cx, cy, x, z, X, Y, Z);
}

/* ---- one iteration's context (icp.cpp) ---- */

/* What one ICP pass over the sampled source cells reads. */
struct icp_context {
    const struct raster_buf *reference;
    const struct normal_field *normals;
    const struct raster_buf *source;
    const unsigned char *mask; /* NULL: every cell may be used */
    const struct grid_info *grid;
    const struct icp_options *options;
    struct rigid_params params; /* transform at the start of the iteration */
    struct rotation_trig trig;
    double cx, cy;              /* rotation centre */
    int64_t stride;             /* of the level, in cells; set by icp_context_set_stride */
    /* Work arrays for capacity sampled cells, enough for the finest level
     * (it samples the most) and reused by every iteration of every level:
     * what the collection pass learns about each sampled cell, in row-major
     * order of the sampled grid, for the accumulation pass to reuse.
     * Released by icp_context_release. */
    int64_t capacity;
    double *residuals; /* r, NaN: no correspondence */
    /* The blended normal of each correspondence, one array per component:
     * stored side by side they were miscompiled (see the iteration test). */
    float *sampled_nx;
    float *sampled_ny;
    float *sampled_nz;
};

void icp_context_init(struct icp_context *ctx, const struct raster_buf *reference,
                      const struct normal_field *normals, const struct raster_buf *source,
                      const struct raster_buf *mask, const struct grid_info *grid,
                      const struct icp_options *options);
/* The stride of the level to come; its sampled grid must fit the work
 * arrays. */
void icp_context_set_stride(struct icp_context *ctx, int64_t stride);
void icp_context_release(struct icp_context *ctx);

static inline int64_t sampled_rows(const struct icp_context *ctx)
{
    return (ctx->source->rows + ctx->stride - 1) / ctx->stride;
}

static inline int64_t sampled_cols(const struct icp_context *ctx)
{
    return (ctx->source->cols + ctx->stride - 1) / ctx->stride;
}

/* Where source cell (row, col) with height z lands under the iteration's
 * transform with dof degrees of freedom (the options' dof, or a constant
 * that agrees with it where the caller knows it). */
static inline void move_source_cell(const struct icp_context *ctx, int dof, int64_t row,
                                    int64_t col, double z, double *X, double *Y, double *Z)
{
    const struct grid_info *g = ctx->grid;
    const double x = hg_col_centre(g, (double)col);
    const double y = hg_row_centre(g, (double)row);
    rot_apply_trig(&ctx->params, &ctx->trig, dof, ctx->cx, ctx->cy, x, y, z, X, Y, Z);
}

static inline int unknowns(int dof)
{
    return dof == 6 ? 6 : 4;
}

int level_count(int levels);
int level_stride(int stride, int level);

/* Why an iteration ended its level, if it did. */
enum icp_end { ICP_GOES_ON, ICP_TOO_FEW, ICP_SINGULAR, ICP_SMALL_UPDATE, ICP_STEADY_RMSE };

/* What one iteration did: when it updated the transform, the RMSE and the
 * inliers of its statistics line, and the trimming threshold and update
 * that it solved. */
struct icp_step {
    int updated;
    double rmse;
    int64_t inliers;
    enum icp_end end;
    double threshold;
    double delta[6];
};

int icp_iteration(struct icp_context *ctx, struct rigid_params *params, int level, int iter,
                  double *previous_rmse, FILE *stats, struct icp_step *step);

/* ---- correspondences (correspondences.cpp) ---- */

/* Magnitude bins: the sign bit (always 0), the exponent and the four
 * leading mantissa bits. Non-negative doubles order as their bit patterns
 * do, so the bins are ordered ranges of magnitude; every finite magnitude
 * falls below the bins of infinity and NaN. */
enum { MAGNITUDE_BINS = 1 << 15 };

static inline int magnitude_bin(double magnitude)
{
    uint64_t bits;
    memcpy(&bits, &magnitude, sizeof bits);
    return (int)(bits >> 48);
}

int bilinear_sample_xy_all(const struct raster_buf *reference, const struct normal_field *normals,
                           const struct grid_info *grid, double x, double y, double *h,
                           float *nx, float *ny, float *nz, float *slope);
int collect_residuals(const struct icp_context *ctx, int64_t *histograms);
/* The tally of the cells sampled at the context's stride under its
 * transform (median_dh left NaN); the residual array gets the height
 * difference of each cell within the slope gate, NaN for the others. */
void tally_sampled_cells(const struct icp_context *ctx, struct correspondence_tally *tally);

/* ---- trimming threshold (trimming.cpp) ---- */

/* Fewer correspondences than this end a level: too few to trim. */
enum { MIN_CORRESPONDENCES = 32 };

int cmp_double(const void *a, const void *b);
int64_t trim_count(int64_t count, double trim);
double kth_smallest_magnitude(const double *residuals, int64_t n, const int64_t *histogram,
                              int64_t k);
int find_trim_threshold(const struct icp_context *ctx, double *threshold);
/* Whether the collection pass finds enough correspondences to trim. */
int finds_enough_correspondences(const struct icp_context *ctx);
/* The median of the values of values[0..n) that are not NaN (NaN without
 * any), and their count; the array is reordered. */
double median_of_values(double *values, int64_t n, int64_t *count);

/* ---- normal equations and solve (normal_equations.cpp, linalg.cpp) ---- */

/* The normal equations of an iteration, or of one block of its sampled
 * rows: A is n x n, row-major, for n unknowns. */
struct normal_slot {
    double A[36];
    double b[6];
    double sum;
    int64_t count;
};

double huber_weight(double abs_r, double huber);
void gather_block_normal_equations(const struct icp_context *ctx, double threshold,
                                   struct block_sums *blocks);
double correspondence_score(const struct icp_context *ctx, int64_t j, int64_t k, double threshold,
                            const double delta[6]);
int solve_update(const struct icp_context *ctx, double threshold, double delta[6], double *rmse,
                 int64_t *inliers);
int solve_linear_system(int n, double *A, double *b, double *x);

/* ---- the interval of the transform (intervals.cpp) ---- */

void estimate_icp_uncertainty(const struct icp_context *ctx, const struct icp_step *last,
                              struct transform_uncertainty *out);

#endif
