/* elevalign's options: their declarations, and the settings of the ICP
 * taken from their answers, checked, and from an initial transform file. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "elevalign.h"
#include "hg_maps.h"
#include "points.h"
#include "hg_files.h"
#include "hg_module.h"
#include "hg_memory.h"
#include "hg_grid.h"
#include "options.h"

// Sets up the module's command-line interface and turns the answers into one icp_options record.
// declare_module and declare_options have to run before the command line is parsed, and
// take_options after it, because it reads the answer and given fields of the options. The two
// structs divide the work: parsed_options holds pointers to the option records, and icp_options
// holds plain numbers, strings and angles in radians. An initial transform file is merged last,
// below values typed by the user.
void declare_module(void)
{
    struct GModule *module = G_define_module();
    G_add_keyword(_("raster"));
    G_add_keyword(_("registration"));
    G_add_keyword(_("ICP"));
    G_add_keyword(_("parallel"));
    module->label = _("Co-register DEM surfaces using Iterative Closest Point (point-to-plane).");
    module->description = _("Aligns a source DEM to a reference DEM with robust, multi-scale ICP.");
}

/* Check points, read by points.cpp's rules. */
static void declare_check_point_options(struct parsed_options *o)
{
    // These three answers are not copied by fill_options; they stay reachable only through
    // parsed_options.
    o->check_points = hg_define_standard_option_as(
        STD_OPT_FILE_INPUT, "check_points",
        _("Points of height held out of the fit, to report the height difference at (CSV, a "
          "vector layer of points, or ICESat-2 ATL06)"));
    o->points_columns = hg_define_value_option(
        "points_columns", TYPE_STRING, NULL,
        _("Columns X,Y,Z of a CSV file of check points, or the height field of a vector layer"));
    o->points_crs = hg_define_value_option(
        "points_crs", TYPE_STRING, NULL,
        _("Coordinate system of the check points (EPSG:4326, WKT, ...), for a file without one"));
}

// Fills the pointers of parsed_options, which take_options later dereferences without testing
// them. The numeric options that fill_options converts each have a default text, so atoi and atof
// get a string even when the user gives none.
void declare_options(struct parsed_options *o)
{
    o->reference = hg_define_input_option("reference", _("Reference DEM raster"));
    o->source = hg_define_input_option("source", _("Source DEM raster to align"));
    o->output = hg_define_standard_option_as(STD_OPT_RASTER_OUTPUT, "output",
                                            _("Output aligned DEM raster"));
    o->mask = hg_define_input_option("mask", _("Optional stable-terrain mask (non-zero=use)"));
    // Without an answer, the null pointer passes through fill_options into opts->mask, where
    // has_mask tests it; the same holds for unstable.
    o->mask->required = NO;
    o->unstable = hg_define_input_option(
        "unstable", _("Unstable terrain left out of the mask: outlines (FILE or FILE:LAYER of a "
                      "vector file; a cell is out when its centre lies inside a polygon) or a "
                      "raster whose non-null, non-zero cells are out"));
    o->unstable->required = NO;

    o->dof = hg_define_value_option(
        "dof", TYPE_INTEGER, "4",
        _("Degrees of freedom (4: dx,dy,dz,yaw; 6: add roll,pitch - experimental)"));
    o->dof->options = "4,6";
    o->levels = hg_define_value_option("levels", TYPE_INTEGER, "3",
                                      _("ICP pyramid levels (coarse to fine)"));
    o->levels->options = "1-";
    o->stride = hg_define_value_option("stride", TYPE_INTEGER, "2",
                                      _("Base sampling stride (cells) at finest level"));
    o->stride->options = "1-";
    o->max_iterations = hg_define_value_option(
        "max_iterations", TYPE_INTEGER, "30",
        _("Max iterations per level; 0 applies the initial transform without estimating"));
    o->max_iterations->options = "0-";
    // The fraction becomes a rank in trim_count: with 0.80 and 1000 correspondences the threshold
    // is the 800th smallest residual magnitude. The permitted range is enforced in
    // validate_options, not by an options string here.
    o->trim = hg_define_value_option("trim", TYPE_DOUBLE, "0.80",
                                    _("Trimmed ICP keep fraction [0-1]"));
    o->huber = hg_define_value_option("huber", TYPE_DOUBLE, "1.0", _("Huber delta (m); 0 disables"));
    o->huber->options = "0-";
    o->tolerance = hg_define_value_option(
        "tolerance", TYPE_DOUBLE, "1e-5",
        _("Convergence threshold on parameter update norm; 0 never ends a level on it"));
    o->tolerance->options = "0-";
    o->distance_max = hg_define_value_option("distance_max", TYPE_DOUBLE, "10",
                                            _("Max point-to-plane distance (m); 0 disables"));
    o->distance_max->options = "0-";
    // slope_of_gradient takes an arctangent, so no slope exceeds 90 degrees and the default
    // rejects nothing.
    o->slope_max = hg_define_value_option("slope_max", TYPE_DOUBLE, "90",
                                         _("Reject target cells with slope > (deg); 90 disables"));
    o->slope_max->options = "0-";
    o->init_dx = hg_define_value_option(
        "init_dx", TYPE_DOUBLE, "0", _("Initial dx (m): moves the source east; -dx of elevshift"));
    o->init_dy = hg_define_value_option(
        "init_dy", TYPE_DOUBLE, "0", _("Initial dy (m): moves the source north; -dy of elevshift"));
    o->init_dz = hg_define_value_option(
        "init_dz", TYPE_DOUBLE, "0", _("Initial dz (m): raises the source; -dz of elevshift"));
    o->init_yaw = hg_define_value_option("init_yaw", TYPE_DOUBLE, "0", _("Initial yaw (deg)"));
    // Roll and pitch are stored whatever dof is, but the resampling's inverse_rotate uses them
    // only when dof is 6.
    o->init_roll = hg_define_value_option("init_roll", TYPE_DOUBLE, "0",
                                         _("Initial roll (deg) (6-DoF only)"));
    o->init_pitch = hg_define_value_option("init_pitch", TYPE_DOUBLE, "0",
                                          _("Initial pitch (deg) (6-DoF only)"));

    o->transform_out = hg_define_standard_option_as(STD_OPT_FILE_OUTPUT, "transform_out",
                                                   _("Write final transform to file"));
    o->transform_out->required = NO;
    o->stats_out = hg_define_standard_option_as(STD_OPT_FILE_OUTPUT, "stats_out",
                                               _("Write per-iteration stats to file"));
    o->stats_out->required = NO;
    // The threads and memory options are likewise left out of icp_options.
    o->threads = G_define_standard_option(STD_OPT_THREADS);
    o->memory = G_define_standard_option(STD_OPT_MEMORY);
    o->init_transform = hg_define_standard_option_as(STD_OPT_FILE_INPUT, "init_transform",
                                                    _("Initial transform from a transform file of elevshift or elevalign"));
    o->init_transform->required = NO;
    report_define_options(&o->report, &o->plot);
    declare_check_point_options(o);
}

// Converts the answers without judging them; the checks are left to validate_options. The strings
// are borrowed, not copied, so the option records must outlive opts.
static void fill_options(const struct parsed_options *o, struct icp_options *opts)
{
    // Clears the whole record, so a field not assigned below is zero or null, and anything stored
    // in opts earlier is lost.
    memset(opts, 0, sizeof *opts);
    opts->reference = o->reference->answer;
    opts->source = o->source->answer;
    opts->output = o->output->answer;
    opts->mask = o->mask->answer;
    opts->unstable = o->unstable->answer;
    opts->transform_out = o->transform_out->answer;
    opts->stats_out = o->stats_out->answer;
    opts->dof = atoi(o->dof->answer);
    opts->levels = atoi(o->levels->answer);
    opts->stride = atoi(o->stride->answer);
    opts->max_iterations = atoi(o->max_iterations->answer);
    opts->trim = atof(o->trim->answer);
    opts->huber = atof(o->huber->answer);
    opts->tolerance = atof(o->tolerance->answer);
    opts->distance_max = atof(o->distance_max->answer);
    opts->slope_max = atof(o->slope_max->answer);
    opts->init_dx = atof(o->init_dx->answer);
    opts->init_dy = atof(o->init_dy->answer);
    opts->init_dz = atof(o->init_dz->answer);
    // Angles are typed in degrees but kept in radians, as the sines and cosines of
    // rotation_trig_of need: 90 becomes about 1.5708.
    opts->init_yaw = deg2rad(atof(o->init_yaw->answer));
    opts->init_roll = deg2rad(atof(o->init_roll->answer));
    opts->init_pitch = deg2rad(atof(o->init_pitch->answer));
}

// Ends the run on a bad dof or trim; six degrees of freedom only draw a warning and the run goes
// on.
static void validate_options(const struct icp_options *opts)
{
    if (opts->dof != 4 && opts->dof != 6)
        G_fatal_error(_("dof must be 4 or 6"));
    if (opts->dof == 6)
        G_warning(_("dof=6 (roll/pitch) is experimental: the rigid rotation is ill-conditioned "
                    "for height-field DEMs and the 6-DoF resample is approximate. Use dof=4 and "
                    "remove any residual horizontal shift and vertical offset with elevshift."));
    // The test is written as a negated acceptance so that a NaN, which fails every comparison, is
    // refused too. A trim of 0 is refused, and 1 is accepted and keeps everything.
    if (!(opts->trim > 0.0 && opts->trim <= 1.0))
        G_fatal_error(_("trim must be (0,1]"));
}

/* The file's values replace the defaults of the init options; an init
 * option given on the command line keeps its value. */
static void take_init_transform(const struct parsed_options *o, struct icp_options *opts)
{
    const char *path = o->init_transform->answer;
    // Starts from the current settings, angles in radians, so a field that the reader leaves
    // untouched keeps the option's value. The initialisers follow the field order tx, ty, tz, yaw,
    // roll, pitch.
    struct rigid_params file = {opts->init_dx, opts->init_dy, opts->init_dz,
                                opts->init_yaw, opts->init_roll, opts->init_pitch};
    read_init_transform(path, &file);
    // The test is on given, not on the value, so an explicit init_dx=0 still overrides the file.
    // Each component is decided alone: with init_dx=5 typed and a file holding tx=2 and ty=3, the
    // start is dx=5, dy=3.
    if (!o->init_dx->given)
        opts->init_dx = file.tx;
    if (!o->init_dy->given)
        opts->init_dy = file.ty;
    if (!o->init_dz->given)
        opts->init_dz = file.tz;
    if (!o->init_yaw->given)
        opts->init_yaw = file.yaw;
    if (!o->init_roll->given)
        opts->init_roll = file.roll;
    if (!o->init_pitch->given)
        opts->init_pitch = file.pitch;
    // Reports the merged values that the run starts from, not the file's own, with angles turned
    // back into degrees.
    G_message(_("Initial transform: tx=%.6f ty=%.6f tz=%.6f yaw=%.6f roll=%.6f pitch=%.6f (degrees)"),
              opts->init_dx, opts->init_dy, opts->init_dz, rad2deg(opts->init_yaw),
              rad2deg(opts->init_roll), rad2deg(opts->init_pitch));
}

void take_options(const struct parsed_options *parsed, struct icp_options *opts)
{
    // Filling comes first because it overwrites the whole record; the transform file comes last
    // because it uses the filled init values as its starting point.
    fill_options(parsed, opts);
    validate_options(opts);
    if (parsed->init_transform->answer)
        take_init_transform(parsed, opts);
}
