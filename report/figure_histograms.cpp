/* The histogram panels of the figure: each phase's share of cells (or of
 * points, in a run on points) per bin as a filled step curve, its median
 * as a dashed line, and a legend with the figures of each curve and the
 * values that fell outside the bins. */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <plplot.h>

#include "gis.h"
#include "report.h"
#include "figure_internal.h"

/* Share of the phase's cells in each bin, in percent, so that before and
 * after compare when the output leaves out some cells. */
static std::vector<double> bin_shares(const struct dh_histogram *h, int phase)
{
    int64_t total = h->below[phase] + h->above[phase];
    for (int i = 0; i < h->nbins; i++)
        total += h->count[phase][i];
    std::vector<double> share((size_t)h->nbins, 0.0);
    for (int i = 0; total > 0 && i < h->nbins; i++)
        share[(size_t)i] = 100.0 * (double)h->count[phase][i] / (double)total;
    return share;
}

static void draw_steps(const struct dh_histogram *h, const std::vector<double> &share,
                       int fill_ink, int line_ink)
{
    double width = (h->hi - h->lo) / h->nbins;
    std::vector<PLFLT> x, y;
    x.push_back(h->lo);
    y.push_back(0.0);
    for (int i = 0; i < h->nbins; i++) {
        double left = h->lo + i * width;
        x.push_back(left);
        y.push_back(share[(size_t)i]);
        x.push_back(left + width);
        y.push_back(share[(size_t)i]);
    }
    x.push_back(h->hi);
    y.push_back(0.0);
    plcol0(fill_ink);
    plfill((PLINT)x.size(), x.data(), y.data());
    plcol0(line_ink);
    plwidth(2.0);
    plline((PLINT)x.size(), x.data(), y.data());
    plwidth(1.0);
}

static void draw_median(double median, double top, int ink)
{
    if (!isfinite(median))
        return;
    PLFLT x[2] = {median, median}, y[2] = {0.0, top};
    plcol0(ink);
    pllsty(2);
    plwidth(1.5);
    plline(2, x, y);
    pllsty(1);
    plwidth(1.0);
}

static std::string legend_text(const char *which, const struct dh_stats *s, int of_points)
{
    char text[256];
    if (s->count == 0)
        snprintf(text, sizeof text, of_points ? _("%s: no points") : _("%s: no cells"), which);
    else
        snprintf(text, sizeof text, _("%s: median %.3f %s, NMAD %.3f %s"), which, s->median,
                 report_unit(), s->nmad, report_unit());
    return text;
}

static const int fill_inks[2] = {INK_BEFORE_FILL, INK_AFTER_FILL};
static const int line_inks[2] = {INK_BEFORE, INK_AFTER};

/* How many values of each curve fell outside the bins, for the legend;
 * empty when none did. */
static std::string outside_text(const struct dh_histogram *h,
                                const struct histogram_curve *curves, int n)
{
    int64_t outside[2], all = 0;
    for (int i = 0; i < n; i++) {
        outside[i] = h->below[curves[i].phase] + h->above[curves[i].phase];
        all += outside[i];
    }
    if (all == 0)
        return "";
    char text[256];
    if (n == 1)
        snprintf(text, sizeof text,
                 h->of_points ? _("Points outside the range: %" PRId64)
                              : _("Cells outside the range: %" PRId64),
                 outside[0]);
    else
        snprintf(text, sizeof text,
                 h->of_points ? _("Points outside the range: %" PRId64 " %s, %" PRId64 " %s")
                              : _("Cells outside the range: %" PRId64 " %s, %" PRId64 " %s"),
                 outside[0], curves[0].name, outside[1], curves[1].name);
    return text;
}

/* A line for each curve, and one without a symbol for the values outside
 * the bins. */
static void draw_legend(const struct dh_histogram *h, const struct histogram_curve *curves,
                        int n)
{
    std::string texts[3];
    const char *text_of[3];
    PLINT opts[3], text_colors[3], box_colors[3], box_patterns[3], line_colors[3], line_styles[3];
    PLFLT box_scales[3], box_widths[3], line_widths[3];
    for (int i = 0; i < n; i++) {
        const int p = curves[i].phase;
        texts[i] = legend_text(curves[i].name, curves[i].figures, h->of_points);
        opts[i] = PL_LEGEND_COLOR_BOX | PL_LEGEND_LINE;
        box_colors[i] = fill_inks[p];
        line_colors[i] = line_inks[p];
    }
    int entries = n;
    texts[entries] = outside_text(h, curves, n);
    if (!texts[entries].empty()) {
        opts[entries] = PL_LEGEND_NONE;
        box_colors[entries] = line_colors[entries] = INK_TEXT;
        entries++;
    }
    for (int i = 0; i < entries; i++) {
        text_of[i] = texts[i].c_str();
        text_colors[i] = INK_TEXT;
        box_patterns[i] = 0;
        box_scales[i] = 0.8;
        box_widths[i] = 1.0;
        line_styles[i] = 1;
        line_widths[i] = 2.0;
    }
    PLFLT width, height;
    pllegend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
             PL_POSITION_TOP | PL_POSITION_LEFT | PL_POSITION_INSIDE, 0.01, 0.03, 0.05,
             INK_PAPER, INK_GRID, 1, 0, 0, entries, opts, 1.0, TEXT_SCALE, 2.0, 0.0, text_colors,
             text_of, box_colors, box_patterns, box_scales, box_widths, line_colors,
             line_styles, line_widths, NULL, NULL, NULL, NULL);
}

/* Room above the tallest bin for the legend. */
#define HEADROOM 1.6

void draw_histogram(const struct dh_histogram *h, const struct histogram_curve *curves, int n,
                    const char *heading, const struct page_box &box)
{
    std::vector<double> shares[2];
    double tallest = 0.0;
    for (int i = 0; i < n; i++) {
        shares[i] = bin_shares(h, curves[i].phase);
        for (double share : shares[i])
            tallest = fmax(tallest, share);
    }
    double top = tallest > 0.0 ? HEADROOM * tallest : 1.0;
    plvpor(box.x0, box.x1, box.y0, box.y1);
    plwind(h->lo, h->hi, 0.0, top);
    for (int i = 0; i < n; i++)
        draw_steps(h, shares[i], fill_inks[curves[i].phase], line_inks[curves[i].phase]);
    for (int i = 0; i < n; i++)
        draw_median(curves[i].figures->median, top, line_inks[curves[i].phase]);
    plcol0(INK_TEXT);
    plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
    plmtex("t", 1.2, 0.0, 0.0, heading);
    plmtex("b", 3.0, 0.5, 0.5, dh_axis_label().c_str());
    plmtex("l", 4.0, 0.5, 0.5, h->of_points ? _("Points per bin (%)") : _("Cells per bin (%)"));
    draw_legend(h, curves, n);
}

