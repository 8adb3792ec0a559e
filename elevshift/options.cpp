/* elevshift's options: the interface of the module and the settings the
 * solve reads from their answers. */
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
#include "steps.h"

/* Points of height as the reference in place of lidar=, and check
 * points; both files are read by points.cpp's rules. */
static void declare_point_options(struct nk_options *opt)
{
    // With points= as the reference there is no raster to name, so the parser must accept a run
    // without lidar=. The pointer is dereferenced here, so lidar= has to be defined before this
    // function is called.
    opt->lidar->required = NO;
    opt->points = hg_define_standard_option_as(
        STD_OPT_FILE_INPUT, "points",
        _("Points of height as the reference, in place of lidar= (CSV, a vector layer of "
          "points, or ICESat-2 ATL06)"));
    // Defined without a default, as is points_crs, so a reader of the answer has to expect null
    // when the user gives none.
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

// Stores the library's option pointers in opt. It must run before G_parser, which fills in the
// answers, and take_settings after it. The options that take_settings converts all carry a default
// here, because it hands their answers straight to atof and atoi, which cannot take a null
// pointer.
void declare_interface(struct nk_options *opt)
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
    // G_parser refuses an answer outside this list, so a new method has to be added here as well
    // as where it is carried out.
    opt->interp->options = "nearest,bilinear,bicubic";
    opt->slope_min = hg_define_value_option(
        "slope_min", TYPE_DOUBLE, "2.0",
        _("Minimum slope (degrees) used for regression (avoid near-flat)"));
    opt->slope_max = hg_define_value_option(
        "slope_max", TYPE_DOUBLE, "85.0",
        _("Maximum slope (degrees) used for regression (avoid near-vertical)"));
    // No range is set, unlike for max_iter=, so take_settings has to raise a negative answer to 0
    // itself.
    opt->iters = hg_define_value_option(
        "iters", TYPE_INTEGER, "2",
        _("Sigma-clipping iterations per co-registration pass (0 disables clip)"));
    opt->sigma = hg_define_value_option(
        "sigma", TYPE_DOUBLE, "2.5",
        _("Sigma threshold for residual clipping (|resid| <= sigma * stddev)"));
    opt->max_iter = hg_define_value_option(
        "max_iter", TYPE_INTEGER, "20",
        _("Maximum outer co-registration passes (re-warp and re-solve); 0 runs one, as 1 does"));
    // An open range: 0 and above pass, a negative number is refused by G_parser.
    opt->max_iter->options = "0-";
    // The fit on points holds this one number against both the horizontal step and the height step
    // of a pass, so both are judged on the same scale.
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
struct solve_settings take_settings(const struct nk_options *opt)
{
    // Declared without an initialiser, so a field added to solve_settings should be assigned here
    // too.
    struct solve_settings set;
    set.interp = opt->interp->answer;
    set.slope_min = atof(opt->slope_min->answer);
    set.slope_max = atof(opt->slope_max->answer);
    set.iters = atoi(opt->iters->answer);
    set.sigma = atof(opt->sigma->answer);
    set.max_iter = atoi(opt->max_iter->answer);
    set.tol = atof(opt->tol->answer);
    // No option sets this; a caller that wants a trial has to change the returned struct.
    set.trial = false;
    if (set.iters < 0)
        set.iters = 0;
    // Both max_iter=0 and max_iter=1 give one pass. solve_on_points loops while k < max_iter, so a
    // 0 left as it is would end with no fit and the transform at its starting values.
    if (set.max_iter < 1)
        set.max_iter = 1;
    return set;
}
