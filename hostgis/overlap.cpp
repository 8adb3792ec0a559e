/* The refusal of a map that gives the run no cell: its extent, carried into
 * the run's coordinate system, must hold the centre of a cell of the run's
 * grid. A map beside the run's area, or in a system whose area lies
 * elsewhere, would be read as nulls only, and the run would fail later for
 * a reason it cannot name, or align nothing. */
#include <math.h>

#include <string>
#include <vector>

#include <ogr_srs_api.h>

#include "internal.h"
#include "raster.h"
#include "hg_maps.h"

/* Points carried along each edge of the map's extent: a projection bends
 * the edges, and the box around the points follows the bend. */
#define EDGE_POINTS 33

struct map_extent {
    double west, east, south, north;
};

/* Points along the four edges of the map's extent, corners included. */
static void edge_points(const struct Cell_head *hd, std::vector<double> *x,
                        std::vector<double> *y)
{
    for (int k = 0; k < EDGE_POINTS; k++) {
        const double t = (double)k / (EDGE_POINTS - 1);
        const double ex = hd->west + t * (hd->east - hd->west);
        const double ny = hd->south + t * (hd->north - hd->south);
        x->insert(x->end(), {ex, ex, hd->west, hd->east});
        y->insert(y->end(), {hd->north, hd->south, ny, ny});
    }
}

/* The box around the points that have a place in the run's system; false
 * when none has. */
static bool box_of_points(const std::vector<double> &x, const std::vector<double> &y,
                          const std::vector<int> &ok, struct map_extent *e)
{
    bool any = false;
    for (size_t k = 0; k < x.size(); k++) {
        if (!ok[k] || !isfinite(x[k]) || !isfinite(y[k]))
            continue;
        if (!any)
            *e = {x[k], x[k], y[k], y[k]};
        e->west = fmin(e->west, x[k]);
        e->east = fmax(e->east, x[k]);
        e->south = fmin(e->south, y[k]);
        e->north = fmax(e->north, y[k]);
        any = true;
    }
    return any;
}


/* The box around the edges of the map's extent carried by ct; false when
 * no point of them has a place in the run's system. */
static bool extent_carried(const struct Cell_head *hd, OGRCoordinateTransformationH ct,
                           struct map_extent *e)
{
    std::vector<double> x, y;
    edge_points(hd, &x, &y);
    std::vector<int> ok(x.size());
    OCTTransformEx(ct, (int)x.size(), x.data(), y.data(), NULL, ok.data());
    return box_of_points(x, y, ok, e);
}

/* True when the centre of one of n cells of size res, the first starting
 * at offset 0, lies strictly between lo and hi (offsets along the axis). */
static bool holds_a_centre(double lo, double hi, double res, int n)
{
    const double first = fmax(0.0, floor(lo / res - 0.5) + 1.0);
    const double last = fmin((double)n - 1.0, ceil(hi / res - 0.5) - 1.0);
    return first <= last;
}

static bool gives_a_cell(const struct map_extent *e, const struct Cell_head *w)
{
    return holds_a_centre(e->west - w->west, e->east - w->west, w->ew_res, w->cols) &&
           holds_a_centre(w->north - e->north, w->north - e->south, w->ns_res, w->rows);
}

static std::string run_system_name(const struct Cell_head *w)
{
    std::string name = _("the run's coordinate system");
    OGRSpatialReferenceH srs = OSRNewSpatialReference(hg_crs_wkt(w->crs));
    if (srs && OSRGetName(srs))
        name = OSRGetName(srs);
    OSRDestroySpatialReference(srs);
    return name;
}

void hg_require_overlap(const char *name)
{
    /* Outlines beyond the grid take no cell; the mask says what is left. */
    if (hg_names_outlines(name))
        return;
    const struct Cell_head *w = hostgis_current_window();
    struct Cell_head hd;
    Rast_get_cellhd(name, "", &hd);
    struct map_extent e = {hd.west, hd.east, hd.south, hd.north};
    /* A map without a system of its own is taken to be in the run's. */
    if (!hostgis_same_crs(hd.crs, w->crs)) {
        OGRCoordinateTransformationH ct = hostgis_crs_transform(hd.crs, w->crs);
        /* Opening the map refuses a system without a transformation, with
         * its own message. */
        if (!ct)
            return;
        const bool placed = extent_carried(&hd, ct, &e);
        OCTDestroyCoordinateTransformation(ct);
        if (!placed)
            G_fatal_error(_("Raster map <%s> gives the run no cell: no point of its extent "
                            "(west %.10g, east %.10g, south %.10g, north %.10g in its own "
                            "system) has a place in the run's system (%s), whose grid spans "
                            "west %.10g, east %.10g, south %.10g, north %.10g."),
                          name, hd.west, hd.east, hd.south, hd.north,
                          run_system_name(w).c_str(), w->west, w->east, w->south, w->north);
    }
    if (gives_a_cell(&e, w))
        return;
    G_fatal_error(_("Raster map <%s> does not overlap the grid of the run: no cell of the run "
                    "has its centre within the map. In the run's system (%s) the map spans "
                    "west %.10g, east %.10g, south %.10g, north %.10g; the run's grid spans "
                    "west %.10g, east %.10g, south %.10g, north %.10g. Check that the map "
                    "covers the same area and that its coordinate system is right."),
                  name, run_system_name(w).c_str(), e.west, e.east, e.south, e.north, w->west,
                  w->east, w->south, w->north);
}
