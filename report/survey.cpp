/* The height difference on a run's stable cells, before and after, and
 * what the figure needs of it. */
#include <math.h>
#include <string.h>

#include "gis.h"
#include "report.h"

void dh_survey_init(struct dh_survey *s, int64_t capacity, int rows, int cols, int plot)
{
    memset(s, 0, sizeof *s);
    s->dh = (double *)G_malloc_cells(capacity, sizeof(double));
    s->capacity = capacity;
    s->cols = cols;
    s->plot = plot;
    if (plot)
        dh_blockmap_init(&s->maps, rows, cols, REPORT_FIGURE_MAP_SIDE);
    s->before = s->after = dh_stats_compute(NULL, 0);
}

void dh_survey_free(struct dh_survey *s)
{
    G_free(s->dh);
    s->dh = NULL;
    if (s->plot) {
        dh_blockmap_free(&s->maps);
        dh_histogram_free(&s->hist);
    }
}

/* A surface without a value leaves a stable cell out, so a phase never
 * holds more values than there are stable cells. */
void dh_survey_add_row(struct dh_survey *s, int phase, int row, const double *dh)
{
    for (int col = 0; col < s->cols; col++) {
        if (isnan(dh[col]))
            continue;
        if (s->filled == s->capacity)
            G_fatal_error(_("Internal error: more height differences than stable cells"));
        s->dh[s->filled++] = dh[col];
    }
    if (s->plot)
        dh_blockmap_add_row(&s->maps, phase, row, dh);
}

void dh_survey_finish(struct dh_survey *s, int phase)
{
    const struct dh_stats figures = dh_stats_compute(s->dh, s->filled);
    if (phase == DH_BEFORE) {
        s->before = figures;
        if (s->plot)
            dh_histogram_init(&s->hist, &figures, REPORT_FIGURE_BINS);
    }
    else {
        s->after = figures;
    }
    if (s->plot)
        dh_histogram_fill(&s->hist, phase, s->dh, s->filled);
    s->filled = 0;
}

int dh_survey_write_figure(const struct dh_survey *s, const char *path, const char *title,
                           const struct grid_info *grid)
{
    const struct dh_figure fig = {title,       &s->maps,    &s->hist,     s->before, s->after,
                                  grid->west, grid->north, grid->res_ew, grid->res_ns};
    return report_write_figure(path, &fig);
}

void report_end_run(const struct dh_survey *s, const struct grid_info *grid,
                    const struct report_ending *ending)
{
    if (ending->plot) {
        report_phase(REPORT_WRITE);
        dh_survey_write_figure(s, ending->plot, ending->title, grid);
    }
    report_set_stable_terrain(ending->cells, &s->before, &s->after);
    report_end_phases();
    if (ending->report)
        report_write(ending->report);
    report_end();
    report_print_summary(&s->before, &s->after);
}
