/* What the pieces of the figure share: its inks and text height, the
 * boxes of the page, and the panels that the page (figure.cpp) draws from
 * figure_maps.cpp and figure_histograms.cpp and the writer
 * (figure_png.cpp) sets up. */
#ifndef REPORT_FIGURE_INTERNAL_H
#define REPORT_FIGURE_INTERNAL_H

#include <string>

#include "report.h"

/* Text height relative to PLplot's default for this device. */
#define TEXT_SCALE 0.6

/* Colour map 0 entries. */
enum { INK_PAPER, INK_TEXT, INK_NO_DATA, INK_BEFORE, INK_AFTER, INK_BEFORE_FILL,
       INK_AFTER_FILL, INK_GRID, INK_COUNT };

/* A box of the page, in its fractions. */
struct page_box {
    double x0, x1, y0, y1;
};

/* One phase drawn in a histogram panel. */
struct histogram_curve {
    int phase;
    const char *name;
    const struct dh_stats *figures;
};

/* ---- figure.cpp ---- */

void set_inks(void);

/* Blue through white to red, as the colour maps of differences usually go. */
void set_diverging_scale(void);

/* Dark to light grey, for the relief under the maps. */
void set_grey_scale(void);

void draw_page(const struct dh_figure *fig);

/* ---- figure_maps.cpp ---- */

/* One map panel in its box, drawn with the grid's own aspect. The maps of
 * a row share their northings: only the first (northings set) labels
 * them. */
void draw_map(const struct dh_figure *fig, int phase, double limit, const char *heading,
              const struct page_box &box, bool northings);

std::string dh_axis_label(void);

/* A colour scale in its own box of the page, beside its maps whatever
 * their shape. */
void draw_colour_bar(double limit, const struct page_box &box);

/* ---- figure_histograms.cpp ---- */

/* The curves of a histogram (at most two) in one panel, with their medians
 * and a legend. */
void draw_histogram(const struct dh_histogram *h, const struct histogram_curve *curves, int n,
                    const char *heading, const struct page_box &box);

#endif
