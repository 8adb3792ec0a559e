/* Numerical core of elevshift: terrain derivatives, sub-cell samplers and
 * the warp, the gathering of the stable cells, the Nuth & Kaab regression
 * with sigma clipping and the outer passes that refine the transform.
 * Routines work on whole arrays in memory on the region grid, or on the
 * compact arrays of the stable cells; the arithmetic follows a fixed order
 * of operations so that results are reproducible to the last bit: threads
 * share out cells, and sums are grouped in fixed blocks of rows. */
#ifndef ELEVSHIFT_NKCOREG_H
#define ELEVSHIFT_NKCOREG_H

#include <math.h>
#include <stdint.h>

#include <hg_grid.h>
#include <uncertainty.h>

#include "run.h"

/* The null of every array: the one quiet NaN. */
static const double nk_nan = NAN;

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

/* Count, mean and sum of squared deviations from the mean of a set of
 * values. */
struct spread_moments {
    double n;
    double mean;
    double m2;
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
    /* passes of a trial on the run's data (the floor's self-tests): one
     * that cannot be solved ends the trial alone, without a word */
    bool trial;
};

/* The stable cells in row-major order, gathered once with what the fit
 * reads of each: the cells the first fit may use, and those whose height
 * difference the run reports. Compact: entry k is the k-th stable cell. */
struct stable_list {
    int32_t *cols;      /* column of each */
    int64_t *row_first; /* rows + 1 entries: the first entry of each row */
    double *p;          /* the predictors; NULL once released */
    double *q;
    unsigned char *slope_class; /* for the report, once the predictors are released; or NULL */
    int64_t count;
    int rows; /* of the grid */
};

/* Read-only inputs of the solve. */
struct nk_inputs {
    const struct grid_info *grid;
    const struct raster_buf *moving;
    const struct raster_buf *reference;
    const struct stable_list *stable;
};

/* Work array of the solving phase: the moving surface warped at the
 * stable cells minus the reference there, one entry per cell of the list
 * (NaN where the warp has no value). The caller's: once the solve is
 * done, the survey takes it for its height differences. */
struct solve_work {
    double *residual;
};

enum pass_result { PASS_CONTINUE, PASS_CONVERGED, PASS_EXHAUSTED };

/* What the fits solve: the whole Nuth & Kaab model, or dz alone when the
 * stable terrain cannot tell the horizontal shift. */
enum fit_model { FIT_FULL, FIT_DZ_ONLY };

/* The last fit of a pass: its increment and the clip state it was solved
 * under. */
struct pass_fit {
    double a, b, c;
    struct clip_state clip;
};

/* How a solve ended: the passes that added an increment, and whether the
 * last of them fell below the tolerance; the model fitted and the interval
 * of the transform (none when the last pass ran out of stable cells). */
struct solve_outcome {
    int passes;
    bool converged;
    enum fit_model model;
    bool has_uncertainty;
    struct transform_uncertainty uncertainty;
};

/* derivatives.cpp */
void compute_slope_aspect_pq_row(const struct raster_buf *reference,
                                 const struct grid_info *grid, int row,
                                 double *slope, double *aspect, double *p,
                                 double *q);
void compute_slope_aspect_pq(const struct raster_buf *reference,
                             const struct grid_info *grid, double *slope,
                             double *aspect, double *p, double *q);
/* Slope, aspect and predictors of one cell; NaN where undefined. */
struct terrain_cell {
    double slope;
    double aspect;
    double p;
    double q;
};
/* The predictors p and q of a 3 x 3 window (w[0..8] = NW, N, NE, W, C, E,
 * SW, S, SE) whatever its slope: those of terrain_at where it has them. */
void horn_predictors(const double *w, double res_ew, double res_ns, double *p, double *q);
struct terrain_cell terrain_at(const double *z, const struct grid_info *grid, int row, int col);
struct terrain_cell terrain_within(const double *z, const struct grid_info *grid, int row,
                                   int col, double slope_min, double slope_max);
int slope_class_at(const double *z, const struct grid_info *grid, int row, int col);
void horn_slope_classes_of_row(const double *z, const struct grid_info *grid, int row,
                          const int32_t *cols, int64_t count, unsigned char *out);

/* samplers.cpp */
double nearest_sample_xy(const double *values, const struct grid_info *grid,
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
void warp_row_cells(const double *values, const struct grid_info *grid, int row,
                    const int32_t *cols, int count, double dz, double dx, double dy,
                    enum interp_method method, double *out);
void warp_grid(const double *values, const struct grid_info *grid, double dz,
               double dx, double dy, const char *interp, double *out);

/* stable.cpp */
/* A cell the fit may use: mask set, both surfaces and the derivatives
 * defined, the slope within bounds. */
static inline bool base_valid(unsigned char mask, double moving, double reference,
                              double slope, double p, double q, double slope_min,
                              double slope_max)
{
    if (mask == 0)
        return false;
    if (isnan(moving) || isnan(reference))
        return false;
    if (isnan(slope) || isnan(p) || isnan(q))
        return false;
    if (slope < slope_min || slope > slope_max)
        return false;
    return true;
}
void gather_stable_cells(const struct raster_buf *moving,
                         const struct raster_buf *reference, const unsigned char *mask,
                         const struct grid_info *grid, const struct solve_settings *set,
                         double *slope, double *aspect, struct stable_list *list);
void release_predictors(struct stable_list *list);
void classify_slopes(const struct raster_buf *reference, const struct grid_info *grid,
                     struct stable_list *list);
void free_stable_list(struct stable_list *list);

/* causes.cpp */
/* The fewest cells a fit of the whole model takes, and so the slopes kept
 * at either end to say which bound would keep that many. */
#define STABLE_CENSUS_KEPT 4
/* The cells that pass each test of the stable rule and those before it, in
 * the rule's order, and the extreme slopes of the cells with a slope. */
struct stable_census {
    int64_t moving;        /* cells where the moving surface has a value */
    int64_t masked;        /* cells the mask sets */
    int64_t masked_moving; /* ... where the moving surface has a value */
    int64_t both;          /* ... and the reference too */
    int64_t sloped;        /* ... where the reference has a slope and an aspect */
    int64_t within;        /* ... whose slope is within the bounds */
    double steepest[STABLE_CENSUS_KEPT]; /* largest first; NaN where none */
    double gentlest[STABLE_CENSUS_KEPT]; /* smallest first */
};
/* The maps the run reads, for the cause line. */
struct census_names {
    const char *moving;
    const char *reference;
    const char *mask;
};
struct stable_census census_stable_cells(const struct raster_buf *moving,
                                         const struct raster_buf *reference,
                                         const unsigned char *mask, const struct grid_info *grid,
                                         double slope_min, double slope_max);
/* The fatal error of too few stable cells, with a line that names the
 * cause the census shows. */
[[noreturn]] void refuse_too_few_stable_cells(const struct stable_census *census,
                                              const struct census_names *names,
                                              double slope_min, double slope_max);

/* fit.cpp */
bool nk_residual(const double *residuals, const double *p, const double *q, int64_t k,
                 const struct clip_state *clip, double *residual);
void accumulate_fit_sums(const struct stable_list *stable, const double *residuals,
                         const struct clip_state *clip, struct fit_sums *sums);
void spread_add(struct spread_moments *m, double value);
void spread_merge(struct spread_moments *into, const struct spread_moments *part);
double fit_spread(const struct stable_list *stable, const double *residuals,
                  const struct clip_state *clip, double a, double b, double c);
void warp_stable_residuals(const struct raster_buf *moving,
                           const struct raster_buf *reference, const struct grid_info *grid,
                           const struct stable_list *stable, double dz, double dx, double dy,
                           enum interp_method method, double *residuals);

double det3(const double m[9]);
void solve_normal_equations(double n, double sp, double sq, double spp,
                            double spq, double sqq, double sr, double srp,
                            double srq, double *a, double *b, double *c);

int64_t cycles_to_skip(struct clip_cycle *cycle, const struct clip_state *next,
                       int64_t remaining);
bool estimate_pass(const struct stable_list *stable, const double *residuals,
                   const struct solve_settings *set, enum fit_model model, int k,
                   struct pass_fit *fit);
void begin_solve(const struct nk_inputs *in, double *residual, struct solve_work *work);
enum interp_method pass_warp_method(const char *interp);
enum pass_result run_outer_pass(const struct nk_inputs *in,
                                const struct solve_work *work,
                                const struct solve_settings *set, enum fit_model model, int k,
                                double *dz, double *dx, double *dy, struct pass_fit *fit);
/* One pass without its line or progress: run_outer_pass's arithmetic. */
enum pass_result step_pass(const struct nk_inputs *in, const struct solve_work *work,
                           const struct solve_settings *set, enum fit_model model, int k,
                           double *dz, double *dx, double *dy, struct pass_fit *fit);
void report_solution(bool converged, int max_iter, double dz, double dx,
                     double dy);
/* residual: stable->count values, the caller's (see struct solve_work). */
struct solve_outcome solve_transform(const struct nk_inputs *in,
                                     const struct solve_settings *set, double *residual,
                                     double *dz, double *dx, double *dy);

/* intervals.cpp */
enum fit_model choose_fit_model(const struct stable_list *stable);
/* Whether the whole model's fit tells dx and dy against the noise of its
 * predictors, and the warning when it does not. */
bool shift_told(const struct fit_uncertainty *u);
void warn_untold_shift(const struct fit_uncertainty *u);
/* Widens the interval of a dz solved alone by what a horizontal shift
 * held at 0 can do to it. */
void allow_for_held_shift(const struct stable_list *stable, const struct grid_info *grid,
                          struct fit_uncertainty *u);
/* The last fit's sums per block (the blocks' n: 3 for the whole model, 1
 * for dz alone). */
void gather_fit_blocks(const struct stable_list *stable, const double *residuals,
                       const struct pass_fit *fit, const struct grid_info *grid,
                       const struct warp_state *warp, struct block_sums *blocks);
/* The transform the last fit's residuals were measured at, and how the
 * moving surface was warped to it. */
struct warp_state {
    const struct raster_buf *moving;
    double dz, dx, dy;
    enum interp_method method;
};
void estimate_uncertainty(const struct stable_list *stable, const double *residuals,
                          const struct pass_fit *fit, enum fit_model model,
                          const struct grid_info *grid, const struct warp_state *warp,
                          int threads, struct transform_uncertainty *out);

/* floor.cpp */
/* The floor of the run's interval (run, before the floor): what the
 * passes miss of the transform found when the reference is moved against
 * itself by it (per unknown: dz, dx, dy; 0 for a held one), as
 * floor_of_trials takes it; false when the window about the grid's centre
 * has too few stable cells. */
bool measure_floor(const struct nk_inputs *in, const struct solve_settings *set,
                   enum fit_model model, double dz, double dx, double dy,
                   const struct fit_uncertainty *run, double floor[3]);
/* The cells of the window it solves on. */
int64_t floor_window_cells(const struct grid_info *grid);

#endif
