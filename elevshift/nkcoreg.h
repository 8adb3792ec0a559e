/* Numerical core of elevshift: terrain derivatives, sub-cell samplers and
 * the warp, the Nuth & Kaab regression with sigma clipping and the outer
 * passes that refine the transform. Every routine works on whole arrays in
 * memory on the region grid; the arithmetic follows a fixed order of
 * operations so that results are reproducible to the last bit. */
#ifndef ELEVSHIFT_NKCOREG_H
#define ELEVSHIFT_NKCOREG_H

#include <math.h>
#include <stdint.h>

#include <grid.h>

/* The null of every array: the one quiet NaN. */
static const double nk_nan = NAN;

struct raster_array {
    double *values; /* rows * cols heights, NaN = null */
    int rows;
    int cols;
};

/* Sampler chosen from the interp answer. */
enum interp_method { INTERP_NEAREST, INTERP_BILINEAR, INTERP_BICUBIC };

/* The fit from which residuals are measured while clipping. */
struct clip_state {
    bool clip_on;
    double clip_dz;
    double clip_dx;
    double clip_dy;
    double clip_threshold;
};

/* Cycle detection over the clip states of one pass: the state saved last,
 * the current search length and the fits since the state was saved. */
struct clip_cycle {
    struct clip_state saved;
    bool have_saved;
    int64_t power;
    int64_t distance;
};

/* Normal-equation sums of one fit. */
struct fit_sums {
    double n;
    double sp, sq;
    double spp, sqq, spq;
    double sr, srp, srq;
};

/* Everything the solving phase reads besides the maps. */
struct solve_settings {
    const char *interp;
    double slope_min;
    double slope_max;
    int iters;
    double sigma;
    int max_iter;
    double tol;
};

/* Read-only inputs of the regression, all on the region grid. */
struct nk_inputs {
    const struct grid_info *grid;
    const struct raster_array *moving;
    const struct raster_array *reference;
    const unsigned char *mask;
    const double *slope;
    const double *p;
    const double *q;
};

/* The stable cells in row-major order, listed once: the cells the first
 * fit may use, and those whose height difference the run reports. */
struct stable_list {
    int64_t *cells; /* room for rows * cols indices */
    int64_t count;
};

/* Work arrays of the solving phase. */
struct solve_work {
    double *warped_sfm;           /* rows * cols */
    const int64_t *stable_cells; /* the stable list's */
    int64_t stable_count;
};

enum pass_result { PASS_CONTINUE, PASS_CONVERGED, PASS_EXHAUSTED };

/* How a solve ended: the passes that added an increment, and whether the
 * last of them fell below the tolerance; and the solve's work array of
 * rows * cols doubles, handed over rather than freed (its memory is in use
 * already, so reusing it costs no page faults): the caller's to G_free. */
struct solve_outcome {
    int passes;
    bool converged;
    double *spare;
};

/* derivatives.cpp */
double rad2deg(double angle);
void compute_slope_aspect_pq_row(const struct raster_array *reference,
                                 const struct grid_info *grid, int row,
                                 double *slope, double *aspect, double *p,
                                 double *q);
void compute_slope_aspect_pq(const struct raster_array *reference,
                             const struct grid_info *grid, double *slope,
                             double *aspect, double *p, double *q);

/* samplers.cpp */
double nearest_sample_xy(const double *values, const struct grid_info *grid,
                         double x, double y);
double bilinear_sample_xy(const double *values, const struct grid_info *grid,
                          double x, double y);
double cubic_weight(double t);
double bicubic_sample_xy(const double *values, const struct grid_info *grid,
                         double x, double y);
enum interp_method interp_method_from_name(const char *interp);
double sample_xy(const double *values, const struct grid_info *grid, double x,
                 double y, const char *interp);
double warp_sfm_xy(const double *values, const struct grid_info *grid, double x,
                   double y, double dz, double dx, double dy, const char *interp);
void warp_row(const double *values, const struct grid_info *grid, int row,
              double dz, double dx, double dy, enum interp_method method,
              double *out);
void warp_grid(const double *values, const struct grid_info *grid, double dz,
               double dx, double dy, const char *interp, double *out);

/* fit.cpp */
/* A cell the fit may use: mask set, both surfaces and the derivatives
 * defined, the slope within bounds. Inline: every pass over the grid asks
 * it of every cell. */
static inline bool base_valid(const struct raster_array *moving,
                              const struct raster_array *reference,
                              const unsigned char *mask, const double *slope,
                              const double *p, const double *q, int64_t index,
                              double slope_min, double slope_max)
{
    if (mask[index] == 0)
        return false;
    if (isnan(moving->values[index]) || isnan(reference->values[index]))
        return false;
    if (isnan(slope[index]) || isnan(p[index]) || isnan(q[index]))
        return false;
    if (slope[index] < slope_min || slope[index] > slope_max)
        return false;
    return true;
}

/* The cells the first fit may use, before any clipping. */
static inline bool stable_cell(const struct nk_inputs *in,
                               const struct solve_settings *set, int64_t index)
{
    return base_valid(in->moving, in->reference, in->mask, in->slope, in->p,
                      in->q, index, set->slope_min, set->slope_max);
}
int64_t collect_stable_cells(const struct nk_inputs *in, double slope_min,
                             double slope_max, int64_t *stable_cells);
void list_stable_cells(const struct nk_inputs *in, const struct solve_settings *set,
                       struct stable_list *list);
void free_stable_list(struct stable_list *list);
bool nk_residual(const double *warped, const struct raster_array *reference,
                 const double *p, const double *q, int64_t index,
                 const struct clip_state *clip, double *residual);
void accumulate_fit_sums(const struct nk_inputs *in, const double *warped,
                         const int64_t *stable_cells, int64_t count,
                         const struct clip_state *clip, struct fit_sums *sums);
double fit_spread(const struct nk_inputs *in, const double *warped,
                  const int64_t *stable_cells, int64_t count,
                  const struct clip_state *clip, double a, double b, double c);

double det3(const double m[9]);
void solve_normal_equations(double n, double sp, double sq, double spp,
                            double spq, double sqq, double sr, double srp,
                            double srq, double *a, double *b, double *c);

int64_t cycles_to_skip(struct clip_cycle *cycle, const struct clip_state *next,
                       int64_t remaining);
bool estimate_pass(const struct nk_inputs *in, const struct solve_work *work,
                   const struct solve_settings *set, int k, double *a,
                   double *b, double *c);
void begin_solve(const struct nk_inputs *in, const struct stable_list *stable,
                 struct solve_work *work);
enum pass_result run_outer_pass(const struct nk_inputs *in,
                                const struct solve_work *work,
                                const struct solve_settings *set, int k,
                                double *dz, double *dx, double *dy);
void end_solve(struct solve_work *work);
void report_solution(bool converged, int max_iter, double dz, double dx,
                     double dy);
struct solve_outcome solve_transform(const struct nk_inputs *in,
                                     const struct solve_settings *set,
                                     const struct stable_list *stable,
                                     double *dz, double *dx, double *dy);

#endif
