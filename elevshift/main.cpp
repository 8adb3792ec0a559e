/* elevshift: co-registers a moving surface (SfM DSM) to a reference surface
 * (LiDAR DSM) with a vertical offset and a sub-cell horizontal shift
 * estimated on stable terrain. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "hg_files.h"
#include "hg_module.h"
#include "hg_memory.h"
#include "hg_maps.h"
#include "hg_grid.h"
#include "nkcoreg.h"
#include "nkio.h"
#include "points_output.h"
#include "record_part.h"
#include "report.h"

struct nk_options {
    struct Option *sfm;
    struct Option *lidar;
    struct Option *stable_mask;
    struct Option *unstable;
    struct Option *output;
    struct Option *interp;
    struct Option *slope_min;
    struct Option *slope_max;
    struct Option *iters;
    struct Option *sigma;
    struct Option *max_iter;
    struct Option *tol;
    struct Option *transform_output;
    struct Option *apply_transform;
    struct Option *report;
    struct Option *plot;
    struct Option *threads;
    struct Option *memory;
    struct Option *points;
    struct Option *points_columns;
    struct Option *points_crs;
    struct Option *points_output;
    struct Option *check_points;
    struct Flag *keep;
};

/* Points of height as the reference in place of lidar=, and check
 * points; both files are read by points.cpp's rules. */
static void declare_point_options(struct nk_options *opt)
{
    opt->lidar->required = NO;
    opt->points = hg_define_standard_option_as(
        STD_OPT_FILE_INPUT, "points",
        _("Points of height as the reference, in place of lidar= (CSV, a vector layer of "
          "points, or ICESat-2 ATL06)"));
    opt->points_columns = hg_define_value_option(
        "points_columns", TYPE_STRING, NULL,
        _("Columns X,Y,Z of a CSV file of points, or the height field of a vector layer"));
    opt->points_crs = hg_define_value_option(
        "points_crs", TYPE_STRING, NULL,
        _("Coordinate system of the points (EPSG:4326, WKT, ...), for a file without one"));
    opt->points_output = hg_define_standard_option_as(
        STD_OPT_FILE_OUTPUT, "points_output",
        _("Write the points with their height difference before and after (.gpkg or .csv)"));
    opt->check_points = hg_define_standard_option_as(
        STD_OPT_FILE_INPUT, "check_points",
        _("Points of height held out of the fit, to report the height difference at"));
}

static void declare_interface(struct nk_options *opt)
{
    struct GModule *module = G_define_module();
    module->label = _("Co-register an SfM DSM to a LiDAR DSM using a Nuth & Kaab-style model.");
    module->description = _("Estimates horizontal (dx, dy) and vertical (dz) offsets on stable terrain and applies a sub-cell translation.");
    G_add_keyword(_("raster"));
    G_add_keyword(_("coregistration"));
    G_add_keyword(_("DEM"));
    G_add_keyword(_("SfM"));
    G_add_keyword(_("LiDAR"));

    opt->sfm = hg_define_input_option("sfm", _("Input SfM DSM raster"));
    opt->lidar = hg_define_input_option("lidar", _("Input LiDAR DSM raster (reference)"));
    opt->stable_mask =
        hg_define_input_option("stable_mask", _("Mask raster (1 for stable terrain, NULL elsewhere)"));
    /* Without it, unstable= alone marks what is not stable terrain. */
    opt->stable_mask->required = NO;
    opt->unstable = hg_define_input_option(
        "unstable", _("Unstable terrain left out of the stable mask: outlines (FILE or "
                      "FILE:LAYER of a vector file; a cell is out when its centre lies inside "
                      "a polygon) or a raster whose non-null, non-zero cells are out"));
    opt->unstable->required = NO;
    opt->output = hg_define_standard_option_as(STD_OPT_RASTER_OUTPUT, "output",
                                              _("Output co-registered SfM DSM"));

    opt->interp = hg_define_value_option("interp", TYPE_STRING, "bilinear",
                                        _("Interpolation for sub-cell translation"));
    opt->interp->options = "nearest,bilinear,bicubic";
    opt->slope_min = hg_define_value_option(
        "slope_min", TYPE_DOUBLE, "2.0",
        _("Minimum slope (degrees) used for regression (avoid near-flat)"));
    opt->slope_max = hg_define_value_option(
        "slope_max", TYPE_DOUBLE, "85.0",
        _("Maximum slope (degrees) used for regression (avoid near-vertical)"));
    opt->iters = hg_define_value_option(
        "iters", TYPE_INTEGER, "2",
        _("Sigma-clipping iterations per co-registration pass (0 disables clip)"));
    opt->sigma = hg_define_value_option(
        "sigma", TYPE_DOUBLE, "2.5",
        _("Sigma threshold for residual clipping (|resid| <= sigma * stddev)"));
    opt->max_iter = hg_define_value_option(
        "max_iter", TYPE_INTEGER, "20",
        _("Maximum outer co-registration passes (re-warp and re-solve); 0 runs one, as 1 does"));
    opt->max_iter->options = "0-";
    opt->tol = hg_define_value_option("tol", TYPE_DOUBLE, "0.01",
                                     _("Convergence tolerance in map units for the outer passes"));

    opt->transform_output = hg_define_standard_option_as(
        STD_OPT_FILE_OUTPUT, "transform_output",
        _("Write the solved transform (dz, dx, dy) to a file"));
    opt->apply_transform = hg_define_standard_option_as(
        STD_OPT_FILE_INPUT, "apply_transform",
        _("Apply a saved transform (dz, dx, dy) instead of solving"));
    report_define_options(&opt->report, &opt->plot);
    opt->threads = G_define_standard_option(STD_OPT_THREADS);
    opt->memory = G_define_standard_option(STD_OPT_MEMORY);
    declare_point_options(opt);

    opt->keep = G_define_flag();
    opt->keep->key = 'k';
    opt->keep->description = _("Keep intermediate rasters");
}

/* Clip iterations below 0 and outer passes below 1 make no sense; other
 * answers are taken as given. */
static struct solve_settings take_settings(const struct nk_options *opt)
{
    struct solve_settings set;
    set.interp = opt->interp->answer;
    set.slope_min = atof(opt->slope_min->answer);
    set.slope_max = atof(opt->slope_max->answer);
    set.iters = atoi(opt->iters->answer);
    set.sigma = atof(opt->sigma->answer);
    set.max_iter = atoi(opt->max_iter->answer);
    set.tol = atof(opt->tol->answer);
    set.trial = false;
    if (set.iters < 0)
        set.iters = 0;
    if (set.max_iter < 1)
        set.max_iter = 1;
    return set;
}

/* The run works on the reference map's own grid, whatever region is
 * current; the other maps are read resampled into it. */
static void set_region_from_map(const char *name, struct grid_info *grid)
{
    struct Cell_head header;
    Rast_get_cellhd(name, "", &header);
    Rast_set_window(&header);
    hg_grid_init(grid);
}

/* Bytes the run holds at its peak, for the check before any map is read;
 * keep it true when an allocation changes. The moving and reference
 * heights (8 bytes a cell each, kept to the end) and the mask (1) are
 * loaded in nkio.cpp; with -k, slope and aspect (8 each) are kept for
 * their maps. The stable cells are gathered with their column and
 * predictors (20 bytes each, stable.cpp); every cell may be stable. The
 * mask is then freed; the solve adds the residual at the stable cells (8
 * each, allocated in main), and the predictors are freed after it.
 * The survey of the height difference then takes over the residuals' array
 * and, with the slope classes of the stable cells, 2 bytes more, within
 * what the predictors gave back. Rows written take only row
 * blocks. The floor of the intervals solves on a window of the grid
 * (floor.cpp) with heights, moved heights and residuals (8 bytes each a
 * cell) and its stable cells (20). */
static int64_t run_bytes(const struct grid_info *grid, bool keep, bool solve, bool unstable)
{
    const int64_t kept = keep ? 8 + 8 : 0;
    /* unstable= is read beside the mask it clears (1 byte a cell). */
    const int64_t gathering = 8 + 8 + 1 + 20 + (unstable ? 1 : 0);
    const int64_t solving = 8 + 8 + 20 + (solve ? 8 : 0);
    const int64_t per_cell = kept + (gathering > solving ? gathering : solving);
    const int64_t floor = solve ? (8 + 8 + 8 + 20) * floor_window_cells(grid) : 0;
    return per_cell * hg_grid_cells(grid) + floor;
}

static void require_region_size(const struct raster_buf *raster,
                                const struct grid_info *grid)
{
    if (raster->rows != grid->rows || raster->cols != grid->cols)
        G_fatal_error(_("Internal error: raster dimensions do not match region."));
}

/* The stable terrain as the messages name it. */
static std::string stable_terrain_name(const struct nk_options *opt)
{
    const char *stable = opt->stable_mask->answer, *unstable = opt->unstable->answer;
    if (!unstable)
        return stable;
    if (!stable)
        return std::string(_("every cell outside ")) + unstable;
    return std::string(stable) + _(" less ") + unstable;
}

/* Too few stable cells to solve: the census of the stable rule's tests,
 * while the mask is still held, names the cause. */
[[noreturn]] static void refuse_without_stable_cells(const struct nk_options *opt,
                                                     const struct solve_settings *set,
                                                     const struct grid_info *grid,
                                                     const struct raster_buf *moving,
                                                     const struct raster_buf *reference,
                                                     const unsigned char *mask)
{
    const struct stable_census census =
        census_stable_cells(moving, reference, mask, grid, set->slope_min, set->slope_max);
    const std::string mask_name = stable_terrain_name(opt);
    const struct census_names names = {opt->sfm->answer, opt->lidar->answer, mask_name.c_str()};
    refuse_too_few_stable_cells(&census, &names, set->slope_min, set->slope_max);
}

/* The inputs read whole and the stable cells gathered; the mask is
 * freed. */
static void read_and_gather(const struct nk_options *opt, const struct solve_settings *set,
                            const struct grid_info *grid, double *slope, double *aspect,
                            struct raster_buf *moving, struct raster_buf *reference,
                            struct stable_list *stable)
{
    struct raster_buf mask;
    G_message(_("Reading input rasters into memory..."));
    read_stable_cells(opt->stable_mask->answer, opt->unstable->answer, opt->plot->answer != NULL,
                      &mask);
    read_fcell_as_double(opt->lidar->answer, reference);
    require_region_size(reference, grid);
    read_fcell_as_double(opt->sfm->answer, moving);
    require_region_size(moving, grid);
    put_on_reference_surface(moving);
    report_add_input("sfm", opt->sfm->answer);
    report_add_input("lidar", opt->lidar->answer);
    report_add_input("stable_mask", opt->stable_mask->answer);
    if (opt->unstable->answer)
        report_add_input("unstable", opt->unstable->answer);

    report_phase(REPORT_COMPUTE);
    G_message(_("Computing slope, aspect, and predictors..."));
    gather_stable_cells(moving, reference, mask.mask, grid, set, slope, aspect, stable);
    if (!opt->apply_transform->answer && stable->count < STABLE_CENSUS_KEPT)
        refuse_without_stable_cells(opt, set, grid, moving, reference, mask.mask);
    free_rasterd(&mask);
}

/* How the stable cells were chosen, for the record. */
static void describe_stable_cells(const struct solve_settings *set, char *text, size_t size)
{
    snprintf(text, size,
             "Cells where the stable mask is set, both surfaces have a value and the reference "
             "slope is within [%g, %g] degrees: the cells the first fit may use, before any "
             "sigma clipping.",
             set->slope_min, set->slope_max);
}

/* The transform as solved or applied, with its intervals, for the record,
 * the summary lines and the title. */
static void describe_transform(double dz, double dx, double dy,
                               const struct solve_outcome *outcome, bool applied,
                               const struct grid_info *grid, struct transform_report *t)
{
    const int shift = outcome->model == FIT_FULL;
    t->values[0] = {"dz", dz, 0, 0, 0};
    t->values[1] = {"dx", dx, shift ? 1 : -1, 0, 1};
    t->values[2] = {"dy", dy, shift ? 2 : -1, 0, 1};
    describe_intervals(outcome->has_uncertainty ? &outcome->uncertainty : NULL, 3, grid,
                       "The last pass ran out of stable cells.",
                       _("the last pass ran out of stable cells."),
                       !applied && !outcome->converged, t);
    record_transform(t->values, NULL, 3, outcome->converged);
    report_set_passes(outcome->passes);
}

/* The summary lines, the figure and the record, with the title of the
 * transform and the cells the survey took. */
static void end_elevshift(const struct nk_options *opt, const char *cells,
                          struct dh_survey *survey, struct transform_report *t,
                          const struct grid_info *grid)
{
    char title[256], value[3][VALUE_TEXT_SIZE];
    transform_value_texts(t, value);
    snprintf(title, sizeof title, _("elevshift: dz = %s, dx = %s, dy = %s"), value[0], value[1],
             value[2]);
    const struct run_ending ending = {cells,
                                      title,
                                      sizeof title,
                                      !opt->apply_transform->answer,
                                      opt->plot->answer,
                                      opt->report->answer};
    end_run(survey, t, &ending, grid);
}

/* What a run on points holds from its reading to its writing. */
struct nk_points_run {
    struct grid_info grid;
    struct raster_buf moving;
    struct point_set points;
    struct point_fit fit;
    double dz, dx, dy;
    struct solve_outcome outcome;
};

/* Bytes a run on points holds per cell of the grid at its peak: the
 * moving surface (8) and, while the points are chosen, the mask (1). The
 * points take their own, beside the grid's. */
static int64_t points_run_bytes(const struct grid_info *grid, bool unstable)
{
    return (8 + 1 + (unstable ? 1 : 0)) * hg_grid_cells(grid);
}

/* What the run holds from its reading to its writing. */
struct nk_run {
    struct grid_info grid;
    struct raster_buf moving, reference;
    struct stable_list stable;
    double *slope, *aspect; /* for the intermediate maps; NULL without -k */
    double *room;           /* the solve's residuals, then the survey's height differences */
    double dz, dx, dy;
    struct solve_outcome outcome;
    struct nk_inputs in;
};

static int begin_run(const struct nk_options *opt)
{
    if (!opt->stable_mask->answer && !opt->unstable->answer)
        G_fatal_error(_("Required option <stable_mask> not set (%s): give stable_mask=, or "
                        "unstable= to take every cell outside it as stable terrain"),
                      opt->stable_mask->description);
    hg_check_output_files();
    report_begin("elevshift");
    const int threads = G_set_omp_num_threads(opt->threads);
    report_set_threads(threads);
    return threads;
}

static void check_outputs(const struct nk_options *opt)
{
    const char *output = opt->output->answer;
    hg_check_output_map(output);
    check_derived_output(output, "_resid");
    if (opt->keep->answer) {
        check_derived_output(output, "_slope");
        check_derived_output(output, "_aspect");
        check_derived_output(output, "_mask");
    }
}

/* The stable mask and the unstable terrain, where given, checked on the
 * run's grid. */
static void check_masks(const struct nk_options *opt)
{
    for (const struct Option *mask : {opt->stable_mask, opt->unstable})
        if (mask->answer)
            hg_check_mask_map(mask->answer);
    if (opt->stable_mask->answer)
        hg_require_overlap(opt->stable_mask->answer);
}

/* The grid of the run, the inputs checked on it and the memory the run
 * will hold. */
static void plan_run(const struct nk_options *opt, struct grid_info *grid)
{
    const bool keep = opt->keep->answer != 0;
    set_region_from_map(opt->lidar->answer, grid);
    report_set_unit(hg_run_unit());
    hg_check_height_map(opt->lidar->answer);
    hg_check_height_map(opt->sfm->answer);
    hg_check_vertical(opt->sfm->answer, opt->lidar->answer);
    check_masks(opt);
    hg_require_overlap(opt->sfm->answer);
    hg_require_memory(run_bytes(grid, keep, !opt->apply_transform->answer,
                                opt->unstable->answer != NULL),
                      keep ? 3 : 2,
                      opt->memory);
}

static void read_run(const struct nk_options *opt, const struct solve_settings *set,
                     struct nk_run *run)
{
    report_phase(REPORT_READ);
    const int64_t cells = hg_grid_cells(&run->grid);
    const bool keep = opt->keep->answer != 0;
    run->slope = keep ? (double *)hg_malloc_cells(cells, sizeof(double)) : NULL;
    run->aspect = keep ? (double *)hg_malloc_cells(cells, sizeof(double)) : NULL;
    read_and_gather(opt, set, &run->grid, run->slope, run->aspect, &run->moving,
                    &run->reference, &run->stable);
    run->in = {&run->grid, &run->moving, &run->reference, &run->stable};
    /* The residuals of the solve, then the survey's height differences:
     * one array serves both, so that the survey writes into pages the run
     * already holds. */
    run->room = (double *)hg_malloc_cells(run->stable.count, sizeof(double));
}

/* The transform of apply_transform= into dz, dx, dy (false, and 0s,
 * without one). */
static bool read_applied_transform(const struct nk_options *opt, double *dz, double *dx,
                                   double *dy)
{
    *dz = *dx = *dy = 0.0;
    if (!opt->apply_transform->answer)
        return false;
    read_nk_transform(opt->apply_transform->answer, dz, dx, dy);
    G_message(_("Applying saved transform: dz=%.6f dx=%.6f dy=%.6f"), *dz, *dx, *dy);
    return true;
}

/* The transform solved, or read from its file; the predictors are then
 * done with, and the slope classes of the stable cells take their place
 * for the survey. */
static void solve_run(const struct nk_options *opt, const struct solve_settings *set,
                      struct nk_run *run, struct transform_report *intervals)
{
    memset(&run->outcome, 0, sizeof run->outcome);
    if (!read_applied_transform(opt, &run->dz, &run->dx, &run->dy))
        run->outcome = solve_transform(&run->in, set, run->room, &run->dz, &run->dx, &run->dy);
    release_predictors(&run->stable);
    classify_slopes(&run->reference, &run->grid, &run->stable);
    describe_transform(run->dz, run->dx, run->dy, &run->outcome,
                       opt->apply_transform->answer != NULL, &run->grid, intervals);
}

/* The transform file follows the maps, so that a run that fails or is
 * stopped while it writes them leaves the earlier file beside the earlier
 * maps. */
static void write_run(const struct nk_options *opt, const struct solve_settings *set,
                      struct nk_run *run, struct dh_survey *survey)
{
    const char *output = opt->output->answer;
    report_phase(REPORT_WRITE);
    write_corrected_maps(&run->in, set, run->dz, run->dx, run->dy, output, survey);
    if (opt->keep->answer)
        write_intermediate_maps(&run->in, run->slope, run->aspect, output);
    if (opt->transform_output->answer)
        write_nk_transform(opt->transform_output->answer, run->dz, run->dx, run->dy);
    free_stable_list(&run->stable);
    G_free(run->moving.values);
    G_free(run->reference.values);
    G_free(run->slope);
    G_free(run->aspect);

    char resid_name[DERIVED_NAME_SIZE];
    derived_map_name(resid_name, output, "_resid");
    G_message(_("Done. Output raster map <%s>."), output);
    G_message(_("Residual raster map <%s>."), resid_name);
}

/* One of lidar= and points= names the reference. */
static void require_one_reference(const struct nk_options *opt)
{
    if (!opt->lidar->answer == !opt->points->answer)
        G_fatal_error(opt->lidar->answer
                          ? _("Give either lidar= (a reference map) or points= (reference "
                              "points), not both.")
                          : _("Required parameter <lidar> not set: give lidar= (a reference "
                              "map) or points= (reference points)."));
    if (opt->lidar->answer && opt->points_output->answer)
        G_warning(_("points_output= writes the points of a run on points=; with lidar= it "
                    "writes nothing."));
}

static struct points_request points_request_of(const struct nk_options *opt, const char *path,
                                               const char *option)
{
    return {path, opt->points_columns->answer, opt->points_crs->answer, option};
}

/* The check points' height difference before and after the transform,
 * into the record; NULL figures without check points. */
static bool check_run(const struct nk_options *opt, const struct raster_buf *moving,
                      const struct grid_info *grid, double dz, double dx, double dy, int threads,
                      struct check_figures *figures)
{
    if (!opt->check_points->answer)
        return false;
    const struct points_request req =
        points_request_of(opt, opt->check_points->answer, "check_points");
    struct point_set check;
    read_points(&req, hg_crs_wkt(grid->region.crs), &check);
    record_point_source("check_points", &req, &check);
    check_points_of_shift(&check, moving, grid, dz, dx, dy, threads, figures);
    free_points(&check);
    return true;
}

/* How the points were chosen, for the record. */
static void describe_points(const struct solve_settings *set, char *text, size_t size)
{
    snprintf(text, size,
             "Reference points on the moving surface, where the stable mask is set under the "
             "point and the surface's slope there is within [%g, %g] degrees: the points the "
             "first fit may use, before any sigma clipping.",
             set->slope_min, set->slope_max);
}

/* What the fit left out of the points read, by reason, and the blocks of
 * its intervals, into the record's part of the points. */
static void record_point_fit(const struct point_fit *fit)
{
    nlohmann::ordered_json &part = report_record_part("points");
    part["kept"] = fit->list.count;
    part["left_out"]["off_grid"] = fit->left.off_grid;
    part["left_out"]["on_null"] = fit->left.on_null;
    part["left_out"]["masked"] = fit->left.masked;
    part["left_out"]["no_slope"] = fit->left.no_slope;
    part["left_out"]["slope_out_of_bounds"] = fit->left.slope_out;
    if (fit->blocks.side_spacings > 0) {
        const struct track_blocks *b = &fit->blocks;
        part["blocks"] = {{"kind", "squares over the tracks"},
                          {"side_spacings", b->side_spacings},
                          {"side", b->side_spacings * b->spacing},
                          {"blocks", b->occupied},
                          {"spacing", b->spacing},
                          {"decorrelation_spacings", b->decorrelation}};
    }
}

/* The bootstrap's blocks are squares over the tracks, sized in spacings
 * along track, which the line of the intervals counts as cells. */
static void tell_track_blocks(const struct point_fit *fit)
{
    const struct track_blocks *b = &fit->blocks;
    if (b->side_spacings > 0)
        G_message(_("Intervals over the points: blocks are squares of %.1f %s (%d spacings of "
                    "%.2f %s along track) over %d tracks, %lld of them holding points."),
                  b->side_spacings * b->spacing, report_unit(), b->side_spacings, b->spacing,
                  report_unit(), (int)fit->points->tracks, (long long)b->occupied);
}

/* The surface and the points read; the points the fit may take chosen,
 * the mask then freed. */
static void read_points_run(const struct nk_options *opt, const struct solve_settings *set,
                            struct nk_points_run *run)
{
    report_phase(REPORT_READ);
    G_message(_("Reading input rasters into memory..."));
    struct raster_buf mask;
    read_stable_cells(opt->stable_mask->answer, opt->unstable->answer, opt->plot->answer != NULL,
                      &mask);
    read_fcell_as_double(opt->sfm->answer, &run->moving);
    require_region_size(&run->moving, &run->grid);
    report_add_input("sfm", opt->sfm->answer);
    report_add_input("stable_mask", opt->stable_mask->answer);
    if (opt->unstable->answer)
        report_add_input("unstable", opt->unstable->answer);
    const struct points_request req = points_request_of(opt, opt->points->answer, "points");
    read_points(&req, hg_crs_wkt(run->grid.region.crs), &run->points);
    record_point_source("points", &req, &run->points);
    report_phase(REPORT_COMPUTE);
    select_points(&run->points, &run->moving, mask.mask, &run->grid, set, &run->fit);
    free_rasterd(&mask);
    G_message(_("Points: %lld read, %lld on the surface and stable (%lld off the grid, %lld on "
                "nulls, %lld off the mask, %lld without a slope, %lld outside the slope "
                "bounds)."),
              (long long)run->points.count, (long long)run->fit.list.count,
              (long long)run->fit.left.off_grid, (long long)run->fit.left.on_null,
              (long long)run->fit.left.masked, (long long)run->fit.left.no_slope,
              (long long)run->fit.left.slope_out);
}

static void solve_points_run(const struct nk_options *opt, const struct solve_settings *set,
                             int threads, struct nk_points_run *run,
                             struct transform_report *intervals)
{
    memset(&run->outcome, 0, sizeof run->outcome);
    if (!read_applied_transform(opt, &run->dz, &run->dx, &run->dy))
        run->outcome = solve_on_points(&run->fit, &run->moving, &run->grid, set, threads,
                                       &run->dz, &run->dx, &run->dy);
    record_point_fit(&run->fit);
    describe_transform(run->dz, run->dx, run->dy, &run->outcome,
                       opt->apply_transform->answer != NULL, &run->grid, intervals);
}

static void write_points_run(const struct nk_options *opt, const struct solve_settings *set,
                             struct nk_points_run *run)
{
    report_phase(REPORT_WRITE);
    write_points_map(&run->moving, &run->grid, set, run->dz, run->dx, run->dy,
                     opt->output->answer);
    if (opt->points_output->answer)
        write_points_residuals(opt->points_output->answer, &run->fit, &run->moving, &run->grid,
                               run->dz, run->dx, run->dy);
    if (opt->transform_output->answer)
        write_nk_transform(opt->transform_output->answer, run->dz, run->dx, run->dy);
    G_message(_("Done. Output raster map <%s>."), opt->output->answer);
}

/* The run with points as the reference: the moving surface's own grid is
 * the region, and no residual map is written (there is no reference
 * surface to take it against). */
static void run_on_points(const struct nk_options *opt, const struct solve_settings *set,
                          int threads)
{
    hg_check_output_map(opt->output->answer);
    if (opt->keep->answer)
        G_warning(_("-k keeps no intermediate maps in a run on points."));
    struct nk_points_run run;
    set_region_from_map(opt->sfm->answer, &run.grid);
    report_set_unit(hg_run_unit());
    hg_check_height_map(opt->sfm->answer);
    check_masks(opt);
    hg_require_memory(points_run_bytes(&run.grid, opt->unstable->answer != NULL), 1, opt->memory);
    read_points_run(opt, set, &run);
    struct transform_report intervals;
    solve_points_run(opt, set, threads, &run, &intervals);
    struct check_figures check;
    const bool checked =
        check_run(opt, &run.moving, &run.grid, run.dz, run.dx, run.dy, threads, &check);
    struct dh_survey survey;
    survey_points(&run.fit, &run.moving, &run.grid, run.dz, run.dx, run.dy,
                  opt->plot->answer != NULL, threads, &survey);
    write_points_run(opt, set, &run);
    tell_track_blocks(&run.fit);
    char cells[512];
    describe_points(set, cells, sizeof cells);
    end_elevshift(opt, cells, &survey, &intervals, &run.grid);
    if (checked)
        print_check_points(&check);
    free_point_fit(&run.fit);
    free_points(&run.points);
    G_free(run.moving.values);
}

int main(int argc, char **argv)
{
    struct nk_options opt;
    G_gisinit(argv[0]);
    declare_interface(&opt);
    if (G_parser(argc, argv))
        return 1;
    require_one_reference(&opt);
    const int threads = begin_run(&opt);
    const struct solve_settings set = take_settings(&opt);
    if (opt.points->answer) {
        run_on_points(&opt, &set, threads);
        return 0;
    }
    check_outputs(&opt);

    struct nk_run run;
    plan_run(&opt, &run.grid);
    read_run(&opt, &set, &run);
    struct transform_report intervals;
    solve_run(&opt, &set, &run, &intervals);
    struct check_figures check;
    const bool checked =
        check_run(&opt, &run.moving, &run.grid, run.dz, run.dx, run.dy, threads, &check);
    /* The moving surface is still as read: the figures before wait for the
     * solve, whose predictors leave room for them and whose residuals'
     * array takes their height differences. */
    struct dh_survey survey;
    survey_stable_before(&run.in, run.room, opt.plot->answer != NULL, threads, &survey);
    warn_of_datum_difference(&survey.before, opt.sfm->answer, opt.lidar->answer);
    write_run(&opt, &set, &run, &survey);
    char cells[256];
    describe_stable_cells(&set, cells, sizeof cells);
    end_elevshift(&opt, cells, &survey, &intervals, &run.grid);
    if (checked)
        print_check_points(&check);
    return 0;
}
