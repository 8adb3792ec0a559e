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
#include "steps.h"

/* The run works on the reference map's own grid, whatever region is
 * current; the other maps are read resampled into it. */
void set_region_from_map(const char *name, struct grid_info *grid)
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

void require_region_size(const struct raster_buf *raster,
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
void describe_stable_cells(const struct solve_settings *set, char *text, size_t size)
{
    snprintf(text, size,
             "Cells where the stable mask is set, both surfaces have a value and the reference "
             "slope is within [%g, %g] degrees: the cells the first fit may use, before any "
             "sigma clipping.",
             set->slope_min, set->slope_max);
}

/* The transform as solved or applied (at_points: fitted to points), with
 * its intervals, for the record, the summary lines and the title. */
void describe_transform(double dz, double dx, double dy,
                        const struct solve_outcome *outcome, bool applied, bool at_points,
                        const struct grid_info *grid, struct transform_report *t)
{
    const int shift = outcome->model == FIT_FULL;
    t->values[0] = {"dz", dz, 0, 0, 0};
    t->values[1] = {"dx", dx, shift ? 1 : -1, 0, 1};
    t->values[2] = {"dy", dy, shift ? 2 : -1, 0, 1};
    describe_intervals(outcome->has_uncertainty ? &outcome->uncertainty : NULL, 3, grid,
                       at_points ? "The last pass ran out of points."
                                 : "The last pass ran out of stable cells.",
                       at_points ? _("the last pass ran out of points.")
                                 : _("the last pass ran out of stable cells."),
                       !applied && !outcome->converged, at_points, t);
    record_transform(t->values, NULL, 3, outcome->converged);
    report_set_passes(outcome->passes);
}

/* The summary lines, the figure and the record, with the title of the
 * transform and the cells the survey took. */
void end_elevshift(const struct nk_options *opt, const char *cells,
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
void check_masks(const struct nk_options *opt)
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
bool read_applied_transform(const struct nk_options *opt, double *dz, double *dx,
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
                       opt->apply_transform->answer != NULL, false, &run->grid, intervals);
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
