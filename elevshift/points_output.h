/* What elevshift writes and reports in a run on points. */
#ifndef ELEVSHIFT_POINTS_OUTPUT_H
#define ELEVSHIFT_POINTS_OUTPUT_H

#include "points_fit.h"
#include "report.h"

/* The moving surface under the transform, by interp, as map output. */
void write_points_map(const struct raster_buf *moving, const struct grid_info *grid,
                      const struct solve_settings *set, double dz, double dx, double dy,
                      const char *output);

/* The survey of the points the fit took: the height difference before
 * (the surface as read) and after (under the transform), with the figure's
 * block means over the surface's relief when plot is set; the phase after
 * is left unfinished, for end_run. */
void survey_points(const struct point_fit *fit, const struct raster_buf *moving,
                   const struct grid_info *grid, double dz, double dx, double dy, int plot,
                   int threads, struct dh_survey *survey);

/* x, y, z, dh_before, dh_after and the track of each point the fit took,
 * as a GeoPackage layer, or CSV when path ends in .csv. A file that cannot
 * be written is a warning; an existing one is replaced whole or kept. */
void write_points_residuals(const char *path, const struct point_fit *fit,
                            const struct raster_buf *moving, const struct grid_info *grid,
                            double dz, double dx, double dy);

/* The check points' height difference before and after the transform. */
void check_points_of_shift(const struct point_set *check, const struct raster_buf *moving,
                           const struct grid_info *grid, double dz, double dx, double dy,
                           int threads, struct check_figures *f);

#endif
