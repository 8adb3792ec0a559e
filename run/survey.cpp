/* The height difference dh on the run's stable cells, before from the
 * moving surface as read, after from the output as written, into the
 * survey of the report. */
#include <string.h>

#include <algorithm>

#include "hg_memory.h"
#include "run.h"

/* Rows taken between two copies into the survey: enough to keep every
 * thread busy, few enough that the staging stays small beside the grid. */
#define SURVEY_BLOCK_ROWS 64

/* Room for one block of rows, cols values per row. */
struct survey_stage {
    int32_t *cols;
    double *dh;
    unsigned char *classes;
    int64_t count[SURVEY_BLOCK_ROWS];
    int64_t at[SURVEY_BLOCK_ROWS];
};

static void stage_alloc(struct survey_stage *stage, int64_t cols)
{
    const size_t cells = (size_t)SURVEY_BLOCK_ROWS * cols;
    stage->cols = (int32_t *)G_malloc(cells * sizeof(int32_t));
    stage->dh = (double *)G_malloc(cells * sizeof(double));
    stage->classes = (unsigned char *)G_malloc(cells);
}

static void stage_free(struct survey_stage *stage)
{
    G_free(stage->cols);
    G_free(stage->dh);
    G_free(stage->classes);
}

/* Staged row r as a row of cols heights: its dh at its stable cells, NaN
 * elsewhere. */
static void staged_row_dh(const struct survey_stage *stage, int64_t r, int64_t cols,
                          double *row_dh)
{
    for (int64_t j = 0; j < cols; j++)
        row_dh[j] = NAN;
    for (int64_t k = 0; k < stage->count[r]; k++)
        row_dh[stage->cols[r * cols + k]] = stage->dh[r * cols + k];
}

/* Each staged row's block means before, for the figure, NaN off the
 * stable cells. */
static void add_rows_to_blockmap(const struct survey_stage *stage, int first, int rows,
                                 const struct grid_info *grid, double *row_dh,
                                 struct dh_survey *survey)
{
    for (int r = 0; r < rows; r++) {
        hg_work_check();
        staged_row_dh(stage, r, grid->cols, row_dh);
        dh_blockmap_add_row(&survey->maps, DH_BEFORE, first + r, row_dh);
    }
}

/* The block of rows from first on: each row on a thread into the staging,
 * then copied in row order to dh and classes. Returns the values added. */
static int64_t block_before(const struct stable_rows *src, const struct grid_info *grid,
                            int first, int rows, struct survey_stage *stage, double *dh,
                            unsigned char *classes)
{
    const int64_t cols = grid->cols;
#pragma omp parallel for schedule(dynamic, 1)
    for (int r = 0; r < rows; r++) {
        hg_work_check();
        stage->count[r] = src->stable_row(src->cells, first + r, stage->cols + r * cols,
                                          stage->dh + r * cols, stage->classes + r * cols);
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

void survey_before(const struct stable_rows *src, const struct grid_info *grid, double *room,
                   int plot, int threads, struct dh_survey *survey)
{
    dh_survey_init_in(survey, room, src->count, grid->rows, grid->cols, plot, threads);
    unsigned char *classes;
    double *dh = dh_survey_room(survey, src->count, &classes);
    struct survey_stage stage;
    stage_alloc(&stage, grid->cols);
    double *row_dh = plot ? (double *)G_malloc((size_t)grid->cols * sizeof(double)) : NULL;
    int64_t filled = 0;
    for (int first = 0; first < grid->rows; first += SURVEY_BLOCK_ROWS) {
        const int rows = std::min(SURVEY_BLOCK_ROWS, grid->rows - first);
        filled += block_before(src, grid, first, rows, &stage, dh + filled, classes + filled);
        if (plot)
            add_rows_to_blockmap(&stage, first, rows, grid, row_dh, survey);
    }
    G_free(row_dh);
    stage_free(&stage);
    dh_survey_take(survey, filled);
    dh_survey_finish(survey, DH_BEFORE);
}

void survey_after_row(struct dh_survey *survey, int row, const double *dh, const int32_t *cols,
                      int64_t count, const unsigned char *classes)
{
    for (int64_t k = 0; k < count; k++)
        dh_survey_put(survey, dh[cols ? cols[k] : k], classes[k]);
    if (survey->plot)
        dh_blockmap_add_row(&survey->maps, DH_AFTER, row, dh);
}
