/* Reporting library: statistics of the height difference dh = moving -
 * reference on stable terrain before and after an alignment, the summary
 * lines, a figure (PNG) and a JSON record of the run.
 *
 * A program keeps one array of dh values per stable cell (a dh_survey) and
 * fills it twice:
 *   1. before: counts its stable cells, dh_survey_init, puts the dh of
 *      every stable cell with its slope class (dh_survey_put) and, when
 *      the survey plots, adds every row to its block means
 *      (dh_blockmap_add_row); then dh_survey_finish(DH_BEFORE): the
 *      figures, overall and by slope class, and for the figure the
 *      histogram bins;
 *   2. after: the same from the output (NaN where it has no value) and
 *      dh_survey_finish(DH_AFTER), which also bins after on a range of its
 *      own;
 * then report_end_run: the figure, the JSON record and the summary lines. */
#ifndef REPORT_REPORT_H
#define REPORT_REPORT_H

#include <assert.h>
#include <float.h>
#include <math.h>
#include <stdint.h>

#include "hg_grid.h"

/* Which of the two surfaces a dh value compares with the reference. */
#define DH_BEFORE 0
#define DH_AFTER 1

/* ---- statistics (stats*.cpp) ---- */

/* Figures of a set of dh values in metres; all NaN when count is 0. */
struct dh_stats {
    int64_t count;
    double mean, median;
    double nmad; /* 1.4826 x median of |dh - median| */
    double std;  /* population standard deviation */
    double rmse; /* root of the mean of dh squared */
    double le90; /* 0.9 quantile of |dh| */
    double min, max;
};

/* Figures of dh[0..n), on up to threads threads (the same bits for any
 * count: the sums are grouped in fixed blocks of values).
 * Values that are not finite are moved to the end of the array and left
 * out of every figure; the array is otherwise left as it is. */
struct dh_stats dh_stats_compute(double *dh, int64_t n, int threads);

/* ---- slope classes ---- */

/* The reference's slope in classes of degrees: class c holds the slopes
 * from dh_slope_bounds[c] up to, but not including, dh_slope_bounds[c + 1]
 * (a slope of exactly 5 degrees is in 5-10); the last class holds 45
 * degrees and over. */
#define DH_SLOPE_CLASSES 6
static const double dh_slope_bounds[DH_SLOPE_CLASSES + 1] = {0, 5, 10, 20, 30, 45, 90};

/* A slope below 0 (or NaN) is in the first class. */
static inline int dh_slope_class(double slope_degrees)
{
    int c = 0;
    while (c + 1 < DH_SLOPE_CLASSES && slope_degrees >= dh_slope_bounds[c + 1])
        c++;
    return c;
}

/* tan^2 of the lower bound of each class, and of the upper bound of the
 * last, and how near one, relatively, a tan^2 must lie for the slope in
 * degrees to decide: far more than the rounding of a slope to a float, far
 * less than what tells classes apart. The ends (0 and 90 degrees) stand
 * beyond every tan^2, so that none is near them. */
static const double dh_slope_bounds_tan2[DH_SLOPE_CLASSES + 1] = {
    -1.0, 0.007654266245552346, 0.03109120412576338, 0.1324743314317942, 0.3333333333333333,
    0.9999999999999998, DBL_MAX};
#define DH_SLOPE_HAIR 1e-6

/* The class of a slope from the square of its tangent (gx^2 + gy^2 of its
 * gradient), without the arctangent that the slope in degrees costs; -1
 * when it lies so near a bound that only the slope in degrees, rounded as
 * the caller rounds it, can tell (dh_slope_class). Inline: a run classes
 * every stable cell. */
static inline int dh_slope_class_of_tan2(double tan2)
{
    const double *t = dh_slope_bounds_tan2;
    const int c = (tan2 >= t[1]) + (tan2 >= t[2]) + (tan2 >= t[3]) + (tan2 >= t[4]) +
                  (tan2 >= t[5]);
    const bool near = (fabs(tan2 - t[c]) <= DH_SLOPE_HAIR * t[c]) |
                      (fabs(tan2 - t[c + 1]) <= DH_SLOPE_HAIR * t[c + 1]);
    return near ? -1 : c;
}

/* The figures of the values of one class: count 0 and NaN for a class
 * without values. */
struct dh_class_figures {
    int64_t count;
    double median, nmad;
};

/* The figures of each class c < classes of the finite values dh[0..n),
 * value i of class cls[i], on up to threads threads: exact like those of
 * dh_stats_compute, in two passes over the values, which stay as they
 * are. */
void dh_figures_by_class(const double *dh, const unsigned char *cls, int64_t n, int classes,
                         int threads, struct dh_class_figures *out);

/* ---- block means for the maps of the figure (blockmap.cpp) ---- */

/* A grid of rows x cols cells reduced to brows x bcols blocks of k x k
 * cells (the last row and column of blocks may be partial), with the sum
 * and the count of the valid dh values of each block, before and after.
 * Owned by the caller: dh_blockmap_init allocates, dh_blockmap_free
 * releases. */
struct dh_blockmap {
    int rows, cols;
    int k;
    int brows, bcols;
    double *sum[2];    /* [DH_BEFORE or DH_AFTER][block row * bcols + block col] */
    int64_t *count[2];
};

/* k is the smallest block side that makes the blocks fit max_side x
 * max_side (1 for a small grid). */
void dh_blockmap_init(struct dh_blockmap *m, int rows, int cols, int max_side);
void dh_blockmap_free(struct dh_blockmap *m);

/* Adds one cell's dh (a NaN is ignored), or a whole row of dh with NaN for
 * the cells left out. Calls for rows of different block rows (row / k) may
 * run concurrently; calls within one block row may not. */
void dh_blockmap_add(struct dh_blockmap *m, int phase, int row, int col, double dh);
void dh_blockmap_add_row(struct dh_blockmap *m, int phase, int row, const double *dh);

/* Mean of each block into out[brows * bcols]; NaN where a block has no
 * valid cell. */
void dh_blockmap_means(const struct dh_blockmap *m, int phase, double *out);

/* ---- histograms (histogram.cpp) ---- */

/* Bins of equal width over [lo, hi], symmetric about 0 and chosen from the
 * figures of one phase: from before, before and after share them; from
 * after, they show after at its own resolution. Values outside are counted
 * apart. Owned by the caller like the blockmap. */
struct dh_histogram {
    int nbins;
    double lo, hi;
    int64_t *count[2]; /* [phase][bin] */
    int64_t below[2], above[2];
    int of_points; /* the values binned are at points, not cells; 0 from init */
};

void dh_histogram_init(struct dh_histogram *h, const struct dh_stats *figures, int nbins);
void dh_histogram_free(struct dh_histogram *h);

/* Adds dh[0..n) to the bins of phase; NaN values are ignored. */
void dh_histogram_fill(struct dh_histogram *h, int phase, const double *dh, int64_t n);

/* ---- figure (figure*.cpp) ---- */

/* Block side and bin count that suit the figure. */
#define REPORT_FIGURE_MAP_SIDE 300
#define REPORT_FIGURE_BINS 160

/* Everything the figure shows. The geometry is that of the full grid:
 * its west and north edges and the cell sizes, in map units. */
struct dh_figure {
    const char *title; /* e.g. the transform, one line */
    const struct dh_blockmap *maps;
    const struct dh_histogram *hist;     /* before and after, on bins from before */
    const struct dh_histogram *own_hist; /* after, on bins from after */
    struct dh_stats before, after;
    double west, north, ew_res, ns_res;
    /* The grey of the surface's relief on the blocks of maps, drawn under
     * them (dh_hillshade), or NULL for the plain background. */
    const double *relief;
};

/* Half-width of a diverging colour scale for dh with these figures: a few
 * robust spreads, so that the noise stays pale and a remaining offset or
 * tilt shows strongly; the largest |dh| when there is no spread, else 1. */
double dh_colour_limit(const struct dh_stats *figures);

/* The hillshade of heights z[rows * cols] (row 0 north, cells of ew_res x
 * ns_res map units) into shade: 0 (unlit) to 1 (facing the sun), NaN where
 * z is NaN. */
void dh_hillshade(const double *z, int rows, int cols, double ew_res, double ns_res,
                  double *shade);

/* Writes the figure as a PNG to path, replacing it only when the whole
 * file is written. On failure warns and returns -1, leaving path as it was;
 * 0 on success. */
int report_write_figure(const char *path, const struct dh_figure *fig);

/* ---- the dh of a run's stable cells (survey.cpp) ---- */

/* One value per stable cell, with its slope class, filled before and again
 * after; with a figure to draw also its block means and histograms. Owned
 * by the caller: dh_survey_init allocates, dh_survey_free releases. */
struct dh_survey {
    double *dh;                 /* capacity values */
    unsigned char *slope_class; /* the class of each value in dh */
    int64_t capacity;
    int64_t filled; /* values of the phase being filled */
    int threads;    /* for the figures */
    int plot;       /* nonzero: block means (maps) and histograms are kept */
    struct dh_blockmap maps;
    struct dh_histogram hist;     /* before and after on bins from before */
    struct dh_histogram own_hist; /* after on bins from after */
    struct dh_stats before, after;
    struct dh_class_figures by_slope[2][DH_SLOPE_CLASSES]; /* [phase][class] */
    double *relief; /* the figure's relief on the blocks of maps, or NULL */
    int at_points;  /* the values are at points, not cells (dh_survey_count_points) */
};

/* capacity: the stable cells of a grid of rows x cols, 8 bytes each and
 * one more for the classes. threads: how many the figures may use. */
void dh_survey_init(struct dh_survey *s, int64_t capacity, int rows, int cols, int plot,
                    int threads);
/* The same in dh, capacity values from hg_malloc_cells that the survey
 * takes as its own: an array the run has already filled once is in memory,
 * whereas a new one costs a page fault at every page first written. */
void dh_survey_init_in(struct dh_survey *s, double *dh, int64_t capacity, int rows, int cols,
                       int plot, int threads);
void dh_survey_free(struct dh_survey *s);

/* The dh of the next stable cell of the phase and the class of its slope
 * (dh_slope_class); a value that is not finite (a surface without a value
 * there) leaves the cell out. Inline: a run puts one per cell. */
static inline void dh_survey_put(struct dh_survey *s, double dh, int slope_class)
{
    if (!isfinite(dh))
        return;
    assert(s->filled < s->capacity);
    s->slope_class[s->filled] = (unsigned char)slope_class;
    s->dh[s->filled++] = dh;
}

/* Room for the next n values of the phase and, in *classes, their slope
 * classes, to be filled in place by any threads; dh_survey_take then keeps
 * them as n calls of dh_survey_put in the same order would. */
double *dh_survey_room(struct dh_survey *s, int64_t n, unsigned char **classes);
void dh_survey_take(struct dh_survey *s, int64_t n);

/* The figures of the phase from the values added, overall and by slope
 * class; the shared histogram's bins are set from the figures before, the
 * own histogram's from after. */
void dh_survey_finish(struct dh_survey *s, int phase);

/* The relief of the surface heights[rows * cols] of the survey's grid,
 * its cells ew_res x ns_res, drawn under the figure's maps; nothing when
 * the survey does not plot. For values too sparse to show the terrain
 * themselves (points). */
void dh_survey_set_relief(struct dh_survey *s, const double *heights, double ew_res,
                          double ns_res);

/* The survey's values are at points, not cells: its figure and summary
 * lines count points. */
void dh_survey_count_points(struct dh_survey *s);

/* The figure of the survey over the grid, with title. */
int dh_survey_write_figure(const struct dh_survey *s, const char *path, const char *title,
                           const struct grid_info *grid);

/* The end of a run whose survey holds both phases: the figure with title
 * when plot names a file, the record's stable terrain (cells: how they were
 * chosen) and seconds, the record when report names a file (the record is
 * then ended), and the summary lines. */
struct report_ending {
    const char *cells;
    const char *title;
    const char *plot;   /* or NULL */
    const char *report; /* or NULL */
};
void report_end_run(const struct dh_survey *s, const struct grid_info *grid,
                    const struct report_ending *ending);

/* ---- the unit of heights and shifts (document.cpp) ---- */

/* The label of the unit the run's cell sizes and heights are in ("m",
 * "ft", "US ft", ...; hg_run_unit), for every value the summary lines, the
 * intervals, the figure and the record give; "m" until it is set, and
 * again after report_begin. */
void report_set_unit(const char *unit);
const char *report_unit(void);

/* ---- summary lines (summary.cpp) ---- */

/* One message line for before and one for after (normal verbosity), and a
 * warning when the NMAD after is larger than before. */
void report_print_summary(const struct dh_stats *before, const struct dh_stats *after);
/* The same for a run on points: the lines count points. */
void report_print_points_summary(const struct dh_stats *before, const struct dh_stats *after);

/* ---- JSON record of the run (document.cpp) ---- */

/* Declares the optional output files report= (the record) and plot= (the
 * figure), in that order. */
void report_define_options(struct Option **report, struct Option **plot);
/* Whether the run was asked (-c) for the corrected estimate beside its
 * transform. */
int report_wants_corrected(void);

/* Starts the record of this run, after the command line is parsed:
 * program, version, command, start time and every option and flag in
 * force. The record lives in the library until report_end. */
void report_begin(const char *program);
void report_set_threads(int threads);

/* Input map of a role ("sfm", "reference", ...): its file, size, cell size
 * and coordinate reference system. */
void report_add_input(const char *role, const char *map);

/* Polygon rings in the grid's system (hg_rings of outlines), drawn over
 * the maps of the figure; added to those given before. */
struct hg_rings;
void report_add_outlines(const struct hg_rings *rings);

/* The change that put the moving heights onto the reference's surface:
 * the two surfaces, the change at the scene's centre (metres) and the
 * lattice it was transformed on. */
void report_set_vertical_change(const char *from, const char *to, double at_centre,
                                int lattice_step);
/* The warning that the vertical references may differ: the median dh on
 * stable terrain before and the geoid's height. */
void report_set_datum_warning(double median, double geoid);

void report_set_transform_value(const char *key, double value);
void report_set_transform_integer(const char *key, int64_t value);
void report_set_converged(int converged);
void report_set_passes(int passes);
/* One call per level, coarsest first. */
void report_add_level_iterations(int iterations);

/* cells: one sentence saying how the stable cells were chosen. */
void report_set_stable_terrain(const char *cells, const struct dh_stats *before,
                               const struct dh_stats *after);
/* The count, median and NMAD of each slope class, before and after, under
 * the stable terrain set above. */
void report_set_terrain_by_slope(const struct dh_class_figures before[DH_SLOPE_CLASSES],
                                 const struct dh_class_figures after[DH_SLOPE_CLASSES]);
void report_set_seconds(double read, double compute, double write, double total);

/* Phases of a run, timed on a monotonic clock from report_begin: each call
 * ends the phase in progress and starts phase (REPORT_OTHER: none of the
 * three); report_end_phases ends the last and sets the seconds from the
 * sums, with the time since report_begin as the total. */
enum report_phase { REPORT_READ, REPORT_COMPUTE, REPORT_WRITE, REPORT_OTHER };
void report_phase(enum report_phase phase);
void report_end_phases(void);

/* Writes the record to path, replacing it only when the whole file is
 * written. On failure warns and returns -1, leaving path as it was; 0 on
 * success. */
int report_write(const char *path);
void report_end(void);

#endif
