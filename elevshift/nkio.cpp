/* Map and file input/output of elevshift. Maps are read whole under the
 * region of the run and written row by row from north to south. */
#include "nkio.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "files.h"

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
    if (!G_legal_map_name(name))
        G_fatal_error(_("Illegal raster map name <%s>"), name);
    if (G_find_raster2(name, G_mapset()) && !G_get_overwrite())
        G_fatal_error(_("Raster map <%s> already exists. To overwrite, use the --overwrite flag"),
                      name);
}

/* Every null is stored as one quiet NaN, so that later copies compare bit
 * for bit. */
int read_raster_as_double(const char *name, struct raster_array *raster)
{
    raster->values = Rast_load_map_d(name);
    raster->rows = Rast_window_rows();
    raster->cols = Rast_window_cols();
    return 0;
}

/* Any non-null, nonzero value marks a stable cell. */
int read_mask_as_bitmap(const char *name, unsigned char **mask)
{
    *mask = Rast_load_mask(name, RASTER_DOUBLE);
    return 0;
}

void write_history(const char *name)
{
    struct History hist;
    Rast_short_history(name, "raster", &hist);
    Rast_command_history(&hist);
    Rast_write_history(name, &hist);
}

static void put_float_cell(float *cell, double value)
{
    if (isnan(value))
        Rast_set_f_null_value(cell, 1);
    else
        *cell = (float)value;
}

/* The height difference before, on the cells the first fit may use: the
 * moving surface as read minus the reference. The survey is made for
 * them (with what a figure needs when plot is set) and takes their
 * figures. */
void survey_before(const struct nk_inputs *in, const struct solve_settings *set, bool plot,
                   struct dh_survey *survey)
{
    const struct grid_info *grid = in->grid;
    const int64_t cells = Rast_grid_cells(grid);
    int64_t stable = 0;
    for (int64_t i = 0; i < cells; i++)
        stable += stable_cell(in, set, i);
    dh_survey_init(survey, stable, grid->rows, grid->cols, plot);
    double *dh = (double *)G_malloc((size_t)grid->cols * sizeof(double));
    for (int row = 0; row < grid->rows; row++) {
        const int64_t row_start = (int64_t)row * grid->cols;
        for (int col = 0; col < grid->cols; col++) {
            const int64_t i = row_start + col;
            dh[col] = stable_cell(in, set, i)
                          ? in->moving->values[i] - in->reference->values[i]
                          : nk_nan;
        }
        dh_survey_add_row(survey, DH_BEFORE, row, dh);
    }
    G_free(dh);
    dh_survey_finish(survey, DH_BEFORE);
}

/* The co-registered surface and its residual against the reference on
 * stable cells. The survey takes the height difference after: the value
 * written (a float) minus the reference, on every stable cell where the
 * surface has a value. */
void write_corrected_maps(const struct nk_inputs *in,
                          const struct solve_settings *set, double dz,
                          double dx, double dy, const char *output,
                          struct dh_survey *survey)
{
    const struct grid_info *grid = in->grid;
    const enum interp_method method = interp_method_from_name(set->interp);
    char resid_name[DERIVED_NAME_SIZE];

    G_message(_("Applying vertical correction (dz) and horizontal translation (dx, dy)..."));
    const int out_fd = Rast_open_new(output, RASTER_FLOAT32);
    derived_map_name(resid_name, output, "_resid");
    const int resid_fd = Rast_open_new(resid_name, RASTER_FLOAT32);
    float *out_buf = Rast_allocate_f_buf();
    float *resid_buf = Rast_allocate_f_buf();
    double *warped = (double *)G_malloc((size_t)grid->cols * sizeof(double));
    double *dh = (double *)G_malloc((size_t)grid->cols * sizeof(double));

    G_progress(0, grid->rows);
    for (int row = 0; row < grid->rows; row++) {
        const int64_t row_start = (int64_t)row * grid->cols;
        warp_row(in->moving->values, grid, row, dz, dx, dy, method, warped);
        for (int col = 0; col < grid->cols; col++) {
            const int64_t i = row_start + col;
            const double v = warped[col];
            const double ref = in->reference->values[i];
            const bool stable = stable_cell(in, set, i);
            put_float_cell(&out_buf[col], v);
            if (!isnan(v) && !isnan(ref) && stable)
                resid_buf[col] = (float)(v - ref);
            else
                Rast_set_f_null_value(&resid_buf[col], 1);
            dh[col] = stable ? (double)out_buf[col] - ref : nk_nan;
        }
        Rast_put_row(out_fd, out_buf, RASTER_FLOAT32);
        Rast_put_row(resid_fd, resid_buf, RASTER_FLOAT32);
        dh_survey_add_row(survey, DH_AFTER, row, dh);
        G_progress(row + 1, grid->rows);
    }
    Rast_close(out_fd);
    Rast_close(resid_fd);
    write_history(output);
    write_history(resid_name);
    G_free(warped);
    G_free(dh);
    G_free(out_buf);
    G_free(resid_buf);
}

/* With -k: slope and aspect of the reference and the stable cells. */
void write_intermediate_maps(const struct nk_inputs *in, const double *aspect,
                             const struct solve_settings *set,
                             const char *output)
{
    const struct grid_info *grid = in->grid;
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

    G_progress(0, grid->rows);
    for (int row = 0; row < grid->rows; row++) {
        const int64_t row_start = (int64_t)row * grid->cols;
        for (int col = 0; col < grid->cols; col++) {
            const int64_t i = row_start + col;
            put_float_cell(&slope_buf[col], in->slope[i]);
            put_float_cell(&aspect_buf[col], aspect[i]);
            if (stable_cell(in, set, i))
                mask_buf[col] = 1;
            else
                Rast_set_c_null_value(&mask_buf[col], 1);
        }
        Rast_put_row(slope_fd, slope_buf, RASTER_FLOAT32);
        Rast_put_row(aspect_fd, aspect_buf, RASTER_FLOAT32);
        Rast_put_row(mask_fd, mask_buf, RASTER_INT32);
        G_progress(row + 1, grid->rows);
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
    FILE *fp = G_begin_text_file(path);
    if (!fp) {
        G_warning(_("Unable to write transform file <%s>."), path);
        return;
    }
    fprintf(fp, "# elevshift transform\n");
    fprintf(fp, "dz=%.10f\ndx=%.10f\ndy=%.10f\n", dz, dx, dy);
    if (G_commit_text_file(fp) != 0)
        G_warning(_("Unable to write transform file <%s>."), path);
}

/* A file that sets none of the keys (another program's file, keys in
 * capitals) would apply a zero transform while the run reports success, so
 * it stops the run. */
void read_nk_transform(const char *path, double *dz, double *dx, double *dy)
{
    struct G_key_value keys[3] = {{"dz", *dz, 0}, {"dx", *dx, 0}, {"dy", *dy, 0}};
    const int found = G_read_key_values(path, keys, 3);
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
