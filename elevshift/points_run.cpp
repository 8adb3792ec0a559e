/* An elevshift run on points of height as the reference: the points read
 * and chosen, the fit to them, the surface and the points written; and the
 * check points of either run. */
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

/* One of lidar= and points= names the reference. */
void require_one_reference(const struct nk_options *opt)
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

struct points_request points_request_of(const struct nk_options *opt, const char *path,
                                        const char *option)
{
    return {path, opt->points_columns->answer, opt->points_crs->answer, option};
}

/* The check points' height difference before and after the transform,
 * into the record; NULL figures without check points. */
bool check_run(const struct nk_options *opt, const struct raster_buf *moving,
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
 * along track: told just before the line of the intervals, which names
 * them as the squares above. */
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
                       opt->apply_transform->answer != NULL, true, &run->grid, intervals);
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
void run_on_points(const struct nk_options *opt, const struct solve_settings *set,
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
