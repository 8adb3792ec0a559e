/* What the record and the summary lines say of points: their source and
 * what was left out of them, and the height difference at check points. */
#include <inttypes.h>
#include <stdio.h>

#include "gis.h"
#include "points.h"
#include "record_part.h"

// Puts the points' figures into the run's record and into message lines. record_point_source
// copies what the reader counted, while check_points_figures computes the statistics once, keeps
// them in the check_figures struct and writes the same values to the record. print_check_points
// only reads that struct, so it must come after check_points_figures.
void record_point_source(const char *key, const struct points_request *req,
                         const struct point_set *set)
{
    // A reference, so the assignments below change the record itself. ordered_json keeps keys in
    // order of insertion, which makes the order of these lines the order in the record.
    nlohmann::ordered_json &part = report_record_part(key);
    part["source"] = req->path;
    part["format"] = set->format;
    part["crs"] = set->crs;
    part["records"] = set->records;
    part["read"] = set->count;
    part["tracks"] = set->tracks;
    part["left_out"] = {{"quality_flagged", set->flagged},
                        {"no_position_or_height", set->no_height},
                        {"not_transformed", set->not_moved}};
}

void check_points_figures(double *before, double *after, int64_t n, int threads,
                          struct check_figures *f)
{
    f->points = n;
    f->before = dh_stats_compute(before, n, threads);
    f->after = dh_stats_compute(after, n, threads);
    nlohmann::ordered_json &part = report_record_part("check_points");
    part["before"] = report_stats_json(&f->before);
    part["after"] = report_stats_json(&f->after);
}

static void print_line(const char *when, const struct dh_stats *s)
{
    // With no values there is no median or spread to print.
    if (s->count == 0) {
        G_message(_("Check points %s: none on the surface"), when);
        return;
    }
    G_message(_("Check points %s: %" PRId64 " points, median %.3f %s, NMAD %.3f %s, RMSE %.3f %s"),
              when, s->count, s->median, report_unit(), s->nmad, report_unit(), s->rmse,
              report_unit());
}

void print_check_points(const struct check_figures *f)
{
    print_line(_("before"), &f->before);
    // The trailing blank pads the word to the length of "before", so the two lines align.
    print_line(_("after "), &f->after);
}
