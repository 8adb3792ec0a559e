/* Map and file input/output of elevshift. Maps are read whole under the
 * region of the run and written row by row from north to south. */
#include "hg_memory.h"
#include "nkio.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "hg_files.h"
#include "hg_maps.h"
#include "hg_progress.h"

/* A name that does not fit is refused rather than cut: a cut name could
 * collide with another map, or with the output map itself. */
void derived_map_name(char *name, const char *base, const char *suffix)
{
    const int len = snprintf(name, DERIVED_NAME_SIZE, "%s%s", base, suffix);
    if (len < 0 || len >= DERIVED_NAME_SIZE)
        G_fatal_error(_("Raster map name <%s%s> is too long."), base, suffix);
}

/* A derived name that is no legal map name (the output name is already
 * near the length limit) is refused here, before any map is read, rather
 * than when the run has done all its work. */
void check_derived_output(const char *base, const char *suffix)
{
    char name[DERIVED_NAME_SIZE];
    derived_map_name(name, base, suffix);
    if (!hg_legal_map_name(name))
        G_fatal_error(_("Illegal raster map name <%s>"), name);
    hg_check_output_map(name);
    if (G_find_raster2(name, G_mapset()) && !G_get_overwrite())
        G_fatal_error(_("Raster map <%s> already exists. To overwrite, use the --overwrite flag"),
                      name);
}

static void put_float_cell(float *cell, double value)
{
    if (isnan(value))
        Rast_set_f_null_value(cell, 1);
    else
        *cell = (float)value;
}

static void fill_nan(double *row, int cols)
{
    for (int col = 0; col < cols; col++)
        row[col] = nk_nan;
}

/* The stable cells of one row and their height difference before: the
 * moving surface as read minus the reference. */
static int64_t stable_row(const void *cells, int row, int32_t *cols, double *dh,
                          unsigned char *classes)
{
    const struct nk_inputs *in = (const struct nk_inputs *)cells;
    const struct stable_list *stable = in->stable;
    const int64_t row_start = (int64_t)row * in->grid->cols;
    const double *moving = in->moving->values + row_start;
    const double *reference = in->reference->values + row_start;
    const int64_t first = stable->row_first[row], end = stable->row_first[row + 1];
    for (int64_t k = first; k < end; k++) {
        const int col = stable->cols[k];
        cols[k - first] = col;
        dh[k - first] = moving[col] - reference[col];
        classes[k - first] = stable->slope_class[k];
    }
    return end - first;
}

/* The survey is made for the stable cells in room (stable->count values
 * from hg_malloc_cells, its own from now on), with what a figure needs
 * when plot is set, and takes their figures before. */
void survey_stable_before(const struct nk_inputs *in, double *room, bool plot, int threads,
                          struct dh_survey *survey)
{
    const struct stable_rows rows = {in, in->stable->count, stable_row};
    survey_before(&rows, in->grid, room, plot, threads, survey);
}

/* Rows of a block warped on the threads. */
#define WRITE_BLOCK_ROWS 64

/* One block of output rows: the maps' rows and the height difference
 * after (NaN off the stable cells). */
struct corrected_block {
    double *warped;
    float *out;
    float *resid;
    double *dh;
};

/* One row of the co-registered surface and its residual against the
 * reference on stable cells; dh is the value written (a float) minus the
 * reference there. */
static void corrected_row(const struct nk_inputs *in, const struct solve_settings *set, int row,
                          double dz, double dx, double dy, double *warped, float *out,
                          float *resid, double *dh)
{
    const struct grid_info *grid = in->grid;
    const struct stable_list *stable = in->stable;
    const double *reference = in->reference->values + (int64_t)row * grid->cols;
    warp_row(in->moving->values, grid, row, dz, dx, dy, interp_method_from_name(set->interp),
             warped);
    for (int col = 0; col < grid->cols; col++)
        put_float_cell(&out[col], warped[col]);
    Rast_set_f_null_value(resid, grid->cols);
    fill_nan(dh, grid->cols);
    for (int64_t k = stable->row_first[row]; k < stable->row_first[row + 1]; k++) {
        const int col = stable->cols[k];
        const double v = warped[col];
        const double ref = reference[col];
        if (!isnan(v))
            resid[col] = (float)(v - ref);
        dh[col] = (double)out[col] - ref;
    }
}

static void allocate_block(size_t cells, struct corrected_block *b)
{
    b->warped = (double *)G_malloc(cells * sizeof(double));
    b->out = (float *)G_malloc(cells * sizeof(float));
    b->resid = (float *)G_malloc(cells * sizeof(float));
    b->dh = (double *)G_malloc(cells * sizeof(double));
}

static void free_block(struct corrected_block *b)
{
    G_free(b->warped);
    G_free(b->out);
    G_free(b->resid);
    G_free(b->dh);
}

/* The rows of a block to the two maps, in order, and their height
 * difference after at the stable cells to the survey. */
static void put_block(const struct nk_inputs *in, const struct corrected_block *b, int first,
                      int rows, int out_fd, int resid_fd, struct dh_survey *survey,
                      struct hg_height_tally *tally)
{
    const struct grid_info *grid = in->grid;
    const struct stable_list *stable = in->stable;
    for (int r = 0; r < rows; r++) {
        const int row = first + r;
        const size_t at = (size_t)r * grid->cols;
        Rast_put_row(out_fd, b->out + at, RASTER_FLOAT32);
        Rast_put_row(resid_fd, b->resid + at, RASTER_FLOAT32);
        hg_tally_height_row(tally, row, b->out + at,
                            in->reference->values + (int64_t)row * grid->cols, grid->cols);
        const int64_t first_k = stable->row_first[row];
        survey_after_row(survey, row, b->dh + at, stable->cols + first_k,
                         stable->row_first[row + 1] - first_k, stable->slope_class + first_k);
        hg_progress(row + 1, grid->rows);
    }
}

/* The co-registered surface and its residual against the reference on
 * stable cells. The rows are warped on the threads a block at a time, into
 * one of two blocks; the master thread alone writes each block, in order,
 * while the other threads already warp the next one, so that the writing
 * (and GDAL compressing the rows handed to it) does not leave them idle.
 * The survey takes the height difference after on every stable cell where
 * the surface has a value. A surface with no height over the reference, or
 * one beyond a float, stops the run before either map is put in place. */
void write_corrected_maps(const struct nk_inputs *in, const struct solve_settings *set,
                          double dz, double dx, double dy, const char *output,
                          struct dh_survey *survey)
{
    const struct grid_info *grid = in->grid;
    char resid_name[DERIVED_NAME_SIZE];

    G_message(_("Applying vertical correction (dz) and horizontal translation (dx, dy)..."));
    const int out_fd = Rast_open_new(output, RASTER_FLOAT32);
    derived_map_name(resid_name, output, "_resid");
    const int resid_fd = Rast_open_new(resid_name, RASTER_FLOAT32);
    struct corrected_block blocks[2];
    for (struct corrected_block &b : blocks)
        allocate_block((size_t)WRITE_BLOCK_ROWS * grid->cols, &b);
    const int count = (grid->rows + WRITE_BLOCK_ROWS - 1) / WRITE_BLOCK_ROWS;

    struct hg_height_tally tally;
    memset(&tally, 0, sizeof tally);
    hg_progress(0, grid->rows);
    /* A block is refilled two blocks later, after the barrier that ends
     * the warp of the block between, which the master reaches only once it
     * has written it. */
#pragma omp parallel
    for (int n = 0; n < count; n++) {
        const int first = n * WRITE_BLOCK_ROWS;
        const int rows = grid->rows - first < WRITE_BLOCK_ROWS ? grid->rows - first
                                                               : WRITE_BLOCK_ROWS;
        const struct corrected_block *b = &blocks[n % 2];
#pragma omp for schedule(dynamic, 1)
        for (int r = 0; r < rows; r++) {
            hg_work_check();
            const size_t at = (size_t)r * grid->cols;
            corrected_row(in, set, first + r, dz, dx, dy, b->warped + at, b->out + at,
                          b->resid + at, b->dh + at);
        }
#pragma omp master
        put_block(in, b, first, rows, out_fd, resid_fd, survey, &tally);
    }
    char transform[192];
    snprintf(transform, sizeof transform, "dz=%.6g, dx=%.6g, dy=%.6g", dz, dx, dy);
    hg_require_heights(&tally, output, transform);
    Rast_close(out_fd);
    Rast_close(resid_fd);
    write_history(output);
    write_history(resid_name);
    for (struct corrected_block &b : blocks)
        free_block(&b);
}

/* With -k: slope and aspect of the reference and the stable cells. */
void write_intermediate_maps(const struct nk_inputs *in, const double *slope,
                             const double *aspect, const char *output)
{
    const struct grid_info *grid = in->grid;
    const struct stable_list *stable = in->stable;
    char slope_name[DERIVED_NAME_SIZE];
    char aspect_name[DERIVED_NAME_SIZE];
    char mask_name[DERIVED_NAME_SIZE];

    derived_map_name(slope_name, output, "_slope");
    derived_map_name(aspect_name, output, "_aspect");
    derived_map_name(mask_name, output, "_mask");
    const int slope_fd = Rast_open_new(slope_name, RASTER_FLOAT32);
    const int aspect_fd = Rast_open_new(aspect_name, RASTER_FLOAT32);
    const int mask_fd = Rast_open_new(mask_name, RASTER_INT32);
    float *slope_buf = Rast_allocate_f_buf();
    float *aspect_buf = Rast_allocate_f_buf();
    int32_t *mask_buf = Rast_allocate_c_buf();

    hg_progress(0, grid->rows);
    for (int row = 0; row < grid->rows; row++) {
        const int64_t row_start = (int64_t)row * grid->cols;
        for (int col = 0; col < grid->cols; col++) {
            put_float_cell(&slope_buf[col], slope[row_start + col]);
            put_float_cell(&aspect_buf[col], aspect[row_start + col]);
            Rast_set_c_null_value(&mask_buf[col], 1);
        }
        for (int64_t k = stable->row_first[row]; k < stable->row_first[row + 1]; k++)
            mask_buf[stable->cols[k]] = 1;
        Rast_put_row(slope_fd, slope_buf, RASTER_FLOAT32);
        Rast_put_row(aspect_fd, aspect_buf, RASTER_FLOAT32);
        Rast_put_row(mask_fd, mask_buf, RASTER_INT32);
        hg_progress(row + 1, grid->rows);
    }
    Rast_close(slope_fd);
    Rast_close(aspect_fd);
    Rast_close(mask_fd);
    write_history(slope_name);
    write_history(aspect_name);
    write_history(mask_name);
    G_free(slope_buf);
    G_free(aspect_buf);
    G_free(mask_buf);
}

/* Written whole or not at all: a run that fails or is killed leaves the
 * earlier file, never an empty or partial one. */
void write_nk_transform(const char *path, double dz, double dx, double dy)
{
    FILE *fp = hg_begin_text_file(path);
    if (!fp) {
        G_warning(_("Unable to write transform file <%s>."), path);
        return;
    }
    fprintf(fp, "# elevshift transform\n");
    fprintf(fp, "dz=%.10f\ndx=%.10f\ndy=%.10f\n", dz, dx, dy);
    if (hg_commit_text_file(fp) != 0)
        G_warning(_("Unable to write transform file <%s>."), path);
}

/* A file that sets none of the keys (another program's file, keys in
 * capitals) would apply a zero transform while the run reports success, so
 * it stops the run. */
void read_nk_transform(const char *path, double *dz, double *dx, double *dy)
{
    struct hg_key_value keys[3] = {{"dz", *dz, 0}, {"dx", *dx, 0}, {"dy", *dy, 0}};
    const int found = hg_read_key_values(path, keys, 3);
    if (found < 0)
        G_fatal_error(_("Unable to read transform file <%s>."), path);
    if (found == 0)
        G_fatal_error(_("Transform file <%s> sets none of dz, dx, dy: expected lines such as "
                        "dz=0.5 (keys in lower case, no blank before '=')."),
                      path);
    *dz = keys[0].value;
    *dx = keys[1].value;
    *dy = keys[2].value;
}
