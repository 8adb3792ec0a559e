/* The map panels of the figure: the block means of one phase as an
 * image on a diverging colour scale clamped at a few robust spreads, over
 * the grey relief of the surface when the figure has one, with the grid's
 * own aspect and its coordinates in full, and the colour bar beside the
 * maps it serves. */
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <plplot.h>

#include "gis.h"
#include "hg_maps.h"
#include "report.h"
#include "figure_internal.h"

/* Colour scale limits in robust spreads. */
#define SCALE_NMADS 3.0

double dh_colour_limit(const struct dh_stats *figures)
{
    double limit = SCALE_NMADS * figures->nmad;
    if (isfinite(limit) && limit > 0.0)
        return limit;
    limit = fmax(fabs(figures->min), fabs(figures->max));
    return isfinite(limit) && limit > 0.0 ? limit : 1.0;
}

/* Where the labels of a map's axes go. */
struct map_axes {
    double south, east, tick;
};

/* Map coordinates in full, never in scientific notation. Long numbers in
 * a map a third of the page wide have room on every other tick only; a
 * northing label close to the south edge would run into the first easting
 * label, and an easting label close to the east edge into the next map's
 * first: they are left out. */
static void label_coordinate(PLINT axis, PLFLT value, char *label, PLINT length, PLPointer data)
{
    const struct map_axes *axes = (const struct map_axes *)data;
    const int odd_tick = (long long)llround(value / axes->tick) % 2 != 0;
    const double edge_gap = axis == PL_Y_AXIS ? value - axes->south : axes->east - value;
    if (odd_tick || edge_gap < 0.25 * axes->tick)
        label[0] = '\0';
    else
        snprintf(label, (size_t)length, "%.0f", value);
}

/* A round tick interval (1, 2 or 5 times a power of ten) that puts a few
 * labels on the longer side of a map: map coordinates are long numbers.
 * Both axes share it, as they share the scale. */
static double tick_interval(double extent)
{
    double raw = extent / 5.0;
    double power = pow(10.0, floor(log10(raw)));
    double f = raw / power;
    return (f <= 1.0 ? 1.0 : f <= 2.0 ? 2.0 : f <= 5.0 ? 5.0 : 10.0) * power;
}

struct map_extent {
    double west, east, south, north;
};

static struct map_extent grid_extent(const struct dh_figure *fig)
{
    const struct dh_blockmap *m = fig->maps;
    return {fig->west, fig->west + m->cols * fig->ew_res, fig->north - m->rows * fig->ns_res,
            fig->north};
}

/* Values on the blocks of the maps as PLplot's image matrix: x index
 * first, south row first, clamped into [lo, hi], with blocks without a
 * value set above hi so that they are not drawn at all. */
static void image_matrix(const struct dh_blockmap *m, const double *values, double lo, double hi,
                         std::vector<double> &data, std::vector<const double *> &columns)
{
    data.resize((size_t)m->brows * (size_t)m->bcols);
    columns.resize((size_t)m->bcols);
    for (int c = 0; c < m->bcols; c++) {
        double *column = &data[(size_t)c * (size_t)m->brows];
        columns[(size_t)c] = column;
        for (int r = 0; r < m->brows; r++) {
            double v = values[(size_t)r * (size_t)m->bcols + (size_t)c];
            column[m->brows - 1 - r] = isnan(v) ? hi + (hi - lo) : fmax(lo, fmin(hi, v));
        }
    }
}

/* Values on the blocks of the maps in the colours of the scale in force
 * from lo to hi. Partial blocks at the east and south edges reach past the
 * grid; the viewport clips them. */
static void draw_blocks(const struct dh_figure *fig, const double *values, double lo, double hi)
{
    const struct dh_blockmap *m = fig->maps;
    std::vector<double> data;
    std::vector<const double *> columns;
    image_matrix(m, values, lo, hi, data, columns);
    plimagefr(columns.data(), m->bcols, m->brows, fig->west,
              fig->west + m->bcols * m->k * fig->ew_res,
              fig->north - m->brows * m->k * fig->ns_res, fig->north, lo, hi, lo, hi, NULL, NULL);
}

static void fill_window(int ink, const struct map_extent &e)
{
    PLFLT x[4] = {e.west, e.east, e.east, e.west};
    PLFLT y[4] = {e.south, e.south, e.north, e.north};
    plcol0(ink);
    plfill(4, x, y);
}

/* Outlines the run left out of stable terrain or took as it, drawn over
 * every map. */
static struct hg_rings &outlines = *new hg_rings;

void report_add_outlines(const struct hg_rings *rings)
{
    const int64_t offset = (int64_t)outlines.x.size();
    outlines.x.insert(outlines.x.end(), rings->x.begin(), rings->x.end());
    outlines.y.insert(outlines.y.end(), rings->y.begin(), rings->y.end());
    for (int64_t start : rings->starts)
        outlines.starts.push_back(start + offset);
}

static void draw_outlines(void)
{
    plcol0(INK_TEXT);
    plwidth(0.6);
    const size_t rings = outlines.starts.size();
    for (size_t i = 0; i < rings; i++) {
        const int64_t first = outlines.starts[i];
        const int64_t end = i + 1 < rings ? outlines.starts[i + 1] : (int64_t)outlines.x.size();
        plline((PLINT)(end - first), &outlines.x[(size_t)first], &outlines.y[(size_t)first]);
    }
    plwidth(1.0);
}

void draw_map(const struct dh_figure *fig, int phase, double limit, const char *heading,
              const struct page_box &box, bool northings)
{
    const struct dh_blockmap *m = fig->maps;
    struct map_extent e = grid_extent(fig);
    plvpor(box.x0, box.x1, box.y0, box.y1);
    plvpas(box.x0, box.x1, box.y0, box.y1, (e.north - e.south) / (e.east - e.west));
    plwind(e.west, e.east, e.south, e.north);
    fill_window(INK_NO_DATA, e);
    if (fig->relief) {
        set_grey_scale();
        draw_blocks(fig, fig->relief, 0.0, 1.0);
        set_diverging_scale();
    }
    std::vector<double> means((size_t)m->brows * (size_t)m->bcols);
    dh_blockmap_means(m, phase, means.data());
    draw_blocks(fig, means.data(), -limit, limit);
    draw_outlines();
    plcol0(INK_TEXT);
    struct map_axes axes = {e.south, e.east,
                            tick_interval(fmax(e.east - e.west, e.north - e.south))};
    plslabelfunc(label_coordinate, &axes);
    plbox("bcnsto", axes.tick, 0, northings ? "bcnsto" : "bcsto", axes.tick, 0);
    plslabelfunc(NULL, NULL);
    plmtex("t", 1.2, 0.0, 0.0, heading);
    plmtex("b", 3.0, 0.5, 0.5, _("Easting"));
    if (northings)
        plmtex("l", 5.0, 0.5, 0.5, _("Northing"));
}

std::string dh_axis_label(void)
{
    char text[64];
    snprintf(text, sizeof text, _("dh (%s)"), report_unit());
    return text;
}

void draw_colour_bar(double limit, const struct page_box &box)
{
    PLFLT width, height;
    PLINT label_opts[] = {PL_COLORBAR_LABEL_RIGHT};
    const std::string label = dh_axis_label();
    const char *labels[] = {label.c_str()};
    const char *axis_opts[] = {"bcvtm"};
    PLFLT ticks[] = {0.0};
    PLINT sub_ticks[] = {0};
    PLINT n_values[] = {2};
    PLFLT range[] = {-limit, limit};
    const PLFLT *values[] = {range};
    plvpor(box.x0, box.x1, box.y0, box.y1);
    plwind(0.0, 1.0, 0.0, 1.0);
    plcol0(INK_TEXT);
    plcolorbar(&width, &height,
               PL_COLORBAR_IMAGE | PL_COLORBAR_CAP_LOW | PL_COLORBAR_CAP_HIGH,
               PL_POSITION_LEFT | PL_POSITION_INSIDE | PL_POSITION_VIEWPORT, 0.0, 0.0,
               1.0, 0.92, INK_PAPER, INK_TEXT, 1, 0.0, 1.0, INK_TEXT, 1.0, 1, label_opts,
               labels, 1, axis_opts, ticks, sub_ticks, n_values, values);
}

