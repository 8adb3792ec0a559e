/* The figure of a run, in one PNG: dh before and after as maps on one
 * diverging colour scale and after again on a scale of its own, and their
 * histograms on stable terrain: before and after on shared bins, and after
 * on bins of its own. The shared scale compares the two; the own scale
 * shows what the alignment left (a tilt, a small offset). */
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <plplot.h>

#include "hg_files.h"
#include "gis.h"
#include "report.h"

#define PAGE_WIDTH 1800
#define PAGE_HEIGHT 1200
/* Text height relative to PLplot's default for this device. */
#define TEXT_SCALE 0.6

/* Colour scale limits in robust spreads. */
#define SCALE_NMADS 3.0

/* Colour map 0 entries. */
enum { INK_PAPER, INK_TEXT, INK_NO_DATA, INK_BEFORE, INK_AFTER, INK_BEFORE_FILL,
       INK_AFTER_FILL, INK_GRID, INK_COUNT };

static void set_inks(void)
{
    static const int rgb[INK_COUNT][3] = {{255, 255, 255}, {30, 30, 30},   {205, 205, 205},
                                          {214, 110, 20},  {20, 110, 150}, {214, 110, 20},
                                          {20, 110, 150},  {120, 120, 120}};
    static const double alpha[INK_COUNT] = {1, 1, 1, 1, 1, 0.25, 0.35, 1};
    plscmap0n(INK_COUNT);
    for (int i = 0; i < INK_COUNT; i++)
        plscol0a(i, rgb[i][0], rgb[i][1], rgb[i][2], alpha[i]);
}

/* Blue through white to red, as the colour maps of differences usually go. */
static void set_diverging_scale(void)
{
    static const PLFLT at[] = {0.0, 0.25, 0.5, 0.75, 1.0};
    static const PLFLT r[] = {33 / 255., 146 / 255., 247 / 255., 244 / 255., 178 / 255.};
    static const PLFLT g[] = {102 / 255., 197 / 255., 247 / 255., 165 / 255., 24 / 255.};
    static const PLFLT b[] = {172 / 255., 222 / 255., 247 / 255., 130 / 255., 43 / 255.};
    plscmap1n(256);
    plscmap1l(1, 5, at, r, g, b, NULL);
}

double dh_colour_limit(const struct dh_stats *figures)
{
    double limit = SCALE_NMADS * figures->nmad;
    if (isfinite(limit) && limit > 0.0)
        return limit;
    limit = fmax(fabs(figures->min), fabs(figures->max));
    return isfinite(limit) && limit > 0.0 ? limit : 1.0;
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

/* The block means of one phase as PLplot's image matrix: x index first,
 * south row first, clamped into the colour scale, with blocks without data
 * set above zmax so that they are not drawn at all. */
static void image_matrix(const struct dh_blockmap *m, int phase, double limit,
                         std::vector<double> &data, std::vector<const double *> &columns)
{
    std::vector<double> means((size_t)m->brows * (size_t)m->bcols);
    dh_blockmap_means(m, phase, means.data());
    data.resize(means.size());
    columns.resize((size_t)m->bcols);
    for (int c = 0; c < m->bcols; c++) {
        double *column = &data[(size_t)c * (size_t)m->brows];
        columns[(size_t)c] = column;
        for (int r = 0; r < m->brows; r++) {
            double v = means[(size_t)r * (size_t)m->bcols + (size_t)c];
            column[m->brows - 1 - r] = isnan(v) ? 2.0 * limit : fmax(-limit, fmin(limit, v));
        }
    }
}

static void fill_window(int ink, const struct map_extent &e)
{
    PLFLT x[4] = {e.west, e.east, e.east, e.west};
    PLFLT y[4] = {e.south, e.south, e.north, e.north};
    plcol0(ink);
    plfill(4, x, y);
}

/* A box of the page, in its fractions. */
struct page_box {
    double x0, x1, y0, y1;
};

/* One map panel in its box, drawn with the grid's own aspect. The maps of
 * a row share their northings: only the first (northings set) labels
 * them. */
static void draw_map(const struct dh_figure *fig, int phase, double limit, const char *heading,
                     const struct page_box &box, bool northings)
{
    const struct dh_blockmap *m = fig->maps;
    struct map_extent e = grid_extent(fig);
    plvpor(box.x0, box.x1, box.y0, box.y1);
    plvpas(box.x0, box.x1, box.y0, box.y1, (e.north - e.south) / (e.east - e.west));
    plwind(e.west, e.east, e.south, e.north);
    fill_window(INK_NO_DATA, e);
    std::vector<double> data;
    std::vector<const double *> columns;
    image_matrix(m, phase, limit, data, columns);
    /* Partial blocks at the east and south edges reach past the grid; the
     * viewport clips them. */
    plimagefr(columns.data(), m->bcols, m->brows, e.west, e.west + m->bcols * m->k * fig->ew_res,
              e.north - m->brows * m->k * fig->ns_res, e.north, -limit, limit, -limit, limit,
              NULL, NULL);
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

static std::string dh_axis_label(void)
{
    char text[64];
    snprintf(text, sizeof text, _("dh (%s)"), report_unit());
    return text;
}

/* A colour scale in its own box of the page, beside its maps whatever
 * their shape. */
static void draw_colour_bar(double limit, const struct page_box &box)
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

static std::string legend_text(const char *which, const struct dh_stats *s)
{
    char text[256];
    if (s->count == 0)
        snprintf(text, sizeof text, _("%s: no cells"), which);
    else
        snprintf(text, sizeof text, _("%s: median %.3f %s, NMAD %.3f %s"), which, s->median,
                 report_unit(), s->nmad, report_unit());
    return text;
}

/* One phase drawn in a histogram panel. */
struct histogram_curve {
    int phase;
    const char *name;
    const struct dh_stats *figures;
};

static const int fill_inks[2] = {INK_BEFORE_FILL, INK_AFTER_FILL};
static const int line_inks[2] = {INK_BEFORE, INK_AFTER};

/* How many cells of each curve fell outside the bins, for the legend;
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
        snprintf(text, sizeof text, _("Cells outside the range: %" PRId64), outside[0]);
    else
        snprintf(text, sizeof text, _("Cells outside the range: %" PRId64 " %s, %" PRId64 " %s"),
                 outside[0], curves[0].name, outside[1], curves[1].name);
    return text;
}

/* A line for each curve, and one without a symbol for the cells outside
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
        texts[i] = legend_text(curves[i].name, curves[i].figures);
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

/* The curves of a histogram (at most two) in one panel, with their medians
 * and a legend. */
static void draw_histogram(const struct dh_histogram *h, const struct histogram_curve *curves,
                           int n, const char *heading, const struct page_box &box)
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
    plmtex("l", 4.0, 0.5, 0.5, _("Cells per bin (%)"));
    draw_legend(h, curves, n);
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

static void draw_page(const struct dh_figure *fig)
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
    draw_histogram(fig->hist, both, 2, _("dh on stable terrain"), shared_hist_box);
    const struct histogram_curve after_only[] = {{DH_AFTER, _("after"), &fig->after}};
    draw_histogram(fig->own_hist, after_only, 1, _("dh after, own range"), own_hist_box);
}

/* PLplot closes the stream it draws into when it ends, so it gets a stream
 * of its own that hands every byte on to the host's file: the host then
 * commits that file, and any error in writing it, after PLplot is done.
 * The sink keeps the first and the last bytes, which tell a PNG that cairo
 * finished from one cut short. */
struct png_sink {
    FILE *file; /* the host's stream; NULL once it is abandoned */
    unsigned char head[8], tail[12];
    uint64_t bytes;
    int error; /* errno of the first write that failed */
};

static void keep_ends(struct png_sink *s, const char *data, size_t n)
{
    for (size_t i = 0; i < n && s->bytes + i < sizeof s->head; i++)
        s->head[s->bytes + i] = (unsigned char)data[i];
    const size_t t = sizeof s->tail;
    if (n >= t) {
        memcpy(s->tail, data + n - t, t);
    }
    else {
        memmove(s->tail, s->tail + n, t - n);
        memcpy(s->tail + t - n, data, n);
    }
    s->bytes += n;
}

static ssize_t sink_write(void *cookie, const char *data, size_t n)
{
    struct png_sink *s = (struct png_sink *)cookie;
    if (!s->file || fwrite(data, 1, n, s->file) != n) {
        if (!s->error)
            s->error = s->file ? errno : EIO;
        return 0;
    }
    keep_ends(s, data, n);
    return (ssize_t)n;
}

static int sink_close(void *) { return 0; }

static int is_complete_png(const struct png_sink *s)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const unsigned char end_chunk[12] = {0,   0,   0,    0,    'I',  'E',
                                                'N', 'D', 0xae, 0x42, 0x60, 0x82};
    return s->bytes >= sizeof signature + sizeof end_chunk &&
           memcmp(s->head, signature, sizeof signature) == 0 &&
           memcmp(s->tail, end_chunk, sizeof end_chunk) == 0;
}

/* PLplot ends the process on an error of its own; the temporary file must
 * not outlive it. */
static struct png_sink *plotting;
static int on_plot_error(const char *)
{
    FILE *file = plotting->file;
    plotting->file = NULL;
    hg_discard_text_file(file);
    return 1;
}

static void plot_to_stream(FILE *stream, const struct dh_figure *fig)
{
    plsexit(on_plot_error);
    plsdev("pngcairo");
    plsfile(stream);
    plspage(0.0, 0.0, PAGE_WIDTH, PAGE_HEIGHT, 0, 0);
    set_inks();
    set_diverging_scale();
    plinit();
    plschr(0.0, TEXT_SCALE);
    draw_page(fig);
    plend();
    plsexit(NULL);
}

/* Draws the figure into the host's file fp; 0 when cairo finished it. */
static int draw_into(FILE *fp, const struct dh_figure *fig)
{
    struct png_sink sink = {fp, {0}, {0}, 0, 0};
    cookie_io_functions_t io = {NULL, sink_write, NULL, sink_close};
    FILE *stream = fopencookie(&sink, "w", io);
    if (!stream)
        return -1;
    /* Nothing waits in this stream: every byte is in the host's file
     * whenever PLplot returns. */
    setvbuf(stream, NULL, _IONBF, 0);
    plotting = &sink;
    plot_to_stream(stream, fig);
    plotting = NULL;
    if (is_complete_png(&sink))
        return 0;
    errno = sink.error ? sink.error : EIO;
    return -1;
}

int report_write_figure(const char *path, const struct dh_figure *fig)
{
    FILE *fp = hg_begin_text_file(path);
    if (fp) {
        if (draw_into(fp, fig) == 0) {
            if (hg_commit_text_file(fp) == 0)
                return 0;
        }
        else {
            const int err = errno;
            hg_discard_text_file(fp);
            errno = err;
        }
    }
    G_warning(_("Cannot write the figure <%s>: %s"), path, strerror(errno));
    return -1;
}
