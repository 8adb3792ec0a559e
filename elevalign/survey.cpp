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

/* The stable terrain on its grid, for the survey's rows. */
struct terrain_rows {
    const struct stable_terrain *t;
    const struct grid_info *grid;
};

/* One row's slope classes (for both phases), and the columns, the dh
 * before and the class of each of its stable cells, in row order. */
static int64_t stable_row(const void *cells, int row, int32_t *cols, double *dh,
                          unsigned char *classes)
{
    const struct terrain_rows *on = (const struct terrain_rows *)cells;
    const struct stable_terrain *t = on->t;
    const struct grid_info *grid = on->grid;
    const int64_t row_start = (int64_t)row * grid->cols;
    normal_slope_classes_of_row(t->reference, grid, row, t->slope_class + row_start);
    int64_t k = 0;
    for (int col = 0; col < grid->cols; col++) {
        const int64_t i = row_start + col;
        if (!stable_cell(t, i))
            continue;
        cols[k] = col;
        dh[k] = t->source[i] - t->reference[i];
        classes[k] = t->slope_class[i];
        k++;
    }
    return k;
}

/* Makes the survey in room (a value for every cell; with what a figure
 * needs when plot is set) and takes the figures before, in one pass over
 * the rows on the threads, which also classes the slope of every cell for
 * both phases. */
void survey_terrain_before(struct stable_terrain *t, const struct grid_info *grid, int plot,
                           double *room)
{
    const int64_t cells = hg_grid_cells(grid);
    t->slope_class = (unsigned char *)hg_malloc_cells(cells, 1);
    const struct terrain_rows on = {t, grid};
    const struct stable_rows rows = {&on, cells, stable_row};
    survey_before(&rows, grid, room, plot, omp_get_max_threads(), &t->survey);
}

/* One row of the output map as written (floats, NaN where null); dh is a
 * row of work space. */
void survey_terrain_after_row(struct stable_terrain *t, const struct grid_info *grid, int row,
                              const float *output_row, double *dh)
{
    const int64_t row_start = (int64_t)row * grid->cols;
    for (int col = 0; col < grid->cols; col++) {
        const int64_t i = row_start + col;
        dh[col] = stable_cell(t, i) ? (double)output_row[col] - t->reference[i] : NAN;
    }
    survey_after_row(&t->survey, row, dh, NULL, grid->cols, t->slope_class + row_start);
}
