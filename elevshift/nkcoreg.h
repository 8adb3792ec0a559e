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

/* Work arrays of the solving phase. */
struct solve_work {
    double *warped_sfm;     /* rows * cols */
    int64_t *stable_cells; /* room for rows * cols indices */
    int64_t stable_count;
};

enum pass_result { PASS_CONTINUE, PASS_CONVERGED, PASS_EXHAUSTED };

/* How a solve ended: the passes that added an increment, and whether the
 * last of them fell below the tolerance. */
struct solve_outcome {
    int passes;
    bool converged;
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
bool base_valid(const struct raster_array *moving,
                const struct raster_array *reference, const unsigned char *mask,
                const double *slope, const double *p, const double *q,
                int64_t index, double slope_min, double slope_max);
bool stable_cell(const struct nk_inputs *in, const struct solve_settings *set,
                 int64_t index);
int64_t collect_stable_cells(const struct nk_inputs *in, double slope_min,
                             double slope_max, int64_t *stable_cells);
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
void begin_solve(const struct nk_inputs *in, const struct solve_settings *set,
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
                                     double *dz, double *dx, double *dy);

#endif
