/* The height difference dh = source - reference on the run's stable cells:
 * before from the source as read, after from the output map as written. */
#include <math.h>

#include "elevalign.h"

static int stable_cell(const struct stable_terrain *t, int64_t i)
{
    return (!t->mask || t->mask[i]) && !isnan(t->reference[i]) && !isnan(t->source[i]);
}

/* Makes the survey for the stable cells (with what a figure needs when
 * plot is set) and takes the figures before. */
void survey_before(struct stable_terrain *t, const struct grid_info *grid, int plot)
{
    const int64_t cells = Rast_grid_cells(grid);
    int64_t stable = 0;
    for (int64_t i = 0; i < cells; i++)
        stable += stable_cell(t, i);
    dh_survey_init(&t->survey, stable, grid->rows, grid->cols, plot);
    double *dh = (double *)G_malloc((size_t)grid->cols * sizeof(double));
    for (int row = 0; row < grid->rows; row++) {
        const int64_t row_start = (int64_t)row * grid->cols;
        for (int col = 0; col < grid->cols; col++) {
            const int64_t i = row_start + col;
            dh[col] = stable_cell(t, i) ? t->source[i] - t->reference[i] : NAN;
        }
        dh_survey_add_row(&t->survey, DH_BEFORE, row, dh);
    }
    G_free(dh);
    dh_survey_finish(&t->survey, DH_BEFORE);
}

/* One row of the output map as written (floats, NaN where null); dh is a
 * row of work space. */
void survey_after_row(struct stable_terrain *t, const struct grid_info *grid, int row,
                      const float *output_row, double *dh)
{
    const int64_t row_start = (int64_t)row * grid->cols;
    for (int col = 0; col < grid->cols; col++) {
        const int64_t i = row_start + col;
        dh[col] = stable_cell(t, i) ? (double)output_row[col] - t->reference[i] : NAN;
    }
    dh_survey_add_row(&t->survey, DH_AFTER, row, dh);
}
