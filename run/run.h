/* The run layer under both programs: the records of the maps a run reads,
 * the sampler both use, and the steps around each program's solve. */
#ifndef RUN_RUN_H
#define RUN_RUN_H

#include <math.h>
#include <stdint.h>

#include "hg_grid.h"
#include "report.h"
#include "uncertainty.h"

/* Heights (NaN = null) or stable-mask bytes of one map, never both. */
struct raster_buf {
    double *values;
    unsigned char *mask;
    int rows;
    int cols;
};

/* angles.cpp */
double deg2rad(double degrees);
double rad2deg(double radians);

/* read.cpp */
void read_fcell_as_double(const char *name, struct raster_buf *buf);
void read_mask_as_bitmap(const char *name, struct raster_buf *buf);
/* The stable cells: those the mask rule sets in stable (a mask map or
 * file, or outlines of stable terrain; every cell when NULL), less those
 * it sets in unstable (a map or file whose non-null, non-zero cells, or
 * outlines whose polygons, are not stable terrain; none when NULL).
 * figure: the rings of outlines go to the figure. */
void read_stable_cells(const char *stable, const char *unstable, int figure,
                       struct raster_buf *buf);
void free_rasterd(struct raster_buf *buf);

/* datum.cpp */

/* The heights of the moving map put onto the vertical surface of the
 * reference, as hg_check_vertical planned; the record gives the change. */
void put_on_reference_surface(struct raster_buf *moving);

/* When no vertical change was made: a warning, and a word in the record,
 * when the median of the height difference on stable terrain before is of
 * the size of the geoid's height above the ellipsoid at the scene's
 * centre, naming both figures. */
void warn_of_datum_difference(const struct dh_stats *before, const char *moving,
                              const char *reference);

/* history.cpp */
/* The history of a map written: the program's command line. */
void write_history(const char *name);

/* sample.cpp */
struct bilinear_cell {
    int64_t index; /* of the north-west corner cell */
    double tx;     /* weight of the eastern column */
    double ty;     /* weight of the southern row */
};

/* Inline because the samplers of both programs run it once per cell.
 *
 * floor(f) >= 0 and floor(f) + 1 < n hold exactly when 0 <= f < n - 1, and a
 * NaN fails the test, so the bounds need no integer conversion; inside them
 * truncation is the floor. */
static inline int locate_bilinear_cell(const struct grid_info *grid, double x, double y,
                                       struct bilinear_cell *cell)
{
    const double fcol = hg_fractional_col(grid, x);
    const double frow = hg_fractional_row(grid, y);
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

/* The height at map position (x, y) from the 2 x 2 cells around it; NaN
 * outside the grid or where a corner is null. */
double bilinear_sample_xy(const double *values, const struct grid_info *grid, double x,
                          double y);

/* trial.cpp */

/* Cells of the side of a trial's window, at most: enough stable cells for
 * a trial's own interval, at little cost beside the run. */
#define TRIAL_WINDOW_SIDE 384

/* A square of the grid (window.grid) whose first cell is cell (row0, col0)
 * of the grid. */
struct trial_window {
    struct grid_info grid;
    int row0, col0;
};

/* The window of at most side x side cells about the grid's centre, and
 * its cells. */
struct trial_window central_trial_window(const struct grid_info *grid, int side);
int64_t trial_window_cells(const struct grid_info *grid, int side);

/* The heights of a grid's values in the window, row by row into out. */
void copy_window_heights(const double *values, const struct grid_info *grid,
                         const struct trial_window *w, double *out);

/* The height at map position (x, y) by cubic convolution over 4 x 4
 * cells; NaN outside the grid or where a cell is null. */
double cubic_height(const double *values, const struct grid_info *grid, double x, double y);

/* The trials of a floor: the transform found, and that plus a quarter of
 * a cell east, north and both (offsets in cells). */
#define FLOOR_TRIALS 4
extern const double FLOOR_TRIAL_OFFSETS[FLOOR_TRIALS][2];

/* Trials run silent (even warnings: their troubles end the trial alone)
 * and on one thread: their window is small, and waking the run's threads
 * for each of its short loops costs more than the loops (the results are
 * the same). end_trials puts back what begin_trials found. */
struct trial_quiet {
    int verbosity;
    int threads;
};
struct trial_quiet begin_trials(void);
void end_trials(struct trial_quiet q);

/* What each trial missed of each unknown (found less planted) and its own
 * interval's half-width (NaN: none). */
struct trial_misses {
    double error[FLOOR_TRIALS][FIT_MAX_UNKNOWNS];
    double own[FLOOR_TRIALS][FIT_MAX_UNKNOWNS];
    int trials;
};
void add_trial_misses(struct trial_misses *m, const double *error, const double *own, int n);

/* The floor: twice the root mean square of what the trials missed beyond
 * the part of the run's own interval (run, before its floor) that the
 * reading between cells accounts for; window_share is the share of the
 * run's cells that the trials' window holds. False without a trial. */
bool floor_of_trials(const struct trial_misses *m, int n, const struct fit_uncertainty *run,
                     double window_share, double *floor);

/* intervals.cpp */

/* The interval of the transform: the bootstrap, the distance (cells of
 * the region) over which the residuals of the last fit stay correlated,
 * and whether the blocks had to be smaller than that asks for. */
struct transform_uncertainty {
    struct fit_uncertainty fit;
    double decorrelation;
    int capped;
};

/* What the intervals read of a program's last fit. The correlogram walks a
 * grid of rows x cols (each of its cells lag_unit cells of the region
 * wide), whose cells that may have a misfit number cells; misfit_row gives
 * the misfits of one row of it, NaN for a cell the fit did not take: it
 * writes the columns (in increasing order) and the misfits of its cells
 * and returns their count, at most cols. gather_blocks adds the fit's
 * normal equations per block (blocks over block_rows x block_cols cells
 * of the region, unknowns of them); inspect_blocks, when not NULL, sees
 * the blocks that the bootstrap resamples; last_update is the increment
 * the last fit added to the transform (unknowns of them). */
struct misfit_source {
    const void *fit;
    const double *last_update;
    int64_t rows, cols, cells;
    double lag_unit;
    int block_rows, block_cols;
    int unknowns;
    int threads;
    int64_t (*misfit_row)(const void *fit, int64_t row, int32_t *cols, double *misfits);
    void (*gather_blocks)(const void *fit, struct block_sums *blocks);
    void (*inspect_blocks)(const struct block_sums *blocks);
};

void estimate_transform_uncertainty(const struct misfit_source *src,
                                    struct transform_uncertainty *out);

/* ending.cpp */

/* Most values of a transform. */
#define TRANSFORM_MAX_VALUES FIT_MAX_UNKNOWNS

/* The values of the transform and their intervals, for the record, the
 * summary lines and the title. */
struct transform_report {
    struct transform_interval values[TRANSFORM_MAX_VALUES];
    struct uncertainty_report report;
};

/* Size of the text of one value in the title. */
#define VALUE_TEXT_SIZE 64

/* count values into the record, value order[i] the i-th (values[i]
 * when order is NULL), and whether the fit converged. */
void record_transform(const struct transform_interval *values, const int *order, int count,
                      int converged);

/* The report of the program's values (set in t->values, the first count
 * shown): with their intervals when u is not NULL, else with the note
 * (as the record has it, and translated) that says why nothing could be
 * fitted for them; at_points: they were fitted to points. */
void describe_intervals(const struct transform_uncertainty *u, int count,
                        const struct grid_info *grid, const char *note, const char *shown_note,
                        int unconverged, int at_points, struct transform_report *t);

/* The shown values as the title gives them. */
void transform_value_texts(const struct transform_report *t, char (*texts)[VALUE_TEXT_SIZE]);

/* How a run ends: the cells its survey took, the figure's title (marked
 * in place when the fit did not converge), whether it estimated the
 * transform (its intervals are then recorded and printed), and the
 * figure's and the record's paths (or NULL). */
struct run_ending {
    const char *cells;
    char *title;
    size_t title_size;
    int estimated;
    const char *plot;
    const char *report;
};

/* The figures of the height difference after, the intervals, the figure
 * and the record when asked for, and the summary lines; the survey is
 * freed, and every output must have been written. */
void end_run(struct dh_survey *survey, struct transform_report *t, const struct run_ending *e,
             const struct grid_info *grid);

/* survey.cpp */

/* The stable cells of one row of the grid: stable_row writes their
 * columns (in increasing order), their height difference before and the
 * slope class of each, and returns their count (at most the grid's
 * columns). count: the most stable cells of the grid. */
struct stable_rows {
    const void *cells;
    int64_t count;
    int64_t (*stable_row)(const void *cells, int row, int32_t *cols, double *dh,
                          unsigned char *classes);
};

/* Makes the survey in room (rows->count values from hg_malloc_cells, its
 * own from now on; with what a figure needs when plot is set) and takes
 * the figures before, the rows on the threads. */
void survey_before(const struct stable_rows *rows, const struct grid_info *grid, double *room,
                   int plot, int threads, struct dh_survey *survey);

/* One row of the height difference after (dh: the grid's columns, NaN off
 * the stable cells) into the survey: at the count cells of columns cols
 * (every column when cols is NULL), whose slope classes are classes, and
 * into the figure's block means. */
void survey_after_row(struct dh_survey *survey, int row, const double *dh, const int32_t *cols,
                      int64_t count, const unsigned char *classes);

#endif
