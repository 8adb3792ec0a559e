/* The end of a run: the transform and its intervals into the record, the
 * summary lines and the figure's title. */
#include <stdio.h>

#include "hg_files.h"
#include "run.h"

// Takes a fitted transform to the run's outputs. describe_intervals fills the report that
// transform_value_texts and end_run read, so it comes before both. end_run finishes the survey,
// writes the uncertainty only for an estimated transform, and frees the survey, which the caller
// must not use afterwards.
void record_transform(const struct transform_interval *values, const int *order, int count,
                      int converged)
{
    for (int i = 0; i < count; i++) {
        const struct transform_interval *v = &values[order ? order[i] : i];
        report_set_transform_value(v->name, v->value);
    }
    report_set_converged(converged);
}

void describe_intervals(const struct transform_uncertainty *u, int count,
                        const struct grid_info *grid, const char *note, const char *shown_note,
                        int unconverged, int at_points, struct transform_report *t)
{
    // The report points into u instead of copying the fit, so u must live until end_run has
    // returned.
    t->report = {u ? &u->fit : NULL, t->values, count, grid->res_ew, grid->res_ns, NULL, NULL,
                 0,  at_points};
    if (!u) {
        t->report.note = note;
        t->report.shown_note = shown_note;
    }
    else {
        uncertainty_explain(&t->report, u->capped);
    }
    t->report.unconverged = unconverged;
}

void transform_value_texts(const struct transform_report *t, char (*texts)[VALUE_TEXT_SIZE])
{
    for (int i = 0; i < t->report.count; i++)
        uncertainty_value_text(&t->report, i, texts[i], VALUE_TEXT_SIZE);
}

void end_run(struct dh_survey *survey, struct transform_report *t, const struct run_ending *e,
             const struct grid_info *grid)
{
    report_phase(REPORT_COMPUTE);
    dh_survey_finish(survey, DH_AFTER);
    // The title is marked in place first, since the ending below hands the same buffer to
    // report_end_run.
    uncertainty_mark_title(&t->report, e->title, e->title_size);
    if (e->estimated) {
        report_set_uncertainty(&t->report);
        uncertainty_print(&t->report);
    }
    const struct report_ending ending = {e->cells, e->title, e->plot, e->report};
    report_end_run(survey, grid, &ending);
    dh_survey_free(survey);
    hg_require_outputs_written();
}
