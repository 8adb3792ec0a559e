/* Times the phases of an elevalign run in process: loading, normals, every
 * ICP iteration of every level, the resampling, and beside them the host's
 * plain write of a map of the same size.
 *
 * usage: ORVANE_MAPSET=DIR elevalign_phases reference=NAME source=NAME
 *            [mask=NAME] [output=NAME] [threads=N]
 * The region must be set in the mapset (hostgis-region raster=NAME).
 */
#include <math.h>
#include <omp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>

#include "icp_internal.h"
#include "hg_grid.h"

struct bench_args {
    std::string reference, source, mask, output = "elevalign_phases_out";
    int threads = 0;
};

static double now_seconds(void)
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

/* CPU time of all threads: on a shared machine it moves less than the wall
 * clock does. */
static double cpu_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static bench_args parse_args(int argc, char **argv)
{
    bench_args a;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        const std::string key = eq ? std::string(argv[i], eq - argv[i]) : argv[i];
        const char *value = eq ? eq + 1 : "";
        if (key == "reference") a.reference = value;
        else if (key == "source") a.source = value;
        else if (key == "mask") a.mask = value;
        else if (key == "output") a.output = value;
        else if (key == "threads") a.threads = atoi(value);
        else {
            fprintf(stderr, "usage: %s reference=NAME source=NAME [mask=NAME] [output=NAME] "
                            "[threads=N]\n", argv[0]);
            exit(2);
        }
    }
    if (a.reference.empty() || a.source.empty()) {
        fprintf(stderr, "reference= and source= are required\n");
        exit(2);
    }
    return a;
}

/* The default options of the program. */
static icp_options default_options(const bench_args &a)
{
    icp_options o;
    memset(&o, 0, sizeof o);
    o.reference = a.reference.c_str();
    o.source = a.source.c_str();
    o.output = a.output.c_str();
    o.mask = a.mask.empty() ? NULL : a.mask.c_str();
    o.dof = 4;
    o.levels = 3;
    o.stride = 2;
    o.max_iterations = 30;
    o.trim = 0.80;
    o.huber = 1.0;
    o.tolerance = 1e-5;
    o.distance_max = 10;
    o.slope_max = 90;
    return o;
}

/* The level loop of icp_solve, with a clock around every iteration.
 *
 * The time per iteration guards how the correspondences are matched. One
 * cell at a time, a division, conversions and the memory reads that depend
 * on them formed one long chain that left the processor little to overlap;
 * matched a block at a time in two sweeps (where each cell lands, then the
 * reference values there), the cells of a block proceed side by side. The
 * prefetch of a block's reference lines is forced inline, so that it is
 * issued in the matching loop itself. */
static double timed_icp(icp_context *ctx, rigid_params *params, const icp_options *o,
                        icp_step *final)
{
    double total = 0.0;
    for (int level = level_count(o->levels) - 1; level >= 0; level--) {
        icp_context_set_stride(ctx, level_stride(o->stride, level));
        double previous_rmse = 1e100, level_time = 0.0, first_time = 0.0;
        int iterations = 0, more = 1;
        for (int i = 0; i < o->max_iterations && more; i++) {
            const double t0 = now_seconds();
            struct icp_step step;
            more = icp_iteration(ctx, params, level, i, &previous_rmse, NULL, &step);
            level_time += now_seconds() - t0;
            *final = step;
            if (i == 0)
                first_time = level_time;
            iterations++;
        }
        /* The first iteration of a level also touches the level's work arrays. */
        printf("icp level %d (stride %lld): %d iterations, %.3f s, %.4f s per iteration "
               "(first %.4f s)\n", level, (long long)ctx->stride, iterations, level_time,
               level_time / iterations, first_time);
        total += level_time;
    }
    return total;
}

static void write_plain(const grid_info *grid, const char *name)
{
    const int fd = Rast_open_new(name, RASTER_FLOAT32);
    float *row = Rast_allocate_f_buf();
    for (int c = 0; c < grid->cols; c++)
        row[c] = (float)c;
    for (int r = 0; r < grid->rows; r++)
        Rast_put_row(fd, row, RASTER_FLOAT32);
    Rast_close(fd);
    G_free(row);
}

int main(int argc, char **argv)
{
    const bench_args a = parse_args(argc, argv);
    G_gisinit(argv[0]);
    /* The count goes to GDAL's pool too, as in the program. */
    const std::string threads_answer = std::to_string(a.threads);
    struct Option threads_option;
    memset(&threads_option, 0, sizeof threads_option);
    threads_option.answer = threads_answer.c_str();
    G_set_omp_num_threads(&threads_option);
    const icp_options o = default_options(a);
    printf("threads: %d\n", omp_get_max_threads());

    grid_info grid;
    memset(&grid, 0, sizeof grid);
    hg_grid_init(&grid);
    printf("grid: %d x %d cells\n", grid.rows, grid.cols);

    raster_buf reference, source, mask;
    memset(&reference, 0, sizeof reference);
    memset(&source, 0, sizeof source);
    memset(&mask, 0, sizeof mask);
    double t = now_seconds();
    read_fcell_as_double(o.reference, &reference);
    read_fcell_as_double(o.source, &source);
    if (o.mask)
        read_mask_as_bitmap(o.mask, &mask);
    const double t_load = now_seconds() - t;

    normal_field normals;
    memset(&normals, 0, sizeof normals);
    t = now_seconds();
    compute_normals_from_dem(&reference, &grid, slope_gate_on(&o), &normals);
    const double t_normals = now_seconds() - t;

    rigid_params params;
    memset(&params, 0, sizeof params);
    icp_context ctx;
    icp_context_init(&ctx, &reference, &normals, &source, o.mask ? &mask : NULL, &grid, &o);
    const double cpu_icp = cpu_seconds();
    icp_step final;
    const double t_icp = timed_icp(&ctx, &params, &o, &final);
    const double cpu_icp_used = cpu_seconds() - cpu_icp;
    /* As the program does: the intervals from the finest level's last
     * iteration, when it updated the transform. */
    double t_intervals = 0.0;
    if (final.updated) {
        transform_uncertainty interval;
        t = now_seconds();
        estimate_icp_uncertainty(&ctx, &final, &interval);
        t_intervals = now_seconds() - t;
    }
    icp_context_release(&ctx);

    /* As the program does: the survey in the normals' block. */
    stable_terrain terrain = {reference.values, source.values, o.mask ? mask.mask : NULL, NULL,
                              {}};
    t = now_seconds();
    survey_terrain_before(&terrain, &grid, 0, (double *)take_normals_block(&normals));
    const double t_survey_before = now_seconds() - t;

    t = now_seconds();
    apply_transform_and_resample(&source, &grid, &params, o.dof, o.output, &terrain);
    const double t_resample = now_seconds() - t;
    G_free(terrain.slope_class);
    t = now_seconds();
    dh_survey_finish(&terrain.survey, DH_AFTER);
    const double t_survey_after = now_seconds() - t;
    dh_survey_free(&terrain.survey);

    t = now_seconds();
    write_plain(&grid, "elevalign_phases_plain");
    const double t_plain_write = now_seconds() - t;

    printf("load (host reads): %.3f s\nnormals: %.3f s\nicp: %.3f s (CPU time %.3f s)\n"
           "intervals (correlogram, blocks, bootstrap): %.3f s\n"
           "stable-terrain figures before: %.3f s\nresample and write: %.3f s\n"
           "stable-terrain figures after: %.3f s\nhost plain write of one map: %.3f s\n",
           t_load, t_normals, t_icp, cpu_icp_used, t_intervals, t_survey_before, t_resample, t_survey_after,
           t_plain_write);
    printf("transform: tx=%.10f ty=%.10f tz=%.10f yaw=%.10f\n", params.tx, params.ty, params.tz,
           params.yaw);

    free_rasterd(&reference);
    free_rasterd(&source);
    free_rasterd(&mask);
    return 0;
}
