/* Times elevshift phase by phase on maps of a mapset, through the same
 * phase functions the program calls, and sets each phase beside an
 * estimate of its memory traffic at this machine's streaming bandwidth.
 * With mode=host it times only what the host needs to read the three
 * inputs and write two Float32 maps of the same grid, row by row.
 *
 * usage: ORVANE_MAPSET=DIR elevshift_phases prefix=NAME [interp=bilinear]
 *                                           [threads=N] [mode=phases|host]
 *        reads NAME_mov, NAME_ref, NAME_mask; writes NAME_phases and
 *        NAME_phases_resid (mode=host: NAME_hostio and NAME_hostio_resid)
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <omp.h>

#include <string>

#include "nkcoreg.h"
#include "nkio.h"
#include "hg_memory.h"
#include "hg_grid.h"

struct stopwatch {
    double wall;
    double user;
    double sys;
};

static double clock_seconds(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static double seconds_of(struct timeval tv)
{
    return (double)tv.tv_sec + 1e-6 * (double)tv.tv_usec;
}

static struct stopwatch start_watch(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return {clock_seconds(CLOCK_MONOTONIC), seconds_of(ru.ru_utime), seconds_of(ru.ru_stime)};
}

/* Prints one phase: wall and CPU seconds, and when bytes > 0 the time that
 * moving that many bytes at the measured bandwidth takes. */
static void report(const char *phase, struct stopwatch w, double bytes, double bandwidth)
{
    const struct stopwatch now = start_watch();
    const double wall = now.wall - w.wall;
    printf("%-30s wall %7.3f s  user %7.3f s  sys %6.3f s", phase, wall, now.user - w.user,
           now.sys - w.sys);
    if (bytes > 0)
        printf("  traffic %6.2f GB  bound %6.3f s  ratio %5.2f", bytes / 1e9, bytes / bandwidth,
               wall / (bytes / bandwidth));
    printf("\n");
    fflush(stdout);
}

/* Streaming bandwidth: the best of a few passes that read one array and
 * write another (the copy a warp or a fill makes). */
static double copy_bandwidth(const double *src, double *dst, int64_t n)
{
    double best = 0;
    for (int rep = 0; rep < 3; rep++) {
        const double t = clock_seconds(CLOCK_MONOTONIC);
        memcpy(dst, src, n * sizeof(double));
        const double dt = clock_seconds(CLOCK_MONOTONIC) - t;
        const double bw = 2.0 * (double)n * sizeof(double) / dt;
        if (bw > best)
            best = bw;
    }
    return best;
}

static const char *answer_of(int argc, char **argv, const char *key, const char *fallback)
{
    const size_t len = strlen(key);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], key, len) == 0 && argv[i][len] == '=')
            return argv[i] + len + 1;
    return fallback;
}

static long peak_rss_kb(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

static void set_region_to(const char *name, struct grid_info *grid)
{
    struct Cell_head header;
    Rast_get_cellhd(name, "", &header);
    Rast_set_window(&header);
    hg_grid_init(grid);
}

static void print_peak_rss(int64_t cells)
{
    printf("peak RSS %.0f MB = %.1f bytes per cell\n", (double)peak_rss_kb() / 1024.0,
           (double)peak_rss_kb() * 1024.0 / (double)cells);
}

/* The host alone: three maps read and two written in one pass of rows,
 * holding nothing but row buffers. */
static void time_host_io(const std::string &prefix)
{
    const std::string mov_name = prefix + "_mov", ref_name = prefix + "_ref",
                      mask_name = prefix + "_mask", out_name = prefix + "_hostio",
                      resid_name = prefix + "_hostio_resid";
    grid_info grid;
    const stopwatch w = start_watch();
    set_region_to(ref_name.c_str(), &grid);
    const int mov_fd = Rast_open_old(mov_name.c_str(), "");
    const int ref_fd = Rast_open_old(ref_name.c_str(), "");
    const int mask_fd = Rast_open_old(mask_name.c_str(), "");
    const int out_fd = Rast_open_new(out_name.c_str(), RASTER_FLOAT32);
    const int resid_fd = Rast_open_new(resid_name.c_str(), RASTER_FLOAT32);
    double *mov = Rast_allocate_d_buf(), *ref = Rast_allocate_d_buf(), *mask = Rast_allocate_d_buf();
    float *out = Rast_allocate_f_buf(), *resid = Rast_allocate_f_buf();
    for (int row = 0; row < grid.rows; row++) {
        Rast_get_d_row(mov_fd, mov, row);
        Rast_get_d_row(ref_fd, ref, row);
        Rast_get_d_row(mask_fd, mask, row);
        for (int col = 0; col < grid.cols; col++) {
            out[col] = (float)mov[col];
            resid[col] = (float)(mov[col] - ref[col]);
        }
        Rast_put_row(out_fd, out, RASTER_FLOAT32);
        Rast_put_row(resid_fd, resid, RASTER_FLOAT32);
    }
    Rast_close(mov_fd);
    Rast_close(ref_fd);
    Rast_close(mask_fd);
    Rast_close(out_fd);
    Rast_close(resid_fd);
    report("host: read 3 + write 2 maps", w, 0, 0);
    print_peak_rss(hg_grid_cells(&grid));
    G_free(mov);
    G_free(ref);
    G_free(mask);
    G_free(out);
    G_free(resid);
}

static void time_phases(const std::string &prefix, const char *interp, int threads)
{
    const solve_settings set = {interp, 2.0, 85.0, 2, 2.5, 20, 0.01, false};
    const std::string mov_name = prefix + "_mov", ref_name = prefix + "_ref",
                      mask_name = prefix + "_mask", out_name = prefix + "_phases";

    const stopwatch whole = start_watch();
    stopwatch w = start_watch();
    grid_info grid;
    set_region_to(ref_name.c_str(), &grid);
    raster_buf moving, reference, mask_map;
    read_fcell_as_double(mov_name.c_str(), &moving);
    read_fcell_as_double(ref_name.c_str(), &reference);
    read_mask_as_bitmap(mask_name.c_str(), &mask_map);
    unsigned char *mask = mask_map.mask;
    const int64_t cells = hg_grid_cells(&grid);
    printf("grid %d x %d = %lld cells, interp %s, %d threads\n", grid.rows, grid.cols,
           (long long)cells, set.interp, threads);
    report("read 3 maps", w, 0, 0);
    /* The moving surface and a scratch array serve the measurement. */
    double *scratch = (double *)hg_malloc_cells(cells, sizeof(double));
    const double bandwidth = copy_bandwidth(moving.values, scratch, cells);
    G_free(scratch);
    printf("copy bandwidth %.2f GB/s (read + write)\n", bandwidth / 1e9);

    stable_list stable;
    w = start_watch();
    gather_stable_cells(&moving, &reference, mask, &grid, &set, NULL, NULL, &stable);
    report("slope/p/q + stable list", w, 17.0 * (double)cells + 20.0 * (double)stable.count,
           bandwidth);
    G_free(mask);
    const nk_inputs in = {&grid, &moving, &reference, &stable};
    solve_work work;
    double *room = (double *)hg_malloc_cells(stable.count, sizeof(double));
    w = start_watch();
    begin_solve(&in, room, &work);
    report("first residuals", w, 28.0 * (double)stable.count, bandwidth);
    printf("stable cells %lld (%.1f%%)\n", (long long)stable.count,
           100.0 * (double)stable.count / (double)cells);

    /* Sweeps of one pass, timed alone on the first pass's data. */
    const clip_state off = {false, 0, 0, 0, 0};
    const double sweep_bytes = 24.0 * (double)stable.count;
    fit_sums sums;
    w = start_watch();
    accumulate_fit_sums(&stable, work.residual, &off, &sums);
    report("  one fit sweep", w, sweep_bytes, bandwidth);
    w = start_watch();
    const double sd = fit_spread(&stable, work.residual, &off, 0, 0, 0);
    report("  one spread sweep", w, sweep_bytes, bandwidth);
    printf("  (spread %.6f over %.0f cells)\n", sd, sums.n);

    double dz = 0, dx = 0, dy = 0;
    bool converged = false;
    w = start_watch();
    const enum fit_model model = choose_fit_model(&stable);
    report("terrain check", w, 16.0 * (double)stable.count, bandwidth);
    pass_fit fit;
    for (int k = 0; k < set.max_iter; k++) {
        char label[64];
        snprintf(label, sizeof label, "outer pass %d", k);
        w = start_watch();
        const enum pass_result result =
            run_outer_pass(&in, &work, &set, model, k, &dz, &dx, &dy, &fit);
        /* 3 fits and 2 spreads over the stable list, then a warp of the
         * stable cells unless the pass converged. */
        const double bytes = 5.0 * sweep_bytes
                             + (result == PASS_CONTINUE ? 28.0 * (double)stable.count : 0.0);
        report(label, w, bytes, bandwidth);
        if (result == PASS_CONTINUE)
            continue;
        converged = result == PASS_CONVERGED;
        break;
    }
    w = start_watch();
    transform_uncertainty interval;
    const warp_state warp = {&moving, dz - fit.a, dx - fit.b, dy - fit.c,
                             pass_warp_method(set.interp)};
    estimate_uncertainty(&stable, work.residual, &fit, model, &grid, &warp, threads, &interval);
    report("intervals (correlogram, blocks, bootstrap)", w, 0, 0);
    printf("  (blocks of %d cells, %d blocks, se dz %.3g dx %.3g dy %.3g)\n", interval.fit.side,
           interval.fit.blocks, interval.fit.se[0], interval.fit.se[1], interval.fit.se[2]);
    w = start_watch();
    warp_stable_residuals(&moving, &reference, &grid, &stable, dz, dx, dy,
                          pass_warp_method(set.interp), work.residual);
    report("  one warp of the stable cells", w, 28.0 * (double)stable.count, bandwidth);
    release_predictors(&stable);
    report_solution(converged, set.max_iter, dz, dx, dy);
    dh_survey survey;
    w = start_watch();
    classify_slopes(&reference, &grid, &stable);
    report("slope classes of the stable cells", w, 0, 0);
    w = start_watch();
    survey_stable_before(&in, room, false, threads, &survey);
    report("stable-terrain figures before", w, 0, 0);

    w = start_watch();
    write_corrected_maps(&in, &set, dz, dx, dy, out_name.c_str(), &survey);
    report("write output + residual", w, 0, 0);
    w = start_watch();
    dh_survey_finish(&survey, DH_AFTER);
    report("stable-terrain figures after", w, 0, 0);
    dh_survey_free(&survey);
    free_stable_list(&stable);
    report("whole run (extra sweeps incl.)", whole, 0, 0);
    print_peak_rss(cells);

    G_free(moving.values);
    G_free(reference.values);
}

int main(int argc, char **argv)
{
    G_gisinit(argv[0]);
    const std::string prefix = answer_of(argc, argv, "prefix", "big");
    /* threads=0 (the default) keeps every processor, as the programs do;
     * the count goes to GDAL's pool too. */
    struct Option threads_option;
    memset(&threads_option, 0, sizeof threads_option);
    threads_option.answer = answer_of(argc, argv, "threads", "0");
    G_set_omp_num_threads(&threads_option);
    if (strcmp(answer_of(argc, argv, "mode", "phases"), "host") == 0)
        time_host_io(prefix);
    else
        time_phases(prefix, answer_of(argc, argv, "interp", "bilinear"),
                    omp_get_max_threads());
    return 0;
}
