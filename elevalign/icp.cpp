/* Multi-scale, trimmed, Huber-weighted point-to-plane ICP: the rigid
 * transform, the reference sampler, the correspondence rule and the steps
 * of one Gauss-Newton iteration. */
#include <math.h>
#include <omp.h>
#include <string.h>

#include <algorithm>

#include "elevalign.h"

static const double PI = 3.141592653589793;
static const double TWO_PI = 6.283185307179586;
/* Beyond this many turns the step-by-step wrap would take long (or never
 * end, for huge or infinite angles), so a remainder reduces the angle first. */
static const double STEPWISE_WRAP_LIMIT = 16 * TWO_PI;
/* No grid has 2^31 rows or columns, so from this level on every level
 * samples only cell (0, 0) and ends at once: further levels change nothing. */
static const int MAX_LEVELS = 32;
static const int MIN_CORRESPONDENCES = 32;

/* ---- rigid transform ---- */

void rotation_trig_of(const struct rigid_params *params, struct rotation_trig *trig)
{
    trig->cos_yaw = cos(params->yaw);
    trig->sin_yaw = sin(params->yaw);
    trig->cos_roll = cos(params->roll);
    trig->sin_roll = sin(params->roll);
    trig->cos_pitch = cos(params->pitch);
    trig->sin_pitch = sin(params->pitch);
}

static inline void rot_apply_trig(const struct rigid_params *params,
                                  const struct rotation_trig *trig, int dof, double cx, double cy,
                                  double x, double y, double z, double *X, double *Y, double *Z)
{
    const double dx = x - cx;
    const double dy = y - cy;
    const double xr = dx * trig->cos_yaw - dy * trig->sin_yaw;
    const double yr = dx * trig->sin_yaw + dy * trig->cos_yaw;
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

void rot_apply_xy(const struct rigid_params *params, int dof, double cx, double cy,
                  double x, double y, double z, double *X, double *Y, double *Z)
{
    struct rotation_trig trig;
    rotation_trig_of(params, &trig);
    rot_apply_trig(params, &trig, dof, cx, cy, x, y, z, X, Y, Z);
}

/* Into [-pi, pi]; an infinite angle becomes NaN, a NaN stays NaN. */
double wrap_angle(double angle)
{
    if (fabs(angle) > STEPWISE_WRAP_LIMIT)
        angle = fmod(angle, TWO_PI);
    while (angle > PI)
        angle -= TWO_PI;
    while (angle < -PI)
        angle += TWO_PI;
    return angle;
}

void clamp_angles(struct rigid_params *params)
{
    params->yaw = wrap_angle(params->yaw);
    params->roll = wrap_angle(params->roll);
    params->pitch = wrap_angle(params->pitch);
}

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

/* ---- correspondences ---- */

/* What the accumulation pass needs beyond the cell's position and height. */
struct correspondence {
    float nx, ny, nz; /* blended reference normal below the moved point */
    double r;         /* point-to-plane residual */
};

/* The finest level samples the most cells; every level fits its arrays. */
static int64_t finest_sample_count(const struct raster_buf *source,
                                   const struct icp_options *options)
{
    const int64_t s = level_stride(options->stride, 0);
    return ((source->rows + s - 1) / s) * ((source->cols + s - 1) / s);
}

void icp_context_init(struct icp_context *ctx, const struct raster_buf *reference,
                      const struct normal_field *normals, const struct raster_buf *source,
                      const struct raster_buf *mask, const struct grid_info *grid,
                      const struct icp_options *options)
{
    memset(ctx, 0, sizeof *ctx);
    const int64_t samples = finest_sample_count(source, options);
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
    ctx->stride = 1;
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
}

static inline void move_source_cell(const struct icp_context *ctx, int64_t row, int64_t col,
                                    double z, double *X, double *Y, double *Z)
{
    const struct grid_info *g = ctx->grid;
    const double x = Rast_col_centre(g, (double)col);
    const double y = Rast_row_centre(g, (double)row);
    rot_apply_trig(&ctx->params, &ctx->trig, ctx->options->dof, ctx->cx, ctx->cy, x, y, z, X, Y, Z);
}

/* The correspondence rule up to where the moved cell lands on the
 * reference grid; 0 when it is no correspondence already. */
static inline int land_source_cell(const struct icp_context *ctx, int64_t row, int64_t col,
                                   struct bilinear_cell *cell, double *Z)
{
    const int64_t i = row * ctx->source->cols + col;
    const double z = ctx->source->values[i];
    if (isnan(z))
        return 0;
    if (ctx->mask && !ctx->mask[i])
        return 0;
    double X, Y;
    move_source_cell(ctx, row, col, z, &X, &Y, Z);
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
    const int slope_gate = ctx->options->slope_max < 90.0;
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

static int64_t sampled_rows(const struct icp_context *ctx)
{
    return (ctx->source->rows + ctx->stride - 1) / ctx->stride;
}

static int64_t sampled_cols(const struct icp_context *ctx)
{
    return (ctx->source->cols + ctx->stride - 1) / ctx->stride;
}

/* ---- residual collection and trimming ---- */

/* The cells of a sampled row are matched a block at a time in two sweeps:
 * where each cell lands on the reference grid, then the reference values
 * there. One cell at a time, a division, conversions and the memory reads
 * that depend on them formed one long chain that left the processor little
 * to overlap; in sweeps, the cells of a block proceed side by side. */
enum { MATCH_BLOCK = 32 };

struct landing_block {
    struct bilinear_cell cell[MATCH_BLOCK];
    double Z[MATCH_BLOCK];            /* moved height */
    unsigned char lands[MATCH_BLOCK]; /* 0: no correspondence already */
};

/* Asks for the reference lines that matching a located cell will read, a
 * block ahead of the reads. Forced inline: called, GCC judged the function
 * free of effects and dropped the call. */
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
static void collect_sampled_row(const struct icp_context *ctx, int64_t j, int64_t *histogram)
{
    const int64_t n_cols = sampled_cols(ctx);
    const int64_t row = j * ctx->stride;
    double *residuals = ctx->residuals + j * n_cols;
    float *nx = ctx->sampled_nx + j * n_cols;
    float *ny = ctx->sampled_ny + j * n_cols;
    float *nz = ctx->sampled_nz + j * n_cols;
    struct landing_block block;
    for (int64_t k0 = 0; k0 < n_cols; k0 += MATCH_BLOCK) {
        const int m = (int)std::min<int64_t>(MATCH_BLOCK, n_cols - k0);
        for (int b = 0; b < m; b++) {
            block.lands[b] = (unsigned char)land_source_cell(ctx, row, (k0 + b) * ctx->stride,
                                                             &block.cell[b], &block.Z[b]);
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
static int collect_residuals(const struct icp_context *ctx, int64_t *histograms)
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
        for (int64_t j = 0; j < n_rows; j++)
            collect_sampled_row(ctx, j, histogram);
    }
    return team;
}

/* Into the first histogram; returns the number of magnitudes counted. */
static int64_t merge_histograms(int64_t *histograms, int team)
{
    int64_t count = 0;
    for (int b = 0; b < MAGNITUDE_BINS; b++) {
        for (int t = 1; t < team; t++)
            histograms[b] += histograms[(size_t)t * MAGNITUDE_BINS + b];
        count += histograms[b];
    }
    return count;
}

int cmp_double(const void *a, const void *b)
{
    const double x = *(const double *)a;
    const double y = *(const double *)b;
    if (x > y)
        return 1;
    if (y > x)
        return -1;
    return 0;
}

int64_t trim_count(int64_t count, double trim)
{
    int64_t k = (int64_t)floor(trim * (double)count);
    if (k <= 15)
        k = std::min<int64_t>(count, 16);
    return k;
}

/* The k-th smallest |r| among the n residuals that are not NaN, given the
 * histogram of those magnitudes (1 <= k <= their count). Only the bin that
 * holds it needs a selection, and a selection finds the value a full sort
 * would: the magnitudes are finite, so the order is total. */
double kth_smallest_magnitude(const double *residuals, int64_t n, const int64_t *histogram,
                              int64_t k)
{
    int bin = 0;
    while (histogram[bin] < k)
        k -= histogram[bin++];
    const int64_t size = histogram[bin];
    double *candidates = (double *)G_malloc((size_t)size * sizeof(double));
    int64_t fill = 0;
    for (int64_t i = 0; i < n; i++) {
        const double m = fabs(residuals[i]);
        if (!isnan(m) && magnitude_bin(m) == bin)
            candidates[fill++] = m;
    }
    std::nth_element(candidates, candidates + (k - 1), candidates + size,
                     [](double a, double b) { return cmp_double(&a, &b) < 0; });
    const double kth = candidates[k - 1];
    G_free(candidates);
    return kth;
}

/* 0 when the pass found too few correspondences to trim. */
static int find_trim_threshold(const struct icp_context *ctx, double *threshold)
{
    int64_t *histograms =
        (int64_t *)G_calloc((size_t)omp_get_max_threads() * MAGNITUDE_BINS, sizeof(int64_t));
    const int team = collect_residuals(ctx, histograms);
    const int64_t count = merge_histograms(histograms, team);
    const int enough = count >= MIN_CORRESPONDENCES;
    if (enough)
        *threshold = kth_smallest_magnitude(ctx->residuals, sampled_rows(ctx) * sampled_cols(ctx),
                                            histograms, trim_count(count, ctx->options->trim));
    G_free(histograms);
    return enough;
}

/* ---- normal equations ---- */

double huber_weight(double abs_r, double huber)
{
    if (huber > 0.0 && abs_r > huber)
        return huber / abs_r;
    return 1.0;
}

static int unknowns(int dof)
{
    return dof == 6 ? 6 : 4;
}

/* Derivatives of the residual of the correspondence at a source cell, with
 * blended normal (nx, ny, nz), with respect to the transform's fields; the
 * moved point is computed again rather than kept, which gives the same bits
 * at less memory. */
static inline void jacobian_row(const struct icp_context *ctx, int64_t row, int64_t col,
                                double nx, double ny, double nz, int n, double J[6])
{
    const double z = ctx->source->values[row * ctx->source->cols + col];
    double X, Y, Z;
    move_source_cell(ctx, row, col, z, &X, &Y, &Z);
    const double ex = (X - ctx->params.tx) - ctx->cx;
    const double ey = (Y - ctx->params.ty) - ctx->cy;
    J[0] = nx;
    J[1] = ny;
    J[2] = nz;
    J[3] = ny * ex - nx * ey;
    J[4] = 0.0;
    J[5] = 0.0;
    if (n == 6) {
        const double pz = z;
        J[4] = nz * ey - ny * pz;
        J[5] = nx * pz - nz * ex;
    }
}

static inline void add_correspondence(struct normal_slot *acc, const double J[6], double w,
                                      double r, int n)
{
    const double e = -r;
#pragma GCC unroll 6
    for (int i = 0; i < n; i++) {
        acc->b[i] = acc->b[i] + (J[i] * w) * e;
#pragma GCC unroll 6
        for (int j = 0; j < n; j++)
            acc->A[i * n + j] = acc->A[i * n + j] + J[j] * (J[i] * w);
    }
    acc->sum += r * r;
    acc->count += 1;
}

/* n, the number of unknowns, is a constant so that the loops over the
 * unknowns unroll and the sums can stay in registers. */
template <int n>
static void accumulate_sampled_row(const struct icp_context *ctx, int64_t j, double threshold,
                                   struct normal_slot *slot)
{
    struct normal_slot acc = *slot;
    const int64_t n_cols = sampled_cols(ctx);
    const int64_t s = ctx->stride;
    const double huber = ctx->options->huber;
    const double *residuals = ctx->residuals + j * n_cols;
    const float *nx = ctx->sampled_nx + j * n_cols;
    const float *ny = ctx->sampled_ny + j * n_cols;
    const float *nz = ctx->sampled_nz + j * n_cols;
    for (int64_t k = 0; k < n_cols; k++) {
        const double r = residuals[k];
        const double abs_r = fabs(r);
        if (!(abs_r <= threshold)) /* trimmed, or NaN: no correspondence */
            continue;
        double J[6];
        jacobian_row(ctx, j * s, k * s, nx[k], ny[k], nz[k], n, J);
        add_correspondence(&acc, J, huber_weight(abs_r, huber), r, n);
    }
    *slot = acc;
}

/* Visits the cells of the collection pass in its order and with its static
 * schedule, so that a thread sums what it would sum applying the rule
 * afresh. Each thread leaves its partial sums in its own slot; returns the
 * team size. */
static int accumulate_normal_equations(const struct icp_context *ctx, double threshold,
                                       struct normal_slot *slots)
{
    const int64_t n_rows = sampled_rows(ctx);
    const int n = unknowns(ctx->options->dof);
    int team = 1;

#pragma omp parallel
    {
        struct normal_slot acc;
        memset(&acc, 0, sizeof acc);
#pragma omp for schedule(static)
        for (int64_t j = 0; j < n_rows; j++) {
            if (n == 6)
                accumulate_sampled_row<6>(ctx, j, threshold, &acc);
            else
                accumulate_sampled_row<4>(ctx, j, threshold, &acc);
        }
        const int t = omp_get_thread_num();
        slots[t] = acc;
        if (t == 0)
            team = omp_get_num_threads();
    }
    return team;
}

/* Thread-number order, so a given thread count always gives the same bits. */
static void merge_slots(const struct normal_slot *slots, int team, int n, double *A, double *b,
                        double *sum, int64_t *count)
{
    for (int t = 0; t < team; t++) {
        for (int i = 0; i < n; i++)
            b[i] += slots[t].b[i];
        for (int i = 0; i < n * n; i++)
            A[i] += slots[t].A[i];
        *sum += slots[t].sum;
        *count += slots[t].count;
    }
}

/* ---- one iteration and the levels ---- */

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

/* Solves one Gauss-Newton update into delta; fills rmse and inliers.
 * Returns the solver's status. */
static int solve_update(const struct icp_context *ctx, double threshold, double delta[6],
                        double *rmse, int64_t *inliers)
{
    const int n = unknowns(ctx->options->dof);
    const int slot_count = omp_get_max_threads();
    struct normal_slot *slots =
        (struct normal_slot *)G_calloc((size_t)slot_count, sizeof(struct normal_slot));
    const int team = accumulate_normal_equations(ctx, threshold, slots);

    double *A = (double *)G_calloc((size_t)(n * n), sizeof(double));
    double *b = (double *)G_calloc((size_t)n, sizeof(double));
    double sum = 0.0;
    int64_t count = 0;
    merge_slots(slots, team, n, A, b, &sum, &count);
    G_free(slots);

    *rmse = count >= 1 ? sqrt(sum / (double)count) : NAN;
    *inliers = count;
    memset(delta, 0, 6 * sizeof(double));
    const int status = solve_linear_system(n, A, b, delta);
    G_free(A);
    G_free(b);
    return status;
}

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

int icp_solve(const struct raster_buf *reference, const struct normal_field *normals,
              const struct raster_buf *source, const struct raster_buf *mask,
              const struct grid_info *grid, const struct icp_options *options,
              struct rigid_params *params, FILE *stats)
{
    struct icp_context ctx;
    icp_context_init(&ctx, reference, normals, source, mask, grid, options);

    for (int level = level_count(options->levels) - 1; level >= 0; level--) {
        ctx.stride = level_stride(options->stride, level);
        double previous_rmse = 1e100;
        for (int i = 0; i < options->max_iterations; i++)
            if (!icp_iteration(&ctx, params, level, i, &previous_rmse, stats))
                break;
    }
    icp_context_release(&ctx);
    return 0;
}
