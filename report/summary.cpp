/* The before and after lines at the end of a run, and the warning when the
 * alignment made things worse beyond what the figures can tell. */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gis.h"
#include "report.h"

/* The columns of one line: count, median, NMAD, RMSE. */
#define COLUMNS 4

static void format_columns(const struct dh_stats *s, char text[COLUMNS][32])
{
    snprintf(text[0], sizeof text[0], "%" PRId64, s->count);
    snprintf(text[1], sizeof text[1], "%.3f", s->median);
    snprintf(text[2], sizeof text[2], "%.3f", s->nmad);
    snprintf(text[3], sizeof text[3], "%.3f", s->rmse);
}

/* The lines of a run on points count points; those of a run on a
 * reference surface count its stable cells. */
static void print_line(int phase, bool points, const struct dh_stats *s,
                       const int width[COLUMNS], char text[COLUMNS][32])
{
    if (s->count == 0 && phase == DH_BEFORE)
        G_message("%s", points ? _("Points before: no points")
                               : _("Stable terrain before: no cells"));
    else if (s->count == 0)
        G_message("%s", points ? _("Points after:  no points")
                               : _("Stable terrain after:  no cells"));
    else if (phase == DH_BEFORE)
        G_message(points ? _("Points before: %*s points, median %*s %s, NMAD %*s %s, RMSE %*s %s")
                         : _("Stable terrain before: %*s cells, median %*s %s, NMAD %*s %s, "
                             "RMSE %*s %s"),
                  width[0], text[0], width[1], text[1], report_unit(), width[2], text[2],
                  report_unit(), width[3], text[3], report_unit());
    else
        G_message(points ? _("Points after:  %*s points, median %*s %s, NMAD %*s %s, RMSE %*s %s")
                         : _("Stable terrain after:  %*s cells, median %*s %s, NMAD %*s %s, "
                             "RMSE %*s %s"),
                  width[0], text[0], width[1], text[1], report_unit(), width[2], text[2],
                  report_unit(), width[3], text[3], report_unit());
}

/* The numbers of the two lines line up: each column is as wide as the
 * wider of its two texts. */
static void print_lines(const struct dh_stats *before, const struct dh_stats *after,
                        bool points)
{
    char text[2][COLUMNS][32];
    format_columns(before, text[0]);
    format_columns(after, text[1]);
    int width[COLUMNS];
    for (int c = 0; c < COLUMNS; c++) {
        size_t a = strlen(text[0][c]), b = strlen(text[1][c]);
        width[c] = (int)(a > b ? a : b);
    }
    print_line(DH_BEFORE, points, before, width, text[0]);
    print_line(DH_AFTER, points, after, width, text[1]);
}

/* The NMAD of n values of a normal distribution varies from sample to
 * sample with a standard deviation of about 1.166 NMAD / sqrt(n): the
 * median absolute deviation has 37 % of the efficiency of the standard
 * deviation there. */
#define NMAD_SAMPLING_FACTOR 1.166

static double nmad_sampling_sd(const struct dh_stats *s)
{
    return NMAD_SAMPLING_FACTOR * s->nmad / sqrt((double)s->count);
}

/* The figure as the summary prints it. */
static double as_printed(double nmad)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", nmad);
    return strtod(text, NULL);
}

/* A rise of the NMAD says the alignment made things worse only when the
 * printed figures show it and it stands out of what sampling alone moves
 * the two figures by: more than two standard deviations of their
 * difference. A tie or a hair's rise is no verdict. */
static int nmad_rose_beyond_spread(const struct dh_stats *before, const struct dh_stats *after)
{
    if (before->count == 0 || after->count == 0)
        return 0;
    if (!(as_printed(after->nmad) > as_printed(before->nmad)))
        return 0;
    const double sb = nmad_sampling_sd(before), sa = nmad_sampling_sd(after);
    return after->nmad - before->nmad > 2.0 * sqrt(sb * sb + sa * sa);
}

static void warn_if_worse(const struct dh_stats *before, const struct dh_stats *after)
{
    if (nmad_rose_beyond_spread(before, after))
        G_warning(_("The alignment made the agreement on stable terrain worse: the NMAD of "
                    "the height difference rose from %.3f m to %.3f m. Check the stable-terrain "
                    "mask and the inputs."),
                  before->nmad, after->nmad);
}

void report_print_summary(const struct dh_stats *before, const struct dh_stats *after)
{
    print_lines(before, after, false);
    warn_if_worse(before, after);
}

void report_print_points_summary(const struct dh_stats *before, const struct dh_stats *after)
{
    print_lines(before, after, true);
    warn_if_worse(before, after);
}
