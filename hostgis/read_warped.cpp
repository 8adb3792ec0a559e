/* Where the cells of a region row fall in a map read through positions.
 * In the region's system a row's cells share a fractional map row and
 * keep the columns planned when the map was opened; in another system the
 * positions are transformed exactly at points a few columns apart and
 * interpolated linearly between them, at the widest step that keeps the
 * error within a tolerance. The band of map rows a warped row needs sizes
 * the rows held. */
#include <math.h>

#include <vector>

#include <ogr_srs_api.h>

#include "internal.h"
#include "raster.h"
#include "hg_maps.h"
#include "read_internal.h"

/* A map in another coordinate system: region columns between points that
 * are transformed exactly (the others are interpolated linearly between
 * them), at most, and the largest error in map cells that the
 * interpolation may make. */
#define WARP_STEP_MAX 64
#define WARP_TOLERANCE 1e-4

/* Region rows at which the rows of a warped map that one region row needs
 * are measured, to plan the rows held. */
#define WARP_SPAN_PROBES 33

OGRCoordinateTransformationH hostgis_crs_transform(int from_crs, int to_crs)
{
    OGRSpatialReferenceH from = OSRNewSpatialReference(hg_crs_wkt(from_crs));
    OGRSpatialReferenceH to = OSRNewSpatialReference(hg_crs_wkt(to_crs));
    OGRCoordinateTransformationH ct = NULL;
    hostgis_gdal_reset();
    if (from && to) {
        OSRSetAxisMappingStrategy(from, OAMS_TRADITIONAL_GIS_ORDER);
        OSRSetAxisMappingStrategy(to, OAMS_TRADITIONAL_GIS_ORDER);
        ct = OCTNewCoordinateTransformation(from, to);
    }
    OSRDestroySpatialReference(from);
    OSRDestroySpatialReference(to);
    return ct;
}

OGRCoordinateTransformationH region_to_map(const char *name, int region_crs, int map_crs)
{
    OGRCoordinateTransformationH ct = hostgis_crs_transform(region_crs, map_crs);
    if (!ct)
        G_fatal_error(_("Raster map <%s> is in a coordinate reference system that cannot be "
                        "transformed into the region's (%s); reproject it with gdalwarp "
                        "first"),
                      name, hostgis_gdal_reason());
    return ct;
}

/* Fractional map positions (fc, fr) of the points of region row `row` at
 * region columns cols[0 .. n), transformed exactly; NaN for a point that
 * has none. */
static void warped_positions(const map_slot &s, const struct Cell_head *w, int row, int n,
                             const double *cols, double *fc, double *fr)
{
    const double y = region_row_centre(w, row);
    for (int k = 0; k < n; k++) {
        fc[k] = region_col_centre(w, cols[k]);
        fr[k] = y;
    }
    std::vector<int> ok((size_t)n);
    OCTTransformEx(s.to_map, n, fc, fr, NULL, ok.data());
    for (int k = 0; k < n; k++) {
        if (ok[(size_t)k] && isfinite(fc[k]) && isfinite(fr[k])) {
            fc[k] = map_fraction(fc[k], s.gt[0], s.gt[1]);
            fr[k] = map_fraction(fr[k], s.gt[3], s.gt[5]);
        }
        else {
            fc[k] = fr[k] = NAN;
        }
    }
}

/* Largest error, in map cells, of positions interpolated over spans of
 * step columns of region row `row`: the middle of each span against its
 * exact position. Infinite when a point has no position. */
static double warp_error(const map_slot &s, const struct Cell_head *w, int row, int step)
{
    std::vector<double> cols, fc, fr;
    for (int c0 = 0; c0 < w->cols - 1; c0 += step) {
        const int c1 = c0 + step < w->cols - 1 ? c0 + step : w->cols - 1;
        cols.push_back(c0);
        cols.push_back(0.5 * (c0 + c1));
        cols.push_back(c1);
    }
    const int n = (int)cols.size();
    fc.resize(cols.size());
    fr.resize(cols.size());
    warped_positions(s, w, row, n, cols.data(), fc.data(), fr.data());
    double worst = 0.0;
    for (int k = 0; k + 2 < n; k += 3) {
        const double ec = fabs(0.5 * (fc[k] + fc[k + 2]) - fc[k + 1]);
        const double er = fabs(0.5 * (fr[k] + fr[k + 2]) - fr[k + 1]);
        if (isnan(ec) || isnan(er))
            return INFINITY;
        worst = fmax(worst, fmax(ec, er));
    }
    return worst;
}

int choose_warp_step(const map_slot &s, const struct Cell_head *w)
{
    for (int step = WARP_STEP_MAX; step > 1; step /= 2) {
        double worst = 0.0;
        for (int row : {0, w->rows / 2, w->rows - 1})
            worst = fmax(worst, warp_error(s, w, row, step));
        if (worst <= WARP_TOLERANCE)
            return step;
    }
    return 1;
}

void positions_of_row(map_slot &s, const struct Cell_head *w, int row)
{
    const int cols = w->cols;
    s.at_row.resize((size_t)cols);
    if (!s.to_map) {
        const double fr = map_fraction(region_row_centre(w, row), s.gt[3], s.gt[5]);
        for (int c = 0; c < cols; c++)
            s.at_row[(size_t)c] = fr;
        return;
    }
    s.at_col.resize((size_t)cols);
    const int step = s.warp_step;
    const int n = (cols - 1 + step - 1) / step + 1;
    std::vector<double> sample_cols((size_t)n), fc((size_t)n), fr((size_t)n);
    for (int k = 0; k < n; k++)
        sample_cols[(size_t)k] = k * step < cols - 1 ? k * step : cols - 1;
    warped_positions(s, w, row, n, sample_cols.data(), fc.data(), fr.data());
    for (int k = 0; k + 1 < n; k++) {
        const int c0 = (int)sample_cols[(size_t)k], c1 = (int)sample_cols[(size_t)k + 1];
        for (int c = c0; c < c1; c++) {
            const double a = (double)(c - c0) / (double)(c1 - c0);
            s.at_col[(size_t)c] = fc[(size_t)k] + a * (fc[(size_t)k + 1] - fc[(size_t)k]);
            s.at_row[(size_t)c] = fr[(size_t)k] + a * (fr[(size_t)k + 1] - fr[(size_t)k]);
        }
    }
    s.at_col[(size_t)cols - 1] = fc[(size_t)n - 1];
    s.at_row[(size_t)cols - 1] = fr[(size_t)n - 1];
}

const double *columns_of_row(const map_slot &s)
{
    return s.to_map ? s.at_col.data() : s.fcol.data();
}

int warped_span(map_slot &s, const struct Cell_head *w)
{
    int span = 1;
    for (int k = 0; k < WARP_SPAN_PROBES; k++) {
        const int row = (int)((int64_t)k * (w->rows - 1) / (WARP_SPAN_PROBES - 1));
        int lo, hi;
        positions_of_row(s, w, row);
        if (rows_needed(s, w->cols, &lo, &hi) && hi - lo + 2 > span)
            span = hi - lo + 2;
    }
    return span;
}

