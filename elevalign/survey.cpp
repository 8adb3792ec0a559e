/* The height difference dh = source - reference on the run's stable cells:
 * before from the source as read, after from the output map as written. */
#include <math.h>
#include <omp.h>
#include <string.h>

#include <algorithm>

#include "elevalign.h"
#include "hg_memory.h"
#include "hg_grid.h"

static inline int stable_cell(const struct stable_terrain *t, int64_t i)
{
    return (!t->mask || t->mask[i]) && !isnan(t->reference[i]) && !isnan(t->source[i]);
}

/* dh of one row (NaN off the stable cells): the source as read before,
 * the output row after. */
static void row_differences(const struct stable_terrain *t, const struct grid_info *grid,
                            int phase, int row, const float *output_row, double *dh)
{
    const int64_t row_start = (int64_t)row * grid->cols;
    for (int col = 0; col < grid->cols; col++) {
        const int64_t i = row_start + col;
        if (!stable_cell(t, i)) {
            dh[col] = NAN;
            continue;
        }
        const double moved = phase == DH_BEFORE ? t->source[i] : (double)output_row[col];
        dh[col] = moved - t->reference[i];
    }
}

/* dh of one row into the survey for every stable cell (the NaN off them
 * is left out as every value that is not finite is), and into the
 * figure's block means. */
static void survey_row(struct stable_terrain *t, const struct grid_info *grid, int phase,
                       int row, const float *output_row, double *dh)
{
    row_differences(t, grid, phase, row, output_row, dh);
    const unsigned char *classes = t->slope_class + (int64_t)row * grid->cols;
    for (int col = 0; col < grid->cols; col++)
        dh_survey_put(&t->survey, dh[col], classes[col]);
    if (t->survey.plot)
        dh_blockmap_add_row(&t->survey.maps, phase, row, dh);
}

/* Rows taken between two copies into the survey: enough to keep every
 * thread busy, few enough that the staging stays small beside the grid. */
#define SURVEY_BLOCK_ROWS 64

/* One row's slope classes (for both phases), and the dh before and the
 * class of each of its stable cells, in row order, into dh and classes;
 * returns how many. */
static int64_t row_before(struct stable_terrain *t, const struct grid_info *grid, int row,
                          double *dh, unsigned char *classes)
{
    const int64_t row_start = (int64_t)row * grid->cols;
    slope_classes_of_row(t->reference, grid, row, t->slope_class + row_start);
    int64_t k = 0;
    for (int col = 0; col < grid->cols; col++) {
        const int64_t i = row_start + col;
        if (!stable_cell(t, i))
            continue;
        dh[k] = t->source[i] - t->reference[i];
        classes[k] = t->slope_class[i];
        k++;
    }
    return k;
}

/* Room for one block of rows, cols values per row. */
struct survey_stage {
    double *dh;
    unsigned char *classes;
    int64_t count[SURVEY_BLOCK_ROWS];
    int64_t at[SURVEY_BLOCK_ROWS];
};

/* The block of rows from first on: each row on a thread into the staging,
 * then copied in row order to dh and classes. Returns the values added. */
static int64_t block_before(struct stable_terrain *t, const struct grid_info *grid, int first,
                            int rows, struct survey_stage *stage, double *dh,
                            unsigned char *classes)
{
    const int64_t cols = grid->cols;
#pragma omp parallel for schedule(dynamic, 1)
    for (int r = 0; r < rows; r++) {
        hg_work_check();
        stage->count[r] = row_before(t, grid, first + r, stage->dh + r * cols,
                                     stage->classes + r * cols);
    }
    int64_t n = 0;
    for (int r = 0; r < rows; r++) {
        stage->at[r] = n;
        n += stage->count[r];
    }
#pragma omp parallel for schedule(static)
    for (int r = 0; r < rows; r++) {
        memcpy(dh + stage->at[r], stage->dh + r * cols, stage->count[r] * sizeof(double));
        memcpy(classes + stage->at[r], stage->classes + r * cols, stage->count[r]);
    }
    return n;
}

/* Each row's block means before, for the figure. */
static void add_rows_to_blockmap(struct stable_terrain *t, const struct grid_info *grid)
{
    double *dh = (double *)G_malloc((size_t)grid->cols * sizeof(double));
    for (int row = 0; row < grid->rows; row++) {
        hg_work_check();
        row_differences(t, grid, DH_BEFORE, row, NULL, dh);
        dh_blockmap_add_row(&t->survey.maps, DH_BEFORE, row, dh);
    }
    G_free(dh);
}

/* Makes the survey in room (a value for every cell; with what a figure
 * needs when plot is set) and takes the figures before, in one pass over
 * the rows on the threads, which also classes the slope of every cell for
 * both phases. */
void survey_before(struct stable_terrain *t, const struct grid_info *grid, int plot,
                   double *room)
{
    const int64_t cells = hg_grid_cells(grid);
    t->slope_class = (unsigned char *)hg_malloc_cells(cells, 1);
    dh_survey_init_in(&t->survey, room, cells, grid->rows, grid->cols, plot,
                      omp_get_max_threads());
    unsigned char *classes;
    double *dh = dh_survey_room(&t->survey, cells, &classes);
    struct survey_stage stage;
    stage.dh = (double *)G_malloc((size_t)SURVEY_BLOCK_ROWS * grid->cols * sizeof(double));
    stage.classes = (unsigned char *)G_malloc((size_t)SURVEY_BLOCK_ROWS * grid->cols);
    int64_t filled = 0;
    for (int first = 0; first < grid->rows; first += SURVEY_BLOCK_ROWS) {
        const int rows = std::min(SURVEY_BLOCK_ROWS, grid->rows - first);
        filled += block_before(t, grid, first, rows, &stage, dh + filled, classes + filled);
    }
    G_free(stage.dh);
    G_free(stage.classes);
    if (plot)
        add_rows_to_blockmap(t, grid);
    dh_survey_take(&t->survey, filled);
    dh_survey_finish(&t->survey, DH_BEFORE);
}

/* One row of the output map as written (floats, NaN where null); dh is a
 * row of work space. */
void survey_after_row(struct stable_terrain *t, const struct grid_info *grid, int row,
                      const float *output_row, double *dh)
{
    survey_row(t, grid, DH_AFTER, row, output_row, dh);
}
