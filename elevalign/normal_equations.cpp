/* The normal equations of one Gauss-Newton update: Huber-weighted
 * point-to-plane rows of the kept correspondences, summed in fixed blocks
 * of sampled rows and solved. */
#include <math.h>
#include <string.h>

#include <algorithm>

#include "hg_memory.h"
#include "hg_blocks.h"
#include "icp_internal.h"

double huber_weight(double abs_r, double huber)
{
    if (huber > 0.0 && abs_r > huber)
        return huber / abs_r;
    return 1.0;
}

/* Derivatives of the residual of the correspondence at a source cell, with
 * blended normal (nx, ny, nz), with respect to the transform's fields; the
 * moved point is computed again rather than kept, which gives the same bits
 * at less memory. With four unknowns the rotation is about the vertical
 * alone, so the moved point does not depend on the height and the source is
 * not read at all. */
template <int n>
static inline void jacobian_row(const struct icp_context *ctx, int64_t row, int64_t col,
                                double nx, double ny, double nz, double J[6])
{
    const double z = n == 6 ? ctx->source->values[row * ctx->source->cols + col] : 0.0;
    double X, Y, Z;
    move_source_cell(ctx, n, row, col, z, &X, &Y, &Z);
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
        jacobian_row<n>(ctx, j * s, k * s, nx[k], ny[k], nz[k], J);
        add_correspondence(&acc, J, huber_weight(abs_r, huber), r, n);
    }
    *slot = acc;
}

static void fold_slot(struct normal_slot *total, const struct normal_slot *part, int n)
{
    for (int i = 0; i < n; i++)
        total->b[i] += part->b[i];
    for (int i = 0; i < n * n; i++)
        total->A[i] += part->A[i];
    total->sum += part->sum;
    total->count += part->count;
}

/* The normal equations of the kept correspondences, summed per fixed block
 * of sampled rows in the order the collection pass stored them, the blocks
 * added in block order: the same bits for any thread count. */
static struct normal_slot accumulate_normal_equations(const struct icp_context *ctx,
                                                      double threshold)
{
    const int n = unknowns(ctx->options->dof);
    struct normal_slot zero;
    memset(&zero, 0, sizeof zero);
    return hg_sum_row_blocks(
        sampled_rows(ctx), zero,
        [=](int64_t first, int64_t end, struct normal_slot *part) {
            for (int64_t j = first; j < end; j++) {
                if (n == 6)
                    accumulate_sampled_row<6>(ctx, j, threshold, part);
                else
                    accumulate_sampled_row<4>(ctx, j, threshold, part);
            }
        },
        [=](struct normal_slot *total, const struct normal_slot *part) {
            fold_slot(total, part, n);
        });
}

/* ---- per block, for the interval of the transform ---- */

/* The iteration's estimating equations weigh each kept correspondence's
 * residual r with the Huber function psi (r within +/- huber, else
 * +/- huber) and leave out those beyond the trimming threshold; psi has
 * slope 1 within +/- huber and 0 beyond. */
static inline double huber_psi(double r, double huber)
{
    return huber > 0.0 ? std::max(-huber, std::min(huber, r)) : r;
}

/* The row of the design that the source's own normal gives at a source
 * cell, turned by the rotation of the transform: its noise is the
 * source's, independent of the reference's that the iteration's normals
 * carry. */
template <int n>
static inline void paired_jacobian_row(const struct icp_context *ctx, int64_t row, int64_t col,
                                       double J[6])
{
    float normal[3];
    normal_of_source_cell(ctx->source, ctx->grid, row, col, normal);
    struct rigid_params turn = ctx->params;
    turn.tx = turn.ty = turn.tz = 0.0;
    double nx, ny, nz;
    rot_apply_trig(&turn, &ctx->trig, ctx->options->dof, 0.0, 0.0, normal[0], normal[1],
                   normal[2], &nx, &ny, &nz);
    jacobian_row<n>(ctx, row, col, nx, ny, nz, J);
}

template <int n>
static void gather_sampled_row(const struct icp_context *ctx, int64_t j, double threshold,
                               struct block_sums *blocks)
{
    const int64_t n_cols = sampled_cols(ctx);
    const int64_t s = ctx->stride;
    const double huber = ctx->options->huber;
    const double at_limit = huber_psi(threshold, huber);
    const double *residuals = ctx->residuals + j * n_cols;
    double *row = blocks->values +
                  (int64_t)((j * s) / blocks->side) * blocks->bcols * block_sums_stride(n);
    for (int64_t k = 0; k < n_cols; k++) {
        const double r = residuals[k];
        if (isnan(r))
            continue;
        double J[6];
        jacobian_row<n>(ctx, j * s, k * s, ctx->sampled_nx[j * n_cols + k],
                        ctx->sampled_ny[j * n_cols + k], ctx->sampled_nz[j * n_cols + k], J);
        double Z[6];
        paired_jacobian_row<n>(ctx, j * s, k * s, Z);
        double *block = row + ((k * s) / blocks->side) * block_sums_stride(n);
        const bool kept = fabs(r) <= threshold;
        const double slope = !kept || (huber > 0.0 && fabs(r) > huber) ? 0.0 : 1.0;
        block_sums_add_paired(block, n, J, Z, slope, kept ? -huber_psi(r, huber) : 0.0);
        block_sums_add_paired_band(block, n, J, Z, r, threshold, at_limit);
    }
}

/* The estimating equations of the iteration whose correspondences the work
 * arrays hold, per block of source cells, at the transform the iteration
 * started from. Each block row goes to one thread and its cells are added
 * in the order of the accumulation pass, so the sums do not depend on the
 * thread count. */
void gather_block_normal_equations(const struct icp_context *ctx, double threshold,
                                   struct block_sums *blocks)
{
    const int64_t n_rows = sampled_rows(ctx);
    const int64_t s = ctx->stride;
#pragma omp parallel for schedule(dynamic, 1)
    for (int brow = 0; brow < blocks->brows; brow++) {
        const int64_t first = ((int64_t)brow * blocks->side + s - 1) / s;
        const int64_t end = std::min(n_rows, ((int64_t)(brow + 1) * blocks->side + s - 1) / s);
        for (int64_t j = first; j < end; j++) {
            hg_work_check();
            if (blocks->n == 6)
                gather_sampled_row<6>(ctx, j, threshold, blocks);
            else
                gather_sampled_row<4>(ctx, j, threshold, blocks);
        }
    }
}

/* What is left of the residual of the correspondence at sampled cell
 * (j, k) once the update delta is made (to first order), weighed as the
 * estimating equations weigh it; NaN for a cell without one or one that
 * trimming left out. */
double correspondence_score(const struct icp_context *ctx, int64_t j, int64_t k, double threshold,
                            const double delta[6])
{
    const int64_t n_cols = sampled_cols(ctx);
    const double r = ctx->residuals[j * n_cols + k];
    if (!(fabs(r) <= threshold))
        return NAN;
    double J[6];
    const float nx = ctx->sampled_nx[j * n_cols + k], ny = ctx->sampled_ny[j * n_cols + k],
                nz = ctx->sampled_nz[j * n_cols + k];
    if (ctx->options->dof == 6)
        jacobian_row<6>(ctx, j * ctx->stride, k * ctx->stride, nx, ny, nz, J);
    else
        jacobian_row<4>(ctx, j * ctx->stride, k * ctx->stride, nx, ny, nz, J);
    double e = r;
    for (int i = 0; i < unknowns(ctx->options->dof); i++)
        e += J[i] * delta[i];
    return huber_psi(e, ctx->options->huber);
}

/* Solves one Gauss-Newton update into delta; fills rmse and inliers.
 * Returns the solver's status. */
int solve_update(const struct icp_context *ctx, double threshold, double delta[6], double *rmse,
                 int64_t *inliers)
{
    struct normal_slot sums = accumulate_normal_equations(ctx, threshold);
    *rmse = sums.count >= 1 ? sqrt(sums.sum / (double)sums.count) : NAN;
    *inliers = sums.count;
    memset(delta, 0, 6 * sizeof(double));
    return solve_linear_system(unknowns(ctx->options->dof), sums.A, sums.b, delta);
}
