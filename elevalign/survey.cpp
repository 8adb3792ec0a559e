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

/* dh of one row: into the survey for every stable cell, and into the row
 * given (NaN off the stable cells) for the figure's block means. */
static void survey_row(struct stable_terrain *t, const struct grid_info *grid, int phase,
                       int row, const float *output_row, double *dh)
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
        dh_survey_put(&t->survey, dh[col], t->slope_class[i]);
    }
    if (t->survey.plot)
        dh_blockmap_add_row(&t->survey.maps, phase, row, dh);
}

/* Makes the survey for the stable cells in room (with what a figure needs
 * when plot is set) and takes the figures before; classes the slope of
 * every cell, for both phases. The stable cells are counted first, so that
 * the survey takes 8 bytes for each of them only. */
void survey_before(struct stable_terrain *t, const struct grid_info *grid, int plot,
                   double *room)
{
    const int64_t cells = hg_grid_cells(grid);
    int64_t stable = 0;
    for (int64_t i = 0; i < cells; i++) {
        hg_work_pace(i);
        stable += stable_cell(t, i);
    }
    dh_survey_init_in(&t->survey, room, stable, grid->rows, grid->cols, plot,
                      omp_get_max_threads());
    t->slope_class = (unsigned char *)hg_malloc_cells(cells, 1);
    compute_slope_classes(t->reference, grid, t->slope_class);
    double *dh = (double *)G_malloc((size_t)grid->cols * sizeof(double));
    for (int row = 0; row < grid->rows; row++) {
        hg_work_check();
        survey_row(t, grid, DH_BEFORE, row, NULL, dh);
    }
    G_free(dh);
    dh_survey_finish(&t->survey, DH_BEFORE);
}

/* One row of the output map as written (floats, NaN where null); dh is a
 * row of work space. */
void survey_after_row(struct stable_terrain *t, const struct grid_info *grid, int row,
                      const float *output_row, double *dh)
{
    survey_row(t, grid, DH_AFTER, row, output_row, dh);
}
