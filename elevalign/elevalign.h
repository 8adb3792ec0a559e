/* elevalign: the records of a run and the functions that main and the
 * program's sources call across each other. */
#ifndef ELEVALIGN_H
#define ELEVALIGN_H

#include <stdint.h>
#include <stdio.h>

#include "hg_files.h"
#include "gis.h"
#include "hg_grid.h"
#include "raster.h"
#include "report.h"
#include "run.h"
#include "uncertainty.h"

struct normal_field {
    float *nx;
    float *ny;
    float *nz;
    float *slope; /* degrees; NULL when the slope gate is off */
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
    const char *unstable; /* left out of the mask (every cell's without one) */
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

/* Most levels an ICP runs. */
#define ICP_MAX_LEVELS 32

/* How the sampled source cells of a level fare under a transform, each
 * count a part of the one before: the cells sampled, those with a source
 * height, under the mask (all of them without one), whose moved point has
 * the reference's 2 x 2 cells with heights around it, within the slope
 * gate, with a finite residual, and within the distance gate: the
 * correspondences. The median height difference (moved source -
 * reference) is over the cells within the slope gate, NaN without any. */
struct correspondence_tally {
    int64_t sampled;
    int64_t with_height;
    int64_t in_mask;
    int64_t on_reference;
    int64_t below_slope;
    int64_t finite_residual;
    int64_t within_distance;
    double median_dh;
};

/* A run that solved no update it could stand on: its finest level found
 * too few correspondences before it solved one, or no iteration of any
 * level solved one and the finest met singular normal equations. */
enum icp_failure { ICP_SOLVED, ICP_STARVED, ICP_ALWAYS_SINGULAR };

/* How the ICP went: per level, coarsest first, the iterations that updated
 * the transform; converged when the finest level ended on the tolerance or
 * on an RMSE that no longer moved (not on the iteration limit, too few
 * correspondences or a singular system); and the interval of the
 * transform, when the finest level's last iteration updated it. A starved
 * run has the tally of its finest level under the transform it was left
 * with. */
struct icp_summary {
    int levels;
    int iterations[ICP_MAX_LEVELS];
    int converged;
    enum icp_failure failure;
    struct correspondence_tally shortfall;
    int has_uncertainty;
    struct transform_uncertainty uncertainty;
};

/* The stable cells of the run: those of the region where the mask is set
 * (every cell without a mask) and both maps have a value; and the survey
 * of the height difference on them. */
struct stable_terrain {
    const double *reference;
    const double *source;
    const unsigned char *mask;  /* NULL: no mask */
    unsigned char *slope_class; /* of every cell, from survey_terrain_before; the caller's to G_free */
    struct dh_survey survey;
};

/* Cells steeper than slope_max are no correspondences only below 90
 * degrees; only then are slopes needed. */
static inline int slope_gate_on(const struct icp_options *options)
{
    return options->slope_max < 90.0;
}

/* utils.cpp */
int64_t run_memory_bytes(const struct grid_info *grid, const struct icp_options *opts);

/* floor.cpp */
/* The floor of the run's interval (run, before the floor): what the ICP
 * misses of the transform found when the reference is moved against
 * itself by it (per unknown, in the order of the fit), as floor_of_trials
 * takes it; false when no trial solved anything. */
bool measure_icp_floor(const struct raster_buf *reference, const struct raster_buf *mask,
                       const struct grid_info *grid, const struct icp_options *opts,
                       const struct rigid_params *found, const struct fit_uncertainty *run,
                       double floor[6]);
/* The bytes its trials hold. */
int64_t floor_window_bytes(const struct grid_info *grid, const struct icp_options *opts);
void write_transform(const char *path, const struct rigid_params *params, int dof);

/* init_transform.cpp */
void read_init_transform(const char *path, struct rigid_params *params);

/* normals.cpp */
void norm3(float *x, float *y, float *z);
void allocate_normals(const struct raster_buf *reference, int with_slope,
                      struct normal_field *normals);
void compute_normal_rows(const struct raster_buf *reference, const struct grid_info *grid,
                         int64_t first, int64_t end, struct normal_field *normals);
void compute_normals_from_dem(const struct raster_buf *reference, const struct grid_info *grid,
                              int with_slope, struct normal_field *normals);
/* The unit normal of one cell of a surface with a height there, by the
 * arithmetic of the reference's normals. */
void normal_of_source_cell(const struct raster_buf *surface, const struct grid_info *grid,
                           int64_t row, int64_t col, float n[3]);
void normal_slope_classes_of_row(const double *reference, const struct grid_info *grid, int64_t row,
                          unsigned char *classes);
/* The field's block (12 bytes a cell or more, every one written) handed
 * on: the caller's to G_free from now on; the field is left empty. */
float *take_normals_block(struct normal_field *normals);
void free_normals(struct normal_field *normals);

/* rigid.cpp */
void rot_apply_xy(const struct rigid_params *params, int dof, double cx, double cy,
                  double x, double y, double z, double *X, double *Y, double *Z);
double wrap_angle(double angle);
void clamp_angles(struct rigid_params *params);

/* icp.cpp */
int icp_solve(const struct raster_buf *reference, const struct normal_field *normals,
              const struct raster_buf *source, const struct raster_buf *mask,
              const struct grid_info *grid, const struct icp_options *options,
              struct rigid_params *params, FILE *stats, struct icp_summary *summary);
/* Ends the run, naming the cause, when the ICP solved nothing that it
 * could stand on. */
void require_solved_transform(const struct icp_summary *summary,
                              const struct icp_options *options, const struct grid_info *grid);

/* resample.cpp */
/* The aligned surface at map position (x, y), as the output map is
 * resampled; NaN where the source has no height. */
double aligned_height_at(const struct raster_buf *source, const struct grid_info *grid,
                         const struct rigid_params *params, int dof, double x, double y);
void apply_transform_and_resample(const struct raster_buf *source, const struct grid_info *grid,
                                  const struct rigid_params *params, int dof, const char *output,
                                  struct stable_terrain *terrain);

/* survey.cpp */
/* room: 8 bytes a cell of the grid or more, from hg_malloc_cells; the
 * survey's own from now on. */
void survey_terrain_before(struct stable_terrain *terrain, const struct grid_info *grid, int plot,
                           double *room);
void survey_terrain_after_row(struct stable_terrain *terrain, const struct grid_info *grid,
                              int row, const float *output_row, double *dh);

#endif
