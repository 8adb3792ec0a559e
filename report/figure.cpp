/* The figure of a run, in one PNG: dh before and after as maps on one
 * diverging colour scale and after again on a scale of its own, and their
 * histograms on stable terrain (at the points of a run on points): before
 * and after on shared bins, and after on bins of its own. The shared scale
 * compares the two; the own scale shows what the alignment left (a tilt, a
 * small offset). */
#include <math.h>
#include <stdio.h>

#include <string>

#include <plplot.h>

#include "gis.h"
#include "report.h"
#include "figure_internal.h"

void set_inks(void)
{
    static const int rgb[INK_COUNT][3] = {{255, 255, 255}, {30, 30, 30},   {205, 205, 205},
                                          {214, 110, 20},  {20, 110, 150}, {214, 110, 20},
                                          {20, 110, 150},  {120, 120, 120}};
    static const double alpha[INK_COUNT] = {1, 1, 1, 1, 1, 0.25, 0.35, 1};
    plscmap0n(INK_COUNT);
    for (int i = 0; i < INK_COUNT; i++)
        plscol0a(i, rgb[i][0], rgb[i][1], rgb[i][2], alpha[i]);
}

void set_diverging_scale(void)
{
    static const PLFLT at[] = {0.0, 0.25, 0.5, 0.75, 1.0};
    static const PLFLT r[] = {33 / 255., 146 / 255., 247 / 255., 244 / 255., 178 / 255.};
    static const PLFLT g[] = {102 / 255., 197 / 255., 247 / 255., 165 / 255., 24 / 255.};
    static const PLFLT b[] = {172 / 255., 222 / 255., 247 / 255., 130 / 255., 43 / 255.};
    plscmap1n(256);
    plscmap1l(1, 5, at, r, g, b, NULL);
}

/* Dark enough at its light end that pale values over it still show, light
 * enough at its dark end that blue ones do. */
void set_grey_scale(void)
{
    static const PLFLT at[] = {0.0, 1.0};
    static const PLFLT grey[] = {100 / 255., 215 / 255.};
    plscmap1n(256);
    plscmap1l(1, 2, at, grey, grey, grey, NULL);
}

/* PLplot reads '#' as the start of an escape sequence. */
static std::string plain_text(const char *text)
{
    std::string out;
    for (const char *c = text; *c; c++) {
        out += *c;
        if (*c == '#')
            out += '#';
    }
    return out;
}

/* Width of an average character of the figure's font, in character
 * heights. */
#define CHARACTER_WIDTH 0.72

/* A title too long for the page (a transform of six values with their
 * intervals) is drawn smaller, so that it fits. */
static void draw_title(const char *title)
{
    plvpor(0.0, 1.0, 0.0, 1.0);
    plwind(0.0, 1.0, 0.0, 1.0);
    plcol0(INK_TEXT);
    const std::string text = plain_text(title ? title : "");
    plschr(0.0, 1.4 * TEXT_SCALE);
    PLFLT xmin, xmax, ymin, ymax, standard, height;
    plgspa(&xmin, &xmax, &ymin, &ymax);
    plgchr(&standard, &height);
    const PLFLT length = CHARACTER_WIDTH * height * (PLFLT)text.size();
    const PLFLT room = 0.97 * (xmax - xmin);
    if (length > room)
        plschr(0.0, 1.4 * TEXT_SCALE * room / length);
    plptex(0.5, 0.965, 1.0, 0.0, 0.5, text.c_str());
    plschr(0.0, TEXT_SCALE);
}

/* Where the panels go: the maps in a row above, each colour scale to the
 * right of the maps it serves, the histograms below. */
static const struct page_box before_box = {0.06, 0.29, 0.47, 0.90};
static const struct page_box after_box = {0.33, 0.56, 0.47, 0.90};
static const struct page_box shared_bar_box = {0.575, 0.587, 0.50, 0.87};
static const struct page_box own_box = {0.68, 0.91, 0.47, 0.90};
static const struct page_box own_bar_box = {0.925, 0.937, 0.50, 0.87};
static const struct page_box shared_hist_box = {0.06, 0.56, 0.07, 0.37};
static const struct page_box own_hist_box = {0.65, 0.97, 0.07, 0.37};

void draw_page(const struct dh_figure *fig)
{
    const double shared = dh_colour_limit(&fig->before), own = dh_colour_limit(&fig->after);
    char before[128], after[128];
    const struct dh_blockmap *m = fig->maps;
    if (m->k > 1) {
        snprintf(before, sizeof before, _("dh before (means of %d × %d cells)"), m->k, m->k);
        snprintf(after, sizeof after, _("dh after (means of %d × %d cells)"), m->k, m->k);
    }
    else {
        snprintf(before, sizeof before, "%s", _("dh before"));
        snprintf(after, sizeof after, "%s", _("dh after"));
    }
    pladv(0);
    draw_title(fig->title);
    draw_map(fig, DH_BEFORE, shared, before, before_box, true);
    draw_map(fig, DH_AFTER, shared, after, after_box, false);
    draw_colour_bar(shared, shared_bar_box);
    draw_map(fig, DH_AFTER, own, _("dh after, own scale"), own_box, false);
    draw_colour_bar(own, own_bar_box);
    const struct histogram_curve both[] = {{DH_BEFORE, _("before"), &fig->before},
                                           {DH_AFTER, _("after"), &fig->after}};
    draw_histogram(fig->hist, both, 2,
                   fig->hist->of_points ? _("dh at the points") : _("dh on stable terrain"),
                   shared_hist_box);
    const struct histogram_curve after_only[] = {{DH_AFTER, _("after"), &fig->after}};
    draw_histogram(fig->own_hist, after_only, 1, _("dh after, own range"), own_hist_box);
}
