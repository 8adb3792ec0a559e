/* elevshift with points of height as the reference: the moving surface
 * sampled at each point, shifted, gives the height difference, its own
 * predictors there the regression's; the passes, the clipping and the
 * convergence are those of the grid's fit, on compact arrays of the
 * points kept. */
#ifndef ELEVSHIFT_POINTS_FIT_H
#define ELEVSHIFT_POINTS_FIT_H

#include <stdint.h>

#include "nkcoreg.h"
#include "points.h"

/* Points per entry of the list's row index: the fit's sums are grouped in
 * fixed blocks of these rows, as over the grid's rows. */
#define POINTS_PER_ROW 64

/* Why the points that were read were left out of the fit. */
struct points_left_out {
    int64_t off_grid;  /* where the surface cannot be sampled: off the grid or at its edge */
    int64_t on_null;   /* a null among the cells around the point */
    int64_t masked;    /* the stable mask not set at the cell under the point */
    int64_t no_slope;  /* the surface level there, or beside a null: no predictors */
    int64_t slope_out; /* the slope outside slope_min, slope_max */
};

/* The blocks of the bootstrap: squares over the grid, side_spacings
 * spacings wide, that hold the pieces of the tracks crossing them. */
struct track_blocks {
    int side_spacings;    /* the side of a square, in spacings */
    int64_t occupied;     /* squares that hold points the fit took */
    double spacing;       /* median distance between consecutive points of a track */
    double decorrelation; /* along-track, in spacings */
};

/* The points the fit takes, in the order of the point set (by track):
 * entry k is point index[k]; list holds their predictors at the shift
 * at_dx, at_dy and the rows of POINTS_PER_ROW entries; residual the height
 * difference there. */
struct point_fit {
    const struct point_set *points;
    int64_t *index;
    struct stable_list list;
    double *residual;
    double at_dx, at_dy;
    struct points_left_out left;
    struct track_blocks blocks; /* of the intervals, once solved */
};

/* Predictors and slope of the surface at map position (x, y): the
 * bilinear blend of the four cells' own (Horn's), NaN where one of them
 * has none or the position cannot be sampled. */
struct terrain_cell terrain_at_position(const double *z, const struct grid_info *grid, double x,
                                        double y);

/* The points of set that the fit may take: on the surface, under the
 * mask (NULL: every point) and within the slope bounds. */
void select_points(const struct point_set *set, const struct raster_buf *moving,
                   const unsigned char *mask, const struct grid_info *grid,
                   const struct solve_settings *set_up, struct point_fit *fit);
void free_point_fit(struct point_fit *fit);

/* The moving surface at point k shifted by the transform, minus the
 * point's height: NaN where it cannot be sampled. */
double point_difference(const struct point_set *set, int64_t k, const struct raster_buf *moving,
                        const struct grid_info *grid, double dz, double dx, double dy);

/* The passes on the points; as solve_transform. threads: for the
 * intervals. */
struct solve_outcome solve_on_points(struct point_fit *fit, const struct raster_buf *moving,
                                     const struct grid_info *grid,
                                     const struct solve_settings *set, int threads, double *dz,
                                     double *dx, double *dy);

/* points_intervals.cpp */
/* The block bootstrap of the last fit over squares that hold pieces of the
 * tracks, sized from the along-track correlation of its misfits, its
 * design paired with predictors of the moving surface from other cells. */
void estimate_track_uncertainty(const struct point_fit *fit, const struct pass_fit *last,
                                enum fit_model model, const struct raster_buf *moving,
                                const struct grid_info *grid, int threads,
                                struct transform_uncertainty *out, struct track_blocks *blocks);

#endif
