/* The stable cells, gathered in one sweep over the grid: the terrain
 * derivatives of each cell, the stable rule, and the compact arrays of
 * what the fit reads at the cells that pass it. Rows go to the threads in
 * blocks; each row's cells are staged, the rows' counts summed in order,
 * and the staged cells copied to their places, so the list is in
 * row-major order whatever the thread count. The reference heights are
 * not copied: the run keeps the reference map. */
#include <math.h>
#include <string.h>

#include "nkcoreg.h"
#include "report.h"
#include "hg_memory.h"
#include "hg_grid.h"
#include "hg_progress.h"

/* Rows gathered between two appends: enough to keep every thread busy,
 * few enough that the staging stays small beside the grid. */
#define GATHER_BLOCK_ROWS 64

/* Room for one block of rows, cols entries per row. */
struct gather_stage {
    int32_t *cols;
    double *p;
    double *q;
    int64_t *count; /* per row of the block */
};

/* One row: its derivatives (slope and aspect into the whole-grid arrays
 * when given: both or neither) and the cells of the row that pass the rule
 * into the staging at out; returns how many. */
static int64_t gather_row(const struct raster_buf *moving, const struct raster_buf *reference,
                          const unsigned char *mask, const struct grid_info *grid,
                          const struct solve_settings *set, int row, double *slope,
                          double *aspect, int64_t out, struct gather_stage *stage)
{
    const double *m = moving->values;
    const double *z = reference->values;
    const int64_t row_start = (int64_t)row * grid->cols;
    int64_t n = 0;
    for (int col = 0; col < grid->cols; col++) {
        const int64_t i = row_start + col;
        /* Without maps to fill, a cell the rule refuses before looking at
         * its derivatives needs none, and one whose slope it refuses needs
         * no predictors. */
        if (!slope && (mask[i] == 0 || isnan(z[i]) || isnan(m[i])))
            continue;
        const struct terrain_cell cell =
            slope ? terrain_at(z, grid, row, col)
                  : terrain_within(z, grid, row, col, set->slope_min, set->slope_max);
        if (slope) {
            slope[i] = cell.slope;
            aspect[i] = cell.aspect;
        }
        if (!base_valid(mask[i], m[i], z[i], cell.slope, cell.p, cell.q, set->slope_min,
                        set->slope_max))
            continue;
        stage->cols[out + n] = col;
        stage->p[out + n] = cell.p;
        stage->q[out + n] = cell.q;
        n++;
    }
    return n;
}

static void copy_staged_row(const struct gather_stage *stage, int64_t from, int64_t n,
                            struct stable_list *list, int64_t to)
{
    memcpy(list->cols + to, stage->cols + from, n * sizeof(int32_t));
    memcpy(list->p + to, stage->p + from, n * sizeof(double));
    memcpy(list->q + to, stage->q + from, n * sizeof(double));
}

static void allocate_stage(const struct grid_info *grid, struct gather_stage *stage)
{
    const int64_t room = (int64_t)GATHER_BLOCK_ROWS * grid->cols;
    stage->cols = (int32_t *)G_malloc(room * sizeof(int32_t));
    stage->p = (double *)G_malloc(room * sizeof(double));
    stage->q = (double *)G_malloc(room * sizeof(double));
    stage->count = (int64_t *)G_malloc(GATHER_BLOCK_ROWS * sizeof(int64_t));
}

static void free_stage(struct gather_stage *stage)
{
    G_free(stage->cols);
    G_free(stage->p);
    G_free(stage->q);
    G_free(stage->count);
}

/* The list's arrays have room for every cell until the gather has found
 * the stable ones (fit_stable_list). */
static void begin_stable_list(const struct grid_info *grid, struct stable_list *list)
{
    const int64_t cells = hg_grid_cells(grid);
    list->cols = (int32_t *)hg_malloc_cells(cells, sizeof(int32_t));
    list->row_first = (int64_t *)G_malloc(((size_t)grid->rows + 1) * sizeof(int64_t));
    list->p = (double *)hg_malloc_cells(cells, sizeof(double));
    list->q = (double *)hg_malloc_cells(cells, sizeof(double));
    list->slope_class = NULL;
    list->row_first[0] = 0;
    list->count = 0;
    list->rows = grid->rows;
}

/* The arrays cut to the cells found: in a run whose arrays go to work
 * files, what they give back may keep the arrays allocated after them in
 * memory. */
static void fit_stable_list(struct stable_list *list)
{
    list->cols = (int32_t *)hg_shrink_cells(list->cols, list->count, sizeof(int32_t));
    list->p = (double *)hg_shrink_cells(list->p, list->count, sizeof(double));
    list->q = (double *)hg_shrink_cells(list->q, list->count, sizeof(double));
}

/* The cells that pass the rule, on the current thread count, a block of
 * rows at a time with the progress of the derivatives' phase. slope and
 * aspect: whole-grid arrays to fill, or both NULL. */
void gather_stable_cells(const struct raster_buf *moving,
                         const struct raster_buf *reference, const unsigned char *mask,
                         const struct grid_info *grid, const struct solve_settings *set,
                         double *slope, double *aspect, struct stable_list *list)
{
    begin_stable_list(grid, list);
    struct gather_stage stage;
    allocate_stage(grid, &stage);
    hg_progress(0, grid->rows);
    for (int first = 0; first < grid->rows; first += GATHER_BLOCK_ROWS) {
        const int rows = grid->rows - first < GATHER_BLOCK_ROWS ? grid->rows - first
                                                                : GATHER_BLOCK_ROWS;
#pragma omp parallel for schedule(dynamic, 1)
        for (int r = 0; r < rows; r++) {
            hg_work_check();
            stage.count[r] = gather_row(moving, reference, mask, grid, set, first + r, slope,
                                        aspect, (int64_t)r * grid->cols, &stage);
        }
        for (int r = 0; r < rows; r++)
            list->row_first[first + r + 1] = list->row_first[first + r] + stage.count[r];
#pragma omp parallel for schedule(static)
        for (int r = 0; r < rows; r++)
            copy_staged_row(&stage, (int64_t)r * grid->cols, stage.count[r], list,
                            list->row_first[first + r]);
        hg_progress(first + rows, grid->rows);
    }
    list->count = list->row_first[grid->rows];
    free_stage(&stage);
    fit_stable_list(list);
}

/* The predictors serve the solve only. */
void release_predictors(struct stable_list *list)
{
    G_free(list->p);
    G_free(list->q);
    list->p = NULL;
    list->q = NULL;
}

/* The class of each stable cell's slope, for the report's figures by
 * slope. The slope is derived again (the same arithmetic as the gather's,
 * short of its arctangent), when the predictors' memory is free, rather
 * than kept through the solve, where the run's memory peaks. */
void classify_slopes(const struct raster_buf *reference, const struct grid_info *grid,
                     struct stable_list *list)
{
    list->slope_class = (unsigned char *)hg_malloc_cells(list->count, 1);
#pragma omp parallel for schedule(dynamic, 16)
    for (int row = 0; row < grid->rows; row++) {
        hg_work_check();
        const int64_t first = list->row_first[row];
        horn_slope_classes_of_row(reference->values, grid, row, list->cols + first,
                             list->row_first[row + 1] - first, list->slope_class + first);
    }
}

void free_stable_list(struct stable_list *list)
{
    release_predictors(list);
    G_free(list->slope_class);
    list->slope_class = NULL;
    G_free(list->cols);
    G_free(list->row_first);
    list->cols = NULL;
    list->row_first = NULL;
    list->count = 0;
    list->rows = 0;
}
