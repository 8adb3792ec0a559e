/* The height difference dh = source - reference on the run's stable cells:
 * before from the source as read, after from the output map as written. */
#include <math.h>
#include <omp.h>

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

/* dh of one row into the survey for every stable cell, and into the
 * figure's block means. */
static void survey_row(struct stable_terrain *t, const struct grid_info *grid, int phase,
                       int row, const float *output_row, double *dh)
{
    row_differences(t, grid, phase, row, output_row, dh);
    const int64_t row_start = (int64_t)row * grid->cols;
    for (int col = 0; col < grid->cols; col++)
        if (stable_cell(t, row_start + col))
            dh_survey_put(&t->survey, dh[col], t->slope_class[row_start + col]);
    if (t->survey.plot)
        dh_blockmap_add_row(&t->survey.maps, phase, row, dh);
}

/* Each row's slope classes (for both phases) and where its stable cells
 * start in the survey, in one pass on the threads: rows + 1 entries, the
 * last the count of them all. */
static int64_t *classes_and_row_starts(struct stable_terrain *t, const struct grid_info *grid)
{
    t->slope_class = (unsigned char *)hg_malloc_cells(hg_grid_cells(grid), 1);
    int64_t *starts = (int64_t *)G_malloc(((size_t)grid->rows + 1) * sizeof(int64_t));
    starts[0] = 0;
#pragma omp parallel for schedule(dynamic, 16)
    for (int row = 0; row < grid->rows; row++) {
        hg_work_check();
        const int64_t row_start = (int64_t)row * grid->cols;
        slope_classes_of_row(t->reference, grid, row, t->slope_class + row_start);
        int64_t n = 0;
        for (int col = 0; col < grid->cols; col++)
            n += stable_cell(t, row_start + col);
        starts[row + 1] = n;
    }
    for (int row = 0; row < grid->rows; row++)
        starts[row + 1] += starts[row];
    return starts;
}

/* The stable cells' dh before and their slope classes, in row order from
 * the row's start on. */
static void differences_before(const struct stable_terrain *t, const struct grid_info *grid,
                               int row, double *dh, unsigned char *classes)
{
    const int64_t row_start = (int64_t)row * grid->cols;
    int64_t k = 0;
    for (int col = 0; col < grid->cols; col++) {
        const int64_t i = row_start + col;
        if (!stable_cell(t, i))
            continue;
        dh[k] = t->source[i] - t->reference[i];
        classes[k] = t->slope_class[i];
        k++;
    }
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

/* Makes the survey for the stable cells in room (with what a figure needs
 * when plot is set) and takes the figures before, on the threads; classes
 * the slope of every cell, for both phases. The stable cells are counted
 * first, so that the survey takes 8 bytes for each of them only. */
void survey_before(struct stable_terrain *t, const struct grid_info *grid, int plot,
                   double *room)
{
    int64_t *starts = classes_and_row_starts(t, grid);
    const int64_t stable = starts[grid->rows];
    dh_survey_init_in(&t->survey, room, stable, grid->rows, grid->cols, plot,
                      omp_get_max_threads());
    unsigned char *classes;
    double *dh = dh_survey_room(&t->survey, stable, &classes);
#pragma omp parallel for schedule(dynamic, 16)
    for (int row = 0; row < grid->rows; row++) {
        hg_work_check();
        differences_before(t, grid, row, dh + starts[row], classes + starts[row]);
    }
    G_free(starts);
    if (plot)
        add_rows_to_blockmap(t, grid);
    dh_survey_take(&t->survey, stable);
    dh_survey_finish(&t->survey, DH_BEFORE);
}

/* One row of the output map as written (floats, NaN where null); dh is a
 * row of work space. */
void survey_after_row(struct stable_terrain *t, const struct grid_info *grid, int row,
                      const float *output_row, double *dh)
{
    survey_row(t, grid, DH_AFTER, row, output_row, dh);
}
