/* elevalign: records shared by its sources and the functions they call
 * across each other. */
#ifndef ELEVALIGN_H
#define ELEVALIGN_H

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "files.h"
#include "gis.h"
#include "raster.h"

struct grid_info {
    struct Cell_head region;
    int rows;
    int cols;
    double north;
    double south;
    double east;
    double west;
    double res_ns;
    double res_ew;
};

/* Heights (NaN = null) or stable-mask bytes of one map, never both. */
struct raster_buf {
    double *values;
    unsigned char *mask;
    int rows;
    int cols;
};

struct normal_field {
    float *nx;
    float *ny;
    float *nz;
    float *slope; /* degrees */
    int rows;
    int cols;
};

/* Angles in radians; rotations about the region centre at height 0. */
struct rigid_params {
    double tx;
    double ty;
    double tz;
    double yaw;
    double roll;
    double pitch;
};

struct icp_options {
    const char *reference;
    const char *source;
    const char *output;
    const char *mask;
    const char *transform_out;
    const char *stats_out;
    int dof;
    int levels;
    int stride;
    int max_iterations;
    double trim;
    double huber;
    double tolerance;
    double distance_max;
    double slope_max;
    double init_dx;
    double init_dy;
    double init_dz;
    double init_yaw;
    double init_roll;
    double init_pitch;
};

/* Sines and cosines of the three angles of a rigid_params. */
struct rotation_trig {
    double cos_yaw, sin_yaw;
    double cos_roll, sin_roll;
    double cos_pitch, sin_pitch;
};

/* Where a map point falls between four cell centres. */
struct bilinear_cell {
    int64_t index; /* of the north-west corner cell */
    double tx;     /* weight of the eastern column */
    double ty;     /* weight of the southern row */
};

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
    int64_t stride;             /* of the level, in cells */
    /* Work arrays, sized for the finest level (it samples the most cells)
     * and reused by every iteration of every level: what the collection
     * pass learns about each sampled cell, in row-major order of the
     * sampled grid, for the accumulation pass to reuse. Released by
     * icp_context_release. */
    double *residuals; /* r, NaN: no correspondence */
    /* The blended normal of each correspondence, one array per component:
     * stored side by side, the three blends were vectorised together by
     * GCC 12, which then dropped their rounding to single precision. */
    float *sampled_nx;
    float *sampled_ny;
    float *sampled_nz;
};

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

/* One thread's share of the normal equations of an iteration. */
struct normal_slot {
    double A[36];
    double b[6];
    double sum;
    int64_t count;
};

/* The bilinear rule, shared by the reference sampler of the ICP and the
 * source sampler of the final resampling; inline because both run once per
 * sampled cell.
 *
 * floor(f) >= 0 and floor(f) + 1 < n hold exactly when 0 <= f < n - 1, and a
 * NaN fails the test, so the bounds need no integer conversion; inside them
 * truncation is the floor. */
static inline int locate_bilinear_cell(const struct grid_info *grid, double x, double y,
                                       struct bilinear_cell *cell)
{
    const double fcol = (x - grid->west) / grid->res_ew - 0.5;
    const double frow = (grid->north - y) / grid->res_ns - 0.5;
    if (!(fcol >= 0.0 && frow >= 0.0 && fcol < grid->cols - 1.0 && frow < grid->rows - 1.0))
        return 0;
    const int64_t c0 = (int64_t)fcol;
    const int64_t r0 = (int64_t)frow;
    cell->index = r0 * grid->cols + c0;
    cell->tx = fcol - (double)c0;
    cell->ty = frow - (double)r0;
    return 1;
}

/* 0 when any of the four corners is null. */
static inline int blend_height(const double *values, int cols, const struct bilinear_cell *cell,
                               double *h)
{
    const double *p = values + cell->index;
    const double z00 = p[0], z01 = p[1], z10 = p[cols], z11 = p[cols + 1];
    if (isnan(z00) || isnan(z01) || isnan(z10) || isnan(z11))
        return 0;
    const double top = (1.0 - cell->tx) * z00 + cell->tx * z01;
    const double bottom = (1.0 - cell->tx) * z10 + cell->tx * z11;
    *h = (1.0 - cell->ty) * top + cell->ty * bottom;
    return 1;
}

/* utils.cpp */
void grid_init(struct grid_info *grid);
void advise_huge_pages(void *block, size_t bytes);
double deg2rad(double degrees);
double rad2deg(double radians);
double read_cell(double value, int is_null);
void read_fcell_as_double(const char *name, struct raster_buf *buf);
void read_mask_as_bitmap(const char *name, struct raster_buf *buf);
void free_rasterd(struct raster_buf *buf);
void write_transform(const char *path, const struct rigid_params *params, int dof);

/* init_transform.cpp */
void read_init_transform(const char *path, struct rigid_params *params);

/* normals.cpp */
void norm3(float *x, float *y, float *z);
void compute_normals_from_dem(const struct raster_buf *reference, const struct grid_info *grid,
                              struct normal_field *normals);
void free_normals(struct normal_field *normals);

/* resample.cpp */
double bilinear_sample_xy(const struct raster_buf *source, const struct grid_info *grid,
                          double x, double y);
void apply_transform_and_resample(const struct raster_buf *source, const struct grid_info *grid,
                                  const struct rigid_params *params, int dof, const char *output);

/* linalg.cpp */
int solve_linear_system(int n, double *A, double *b, double *x);

/* icp.cpp */
void rotation_trig_of(const struct rigid_params *params, struct rotation_trig *trig);
void rot_apply_xy(const struct rigid_params *params, int dof, double cx, double cy,
                  double x, double y, double z, double *X, double *Y, double *Z);
double wrap_angle(double angle);
void clamp_angles(struct rigid_params *params);
int bilinear_sample_xy_all(const struct raster_buf *reference, const struct normal_field *normals,
                           const struct grid_info *grid, double x, double y, double *h,
                           float *nx, float *ny, float *nz, float *slope);
int cmp_double(const void *a, const void *b);
int64_t trim_count(int64_t count, double trim);
double kth_smallest_magnitude(const double *residuals, int64_t n, const int64_t *histogram,
                              int64_t k);
double huber_weight(double abs_r, double huber);
int level_stride(int stride, int level);
int level_count(int levels);
void icp_context_init(struct icp_context *ctx, const struct raster_buf *reference,
                      const struct normal_field *normals, const struct raster_buf *source,
                      const struct raster_buf *mask, const struct grid_info *grid,
                      const struct icp_options *options);
void icp_context_release(struct icp_context *ctx);
int icp_iteration(struct icp_context *ctx, struct rigid_params *params, int level, int iter,
                  double *previous_rmse, FILE *stats);
int icp_solve(const struct raster_buf *reference, const struct normal_field *normals,
              const struct raster_buf *source, const struct raster_buf *mask,
              const struct grid_info *grid, const struct icp_options *options,
              struct rigid_params *params, FILE *stats);

#endif
