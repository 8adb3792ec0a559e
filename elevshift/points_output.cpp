/* What a run on points writes and reports: the co-registered surface, the
 * height difference at the points before and after as a survey, a
 * points file of the residuals, and the check points. */
#include "points_output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "hg_files.h"
#include "hg_maps.h"
#include "hg_progress.h"

/* Rows warped on the threads between two writes. */
#define POINTS_WRITE_ROWS 64

// A NaN in the warped row is the samplers' mark for no value. It is turned into the raster
// library's own null here and never cast, so the map's nulls do not hang on the bit pattern a cast
// NaN would take.
static void put_float_row(const double *warped, int cols, float *out)
{
    for (int col = 0; col < cols; col++) {
        if (isnan(warped[col]))
            Rast_set_f_null_value(&out[col], 1);
        else
            out[col] = (float)warped[col];
    }
}

// The grid is warped in batches of rows: threads fill a batch, then one thread writes it out. Only
// the batch is held beside the moving surface, never a second whole grid.
void write_points_map(const struct raster_buf *moving, const struct grid_info *grid,
                      const struct solve_settings *set, double dz, double dx, double dy,
                      const char *output)
{
    G_message(_("Applying vertical correction (dz) and horizontal translation (dx, dy)..."));
    const int fd = Rast_open_new(output, RASTER_FLOAT32);
    // The cast comes before the product so that it is formed in size_t; 64 rows of a very wide
    // grid could pass the int range.
    const size_t cells = (size_t)POINTS_WRITE_ROWS * grid->cols;
    double *warped = (double *)G_malloc(cells * sizeof(double));
    float *out = (float *)G_malloc(cells * sizeof(float));
    const enum interp_method method = interp_method_from_name(set->interp);
    struct hg_height_tally tally;
    memset(&tally, 0, sizeof tally);
    for (int first = 0; first < grid->rows; first += POINTS_WRITE_ROWS) {
        // The last batch takes what is left: 150 rows go as 64, 64 and 22.
        const int rows = grid->rows - first < POINTS_WRITE_ROWS ? grid->rows - first
                                                                : POINTS_WRITE_ROWS;
#pragma omp parallel for schedule(dynamic, 1)
        // Each r writes only its own slice of warped and out, and the moving surface is only read,
        // so the threads need no lock.
        for (int r = 0; r < rows; r++) {
            const size_t at = (size_t)r * grid->cols;
            warp_row(moving->values, grid, first + r, dz, dx, dy, method, warped + at);
            put_float_row(warped + at, grid->cols, out + at);
        }
        // Rast_put_row takes the rows in order from the top, with no row number, so this loop has
        // to stay outside the parallel one.
        for (int r = 0; r < rows; r++) {
            const size_t at = (size_t)r * grid->cols;
            Rast_put_row(fd, out + at, RASTER_FLOAT32);
            /* Without a reference surface, any height written counts. */
            hg_tally_height_row(&tally, first + r, out + at, warped + at, grid->cols);
        }
        hg_progress(first + rows, grid->rows);
    }
    char transform[192];
    snprintf(transform, sizeof transform, "dz=%.6g, dx=%.6g, dy=%.6g", dz, dx, dy);
    // The tally is judged while the map is still open, because Rast_close is what puts it in place
    // under its name. The history is written after that, to a map that exists.
    hg_require_heights(&tally, output, transform);
    Rast_close(fd);
    write_history(output);
    G_free(warped);
    G_free(out);
}

// The same points are measured twice, first with a zero transform and then with the fitted one.
// Both passes run over the fit's list in the same order, so each phase gets n values, one per
// point.
void survey_points(const struct point_fit *fit, const struct raster_buf *moving,
                   const struct grid_info *grid, double dz, double dx, double dy, int plot,
                   int threads, struct dh_survey *survey)
{
    const struct point_set *set = fit->points;
    const int64_t n = fit->list.count;
    dh_survey_init(survey, n, grid->rows, grid->cols, plot, threads);
    dh_survey_set_relief(survey, moving->values, grid->res_ew, grid->res_ns);
    dh_survey_count_points(survey);
    for (int phase = DH_BEFORE; phase <= DH_AFTER; phase++) {
        for (int64_t i = 0; i < n; i++) {
            // The fit's list holds places in the full point set: i counts the points taken, k
            // finds one in set. The arrays x, y, z and track are read by k, not by i.
            const int64_t k = fit->index[i];
            const double dh = phase == DH_BEFORE
                                  ? point_difference(set, k, moving, grid, 0.0, 0.0, 0.0)
                                  : point_difference(set, k, moving, grid, dz, dx, dy);
            // The slope is read at the point's own position in both phases, without dx and dy, so
            // a point stays in one slope class and the classes can be compared before and after.
            const struct terrain_cell t =
                terrain_at_position(moving->values, grid, set->x[k], set->y[k]);
            dh_survey_put(survey, dh, dh_slope_class(t.slope));
            // The survey gets every dh, NaN included, but the block map only finite ones. Adding
            // 0.5 before the floor picks the nearest cell, as nearest_at does: a fractional row of
            // 3.6 gives row 4.
            if (plot && isfinite(dh))
                dh_blockmap_add(&survey->maps, phase,
                                (int)floor(hg_fractional_row(grid, set->y[k]) + 0.5),
                                (int)floor(hg_fractional_col(grid, set->x[k]) + 0.5), dh);
        }
        // dh_survey_put is told no phase, so this call between the two passes is what parts the
        // before values from the after values.
        if (phase == DH_BEFORE)
            dh_survey_finish(survey, DH_BEFORE);
    }
}

/* ---- the residuals as points ---- */

static bool ends_with(const std::string &s, const char *suffix)
{
    const size_t n = strlen(suffix);
    // The length is tested first because the subtraction is unsigned and would wrap for a string
    // shorter than the suffix. Case is ignored: "a.CSV" is compared from its second character and
    // matches ".csv".
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// The order of v is shared with residual_fields and with the CSV header and format, so a value
// added or moved here has to change there too. Differences may be NaN; each writer deals with that
// itself.
static void residual_values(const struct point_fit *fit, const struct raster_buf *moving,
                            const struct grid_info *grid, int64_t i, double dz, double dx,
                            double dy, double v[5])
{
    const struct point_set *set = fit->points;
    const int64_t k = fit->index[i];
    v[0] = set->x[k];
    v[1] = set->y[k];
    v[2] = set->z[k];
    v[3] = point_difference(set, k, moving, grid, 0.0, 0.0, 0.0);
    v[4] = point_difference(set, k, moving, grid, dz, dx, dy);
}

// A name's place here is its field index in the layer and its index in v.
static const char *const residual_fields[] = {"x", "y", "z", "dh_before", "dh_after"};

static void write_residuals_csv(const char *path, const struct point_fit *fit,
                                const struct raster_buf *moving, const struct grid_info *grid,
                                double dz, double dx, double dy)
{
    FILE *fp = hg_begin_text_file(path);
    if (!fp) {
        // A failure only warns and returns: write_points_run has written the map by now, and the
        // run still has its report to give.
        G_warning(_("Cannot write points file <%s>: %s"), path, strerror(errno));
        return;
    }
    fprintf(fp, "x,y,z,dh_before,dh_after,track\n");
    for (int64_t i = 0; i < fit->list.count; i++) {
        double v[5];
        residual_values(fit, moving, grid, i, dz, dx, dy, v);
        // Ten significant digits leave three decimals to a coordinate with seven digits before the
        // point. A NaN difference is printed as text, not left empty.
        fprintf(fp, "%.10g,%.10g,%.6f,%.6f,%.6f,%d\n", v[0], v[1], v[2], v[3], v[4],
                (int)fit->points->track[fit->index[i]]);
    }
    if (hg_commit_text_file(fp) != 0)
        G_warning(_("Cannot write points file <%s>."), path);
}

/* The layer's features, one per point; false when GDAL fails. */
static bool put_residual_features(OGRLayerH layer, const struct point_fit *fit,
                                  const struct raster_buf *moving, const struct grid_info *grid,
                                  double dz, double dx, double dy)
{
    // The fields are made before any feature, since features are built on the layer's definition.
    // The layer keeps its own copy of each field, so the handle is freed before the error is
    // looked at.
    for (const char *name : residual_fields) {
        OGRFieldDefnH field = OGR_Fld_Create(name, OFTReal);
        const OGRErr err = OGR_L_CreateField(layer, field, TRUE);
        OGR_Fld_Destroy(field);
        if (err != OGRERR_NONE)
            return false;
    }
    OGRFieldDefnH track = OGR_Fld_Create("track", OFTInteger);
    OGR_L_CreateField(layer, track, TRUE);
    OGR_Fld_Destroy(track);
    // One transaction holds all the inserts; without it SQLite would commit each feature by
    // itself, which is far slower.
    bool ok = OGR_L_StartTransaction(layer) == OGRERR_NONE;
    for (int64_t i = 0; ok && i < fit->list.count; i++) {
        double v[5];
        residual_values(fit, moving, grid, i, dz, dx, dy, v);
        OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        // A value that is not finite is left unset and becomes NULL in the table; the point itself
        // is still written.
        for (int j = 0; j < 5; j++)
            if (isfinite(v[j]))
                OGR_F_SetFieldDouble(f, j, v[j]);
        // Index 5 is the track field, made after the five named fields 0 to 4.
        OGR_F_SetFieldInteger(f, 5, fit->points->track[fit->index[i]]);
        OGRGeometryH g = OGR_G_CreateGeometry(wkbPoint25D);
        OGR_G_SetPoint(g, 0, v[0], v[1], v[2]);
        // The feature takes ownership of the geometry here, so g is not destroyed separately;
        // OGR_F_Destroy frees both.
        OGR_F_SetGeometryDirectly(f, g);
        // The first feature that fails ends the loop and, through ok, skips the commit; the caller
        // then deletes the unfinished file.
        ok = OGR_L_CreateFeature(layer, f) == OGRERR_NONE;
        OGR_F_Destroy(f);
    }
    return ok && OGR_L_CommitTransaction(layer) == OGRERR_NONE;
}

/* The files of a GeoPackage being written: the database, and the side
 * files SQLite keeps beside it in its journal modes. A side file left by a
 * run killed outright would be taken for the new database's journal and
 * played back into it. */
static std::vector<std::string> part_files(const std::string &part)
{
    return {part, part + "-journal", part + "-wal", part + "-shm"};
}

/* A GeoPackage written beside its final name and moved there whole; a run
 * ended on the way leaves neither it nor its side files behind. */
static void write_residuals_gpkg(const char *path, const struct point_fit *fit,
                                 const struct raster_buf *moving, const struct grid_info *grid,
                                 double dz, double dx, double dy)
{
    // The part file lies in the target's own directory, so the rename stays within one file
    // system. It keeps the .gpkg ending that the driver expects: r.gpkg is written as
    // r.gpkg.part.gpkg.
    const std::string part = std::string(path) + ".part.gpkg";
    const std::vector<std::string> files = part_files(part);
    for (const std::string &f : files) {
        // Each name is noted before GDAL can create the file, so there is no moment when it exists
        // unnoted. The unlink clears leftovers and usually finds nothing, so its result is not
        // read.
        hg_note_temporary_file(f.c_str());
        unlink(f.c_str());
    }
    // The error state is cleared so that the test after GDALClose sees only errors raised from
    // here on.
    CPLErrorReset();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GPKG"), part.c_str(), 0, 0, 0, GDT_Unknown,
                                 NULL);
    bool ok = ds != NULL;
    if (ok) {
        OGRSpatialReferenceH srs = NULL;
        const char *wkt = hg_crs_wkt(grid->region.crs);
        // An empty WKT leaves srs NULL, and the layer is then made without a reference system.
        if (wkt[0]) {
            srs = OSRNewSpatialReference(wkt);
        }
        OGRLayerH layer = GDALDatasetCreateLayer(ds, "residuals", srs, wkbPoint25D, NULL);
        ok = layer && put_residual_features(layer, fit, moving, grid, dz, dx, dy);
        if (srs)
            OSRDestroySpatialReference(srs);
        // Closing writes out what is still pending, so it must come before the rename. Errors
        // raised on the way are picked up from CPL's last error.
        GDALClose(ds);
        ok = ok && CPLGetLastErrorType() < CE_Failure;
    }
    // rename replaces an existing file in one step and is reached only when all before it went
    // well, so a failed run leaves the earlier file untouched.
    ok = ok && rename(part.c_str(), path) == 0;
    // The unlink comes before the name is forgotten, so a file still on disk is still noted. After
    // a success the names are only forgotten.
    for (const std::string &f : files) {
        if (!ok)
            unlink(f.c_str());
        hg_forget_temporary_file(f.c_str());
    }
    if (!ok)
        G_warning(_("Cannot write points file <%s>."), path);
}

void write_points_residuals(const char *path, const struct point_fit *fit,
                            const struct raster_buf *moving, const struct grid_info *grid,
                            double dz, double dx, double dy)
{
    const std::string p(path);
    if (ends_with(p, ".csv"))
        write_residuals_csv(path, fit, moving, grid, dz, dx, dy);
    else
        write_residuals_gpkg(path, fit, moving, grid, dz, dx, dy);
}

/* ---- check points ---- */

void check_points_of_shift(const struct point_set *check, const struct raster_buf *moving,
                           const struct grid_info *grid, double dz, double dx, double dy,
                           int threads, struct check_figures *f)
{
    const int64_t n = check->count;
    // An empty set still gets buffers of one element, while the count passed on stays 0.
    double *before = (double *)G_malloc((size_t)(n > 0 ? n : 1) * sizeof(double));
    double *after = (double *)G_malloc((size_t)(n > 0 ? n : 1) * sizeof(double));
    for (int64_t k = 0; k < n; k++) {
        // Every check point is measured, with no mask or slope bounds applied, so k indexes the
        // set directly, unlike the points of a fit. Equal places in before and after belong to the
        // same point.
        before[k] = point_difference(check, k, moving, grid, 0.0, 0.0, 0.0);
        after[k] = point_difference(check, k, moving, grid, dz, dx, dy);
    }
    check_points_figures(before, after, n, threads, f);
    G_free(before);
    G_free(after);
}
