/* Reading maps: opening a map in the region, reading its rows into the
 * region's grid (cell for cell, by the nearest cell, by bilinear
 * interpolation, or warped from another coordinate system), and the rules
 * that make a cell null. */
#include <limits.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include "internal.h"
#include "raster.h"
#include "hg_maps.h"

/* Rows fetched from GDAL in one request when reading: large enough for GDAL
 * to decode several blocks at once on all threads. */
#define READ_CHUNK_BYTES (16u << 20)

/* A map in another coordinate system: region columns between points that
 * are transformed exactly (the others are interpolated linearly between
 * them), at most, and the largest error in map cells that the
 * interpolation may make. */
#define WARP_STEP_MAX 64
#define WARP_TOLERANCE 1e-4

/* Region rows at which the rows of a warped map that one region row needs
 * are measured, to plan the rows held. */
#define WARP_SPAN_PROBES 33

/* ---- opening maps ---- */

/* Fills a header from a dataset's geotransform; only north-up grids
 * without rotation are maps. */
static void header_of_dataset(const char *name, GDALDatasetH ds, struct Cell_head *hd, double gt[6])
{
    if (GDALGetGeoTransform(ds, gt) != CE_None)
        G_fatal_error(_("Raster map <%s> has no georeferencing (no geotransform)"), name);
    if (gt[2] != 0.0 || gt[4] != 0.0)
        G_fatal_error(_("Raster map <%s> has a rotated or sheared grid; make it north-up "
                        "with gdalwarp first"),
                      name);
    if (!(gt[1] > 0.0) || !(gt[5] < 0.0) || !isfinite(gt[0]) || !isfinite(gt[3]))
        G_fatal_error(_("Raster map <%s> is not a north-up grid; make it north-up with "
                        "gdalwarp first"),
                      name);
    memset(hd, 0, sizeof *hd);
    hd->cols = GDALGetRasterXSize(ds);
    hd->rows = GDALGetRasterYSize(ds);
    hd->west = gt[0];
    hd->north = gt[3];
    hd->ew_res = gt[1];
    hd->ns_res = -gt[5];
    hd->east = hd->west + hd->cols * hd->ew_res;
    hd->south = hd->north - hd->rows * hd->ns_res;
    hd->crs = hostgis_intern_crs(GDALGetProjectionRef(ds));
}

/* Every open dataset lives in a slot from the moment it is opened, so that
 * hostgis_close_all_maps can close it whatever fatal error comes next. */
static int open_slot(const char *name, const std::string &path)
{
    GDALDatasetH ds = hostgis_open_dataset(name, path);
    int fd = hostgis_new_slot();
    map_slot &s = hostgis_slot(fd);
    s = map_slot();
    s.in_use = 1;
    s.ds = ds;
    s.band = GDALGetRasterBand(ds, 1);
    s.name = name;
    return fd;
}

void Rast_get_cellhd(const char *name, const char *mapset, struct Cell_head *hd)
{
    std::string path = hostgis_find_map(name, mapset);
    int fd = open_slot(name, path);
    header_of_dataset(name, hostgis_slot(fd).ds, hd, hostgis_slot(fd).gt);
    GDALClose(hostgis_slot(fd).ds);
    hostgis_slot(fd) = map_slot();
}

/* ---- plans: which map cells each region cell takes ---- */

static int grids_match(const struct Cell_head *w, const map_slot &s)
{
    double tol_x = 1e-6 * w->ew_res, tol_y = 1e-6 * w->ns_res;
    return s.map_cols == w->cols && s.map_rows == w->rows && fabs(s.gt[0] - w->west) <= tol_x &&
           fabs(s.gt[3] - w->north) <= tol_y && fabs(s.gt[1] - w->ew_res) <= tol_x * 1e-3 &&
           fabs(-s.gt[5] - w->ns_res) <= tol_y * 1e-3;
}

int hostgis_on_grid_lines(const struct Cell_head *hd, const struct Cell_head *w,
                          double *col_offset, double *row_offset)
{
    *col_offset = (hd->west - w->west) / w->ew_res;
    *row_offset = (w->north - hd->north) / w->ns_res;
    return fabs(hd->ew_res - w->ew_res) <= 1e-9 * w->ew_res &&
           fabs(hd->ns_res - w->ns_res) <= 1e-9 * w->ns_res &&
           fabs(*col_offset - nearbyint(*col_offset)) <= 1e-6 &&
           fabs(*row_offset - nearbyint(*row_offset)) <= 1e-6;
}

/* Map cell index that contains coordinate v along an axis starting at
 * origin with signed step, or -1 outside the map. */
static int containing_cell(double v, double origin, double step, int n)
{
    double f = floor((v - origin) / step);
    if (!(f >= 0.0) || f >= (double)n)
        return -1;
    return (int)f;
}

/* Fractional position along a map axis (whole at cell centres) of
 * coordinate v. */
static double map_fraction(double v, double origin, double step)
{
    return (v - origin) / step - 0.5;
}

static double region_col_centre(const struct Cell_head *w, double col)
{
    return w->ew_res * (col + 0.5) + w->west;
}

static double region_row_centre(const struct Cell_head *w, int row)
{
    return w->north - w->ns_res * (row + 0.5);
}

/* The region's system to the map's, both in east-north order. */
static OGRCoordinateTransformationH region_to_map(const char *name, int region_crs, int map_crs)
{
    OGRSpatialReferenceH from = OSRNewSpatialReference(hg_crs_wkt(region_crs));
    OGRSpatialReferenceH to = OSRNewSpatialReference(hg_crs_wkt(map_crs));
    OGRCoordinateTransformationH ct = NULL;
    hostgis_gdal_reset();
    if (from && to) {
        OSRSetAxisMappingStrategy(from, OAMS_TRADITIONAL_GIS_ORDER);
        OSRSetAxisMappingStrategy(to, OAMS_TRADITIONAL_GIS_ORDER);
        ct = OCTNewCoordinateTransformation(from, to);
    }
    OSRDestroySpatialReference(from);
    OSRDestroySpatialReference(to);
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

/* The widest step that keeps interpolated positions within the tolerance
 * at the first, middle and last rows of the region. */
static int choose_warp_step(const map_slot &s, const struct Cell_head *w)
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

/* Fractional map positions of every cell of region row `row` into at_col
 * and at_row: for a map of the region's system, its columns are the same
 * for every row. */
static void positions_of_row(map_slot &s, const struct Cell_head *w, int row)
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

/* The column positions of the row positions_of_row filled. */
static const double *columns_of_row(const map_slot &s)
{
    return s.to_map ? s.at_col.data() : s.fcol.data();
}

/* ---- the cells around a position ---- */

/* The cells of an axis of n cells that position f lies between: i0 and
 * i1 = i0 + 1 with the weight t of i1, or i1 = i0 when f falls on a cell
 * centre. False when the pair is not inside the map. */
static inline int pair_around(double f, int n, int *i0, int *i1, double *t)
{
    if (!(f >= 0.0 && f <= (double)(n - 1)))
        return 0;
    const double first = floor(f);
    *i0 = (int)first;
    *t = f - first;
    *i1 = *t > 0.0 ? *i0 + 1 : *i0;
    return 1;
}

/* The cell of an axis of n cells whose centre is nearest to position f,
 * or -1 outside the map. */
static inline int nearest_of(double f, int n)
{
    const double i = floor(f + 0.5);
    if (!(i >= 0.0) || i >= (double)n)
        return -1;
    return (int)i;
}

/* The map rows that region row's positions need, bilinear or nearest;
 * false when it needs none. */
static int rows_needed(const map_slot &s, int cols, int *lo, int *hi)
{
    const double *fc = columns_of_row(s);
    *lo = INT_MAX;
    *hi = -1;
    for (int c = 0; c < cols; c++) {
        int r0, r1, c0, c1;
        double t;
        if (s.bilinear) {
            if (!pair_around(fc[c], s.map_cols, &c0, &c1, &t) ||
                !pair_around(s.at_row[(size_t)c], s.map_rows, &r0, &r1, &t))
                continue;
        }
        else {
            if (nearest_of(fc[c], s.map_cols) < 0 ||
                (r0 = nearest_of(s.at_row[(size_t)c], s.map_rows)) < 0)
                continue;
            r1 = r0;
        }
        if (r0 < *lo)
            *lo = r0;
        if (r1 > *hi)
            *hi = r1;
    }
    return *hi >= 0;
}

/* Most map rows one region row needs, at rows spread over the region,
 * with a row to spare for the rows between them. */
static int warped_span(map_slot &s, const struct Cell_head *w)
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

/* A map off the grid lines of the region: nearest cells by column (a
 * map of the region's system) or through positions; continuous values
 * through positions. A map on the grid lines, of any extent, is read cell
 * for cell by the nearest rule, whatever it holds. */
static void plan_resampling(const char *name, const struct Cell_head *w, const struct Cell_head *hd,
                            map_slot &s, int continuous)
{
    const int same_crs = hostgis_same_crs(hd->crs, w->crs);
    s.same_grid = same_crs && grids_match(w, s);
    if (s.same_grid)
        return;
    if (!same_crs) {
        s.to_map = region_to_map(name, w->crs, hd->crs);
        s.bilinear = continuous;
        s.warp_step = choose_warp_step(s, w);
        return;
    }
    double col_offset, row_offset;
    s.bilinear = continuous && !hostgis_on_grid_lines(hd, w, &col_offset, &row_offset);
    if (s.bilinear) {
        s.fcol.resize((size_t)w->cols);
        for (int c = 0; c < w->cols; c++)
            s.fcol[(size_t)c] = map_fraction(region_col_centre(w, c), s.gt[0], s.gt[1]);
        return;
    }
    s.col_of.resize((size_t)w->cols);
    for (int c = 0; c < w->cols; c++)
        s.col_of[(size_t)c] = containing_cell(region_col_centre(w, c), s.gt[0], s.gt[1], s.map_cols);
}

static void plan_nulls(map_slot &s)
{
    int ok = 0;
    s.nodata = GDALGetRasterNoDataValue(s.band, &ok);
    s.has_nodata = ok;
    GDALDataType t = GDALGetRasterDataType(s.band);
    s.float32_band = t == GDT_Float32;
    /* Reading these types as float halves the memory traffic and loses
     * nothing; wider types are read as double. */
    s.chunk_is_float = t == GDT_Float32 || t == GDT_Byte || t == GDT_Int16 || t == GDT_UInt16;
    int flags = GDALGetMaskFlags(s.band);
    /* The nodata value and NaN are tested directly; only other masks
     * (a mask band, an alpha band) need reading. */
    s.mask_band = (flags & (GMF_ALL_VALID | GMF_NODATA)) ? NULL : GDALGetMaskBand(s.band);
}

/* Map rows are fetched in chunks of whole blocks. A region row takes one
 * map row, two for bilinear interpolation, or a band of them for a map
 * in another system (its rows slant across the map's): the rows held are
 * a chunk and that band. */
static void plan_window(const struct Cell_head *w, map_slot &s)
{
    int bx = 0, by = 0;
    GDALGetBlockSize(s.band, &bx, &by);
    if (by < 1)
        by = 1;
    size_t row_bytes = (size_t)s.map_cols * sizeof(double);
    size_t rows = READ_CHUNK_BYTES / (row_bytes ? row_bytes : 1);
    rows = ((rows + (size_t)by - 1) / (size_t)by) * (size_t)by;
    if (rows < (size_t)by)
        rows = (size_t)by;
    if (rows > (size_t)s.map_rows)
        rows = (size_t)s.map_rows;
    s.block_rows = by;
    s.chunk_cap = (int)rows;
    s.chunk_first = -1;
    s.chunk_rows = 0;
    int span = 1;
    if (s.to_map)
        span = warped_span(s, w);
    else if (s.bilinear)
        span = 2;
    s.window_rows = s.chunk_cap;
    if (span > 1)
        s.window_rows = s.chunk_cap + span + by < s.map_rows ? s.chunk_cap + span + by
                                                             : s.map_rows;
}

/* ---- what reading takes ---- */

static int64_t largest_read_noted;

/* A chunk of doubles with its mask bytes, of at least one row of the
 * 256-row blocks that tiled maps commonly have (as plan_window makes it
 * for a map of the region's size), and a few row buffers. */
int64_t hostgis_read_buffer_bytes(const struct Cell_head *w)
{
    const int64_t row = (int64_t)w->cols * (int64_t)(sizeof(double) + 1);
    int64_t chunk_rows = READ_CHUNK_BYTES / ((int64_t)w->cols * (int64_t)sizeof(double)) + 1;
    if (chunk_rows < 256)
        chunk_rows = 256;
    if (chunk_rows > w->rows)
        chunk_rows = w->rows;
    const int64_t region_sized = (chunk_rows + 4) * row;
    return region_sized > largest_read_noted ? region_sized : largest_read_noted;
}

/* The rows held with their mask bytes, a few row buffers and the
 * positions of a row's cells. */
int64_t hostgis_map_read_bytes(int fd)
{
    const map_slot &s = hostgis_slot_of(fd, 0);
    const int64_t cols = hostgis_current_window()->cols;
    return (int64_t)s.window_rows * s.map_cols * (int64_t)(sizeof(double) + 1) +
           cols * (int64_t)(4 * (sizeof(double) + 1) + 2 * sizeof(double));
}

void hostgis_note_read_bytes(int64_t bytes)
{
    if (bytes > largest_read_noted)
        largest_read_noted = bytes;
}

/* ---- opening for reading ---- */

int Rast_open_old(const char *name, const char *mapset)
{
    return hg_open_old_as(name, mapset, HG_BY_CELL_TYPE);
}

static int holds_continuous_values(GDALRasterBandH band, int values)
{
    if (values != HG_BY_CELL_TYPE)
        return values == HG_CONTINUOUS;
    const GDALDataType t = GDALGetRasterDataType(band);
    return GDALDataTypeIsFloating(t) && !GDALDataTypeIsComplex(t);
}

/* Under --plan a program may open a map only for the checks, which read
 * no cells. */
int hg_open_old_as(const char *name, const char *mapset, int values)
{
    hostgis_refuse_map_in_plan(name);
    return hostgis_open_old_as(name, mapset, values);
}

int hostgis_open_old_as(const char *name, const char *mapset, int values)
{
    if (values != HG_BY_CELL_TYPE && values != HG_CONTINUOUS &&
        values != HG_CATEGORICAL)
        G_fatal_error(_("Raster map <%s>: unknown kind of values %d"), name, values);
    const struct Cell_head *w = hostgis_current_window();
    std::string path = hostgis_find_map(name, mapset);
    int fd = open_slot(name, path);
    map_slot &s = hostgis_slot(fd);
    struct Cell_head hd;
    header_of_dataset(name, s.ds, &hd, s.gt);
    s.map_rows = hd.rows;
    s.map_cols = hd.cols;
    plan_resampling(name, w, &hd, s, holds_continuous_values(s.band, values));
    plan_nulls(s);
    plan_window(w, s);
    return fd;
}

void hostgis_close_read_map(map_slot &s)
{
    if (s.to_map)
        OCTDestroyCoordinateTransformation(s.to_map);
    s.to_map = NULL;
    if (s.ds)
        GDALClose(s.ds);
    s.ds = NULL;
}

/* ---- the rows held ---- */

/* Makes map rows lo to hi held, fetching from the block of row lo on when
 * they are not. */
static void fetch_rows(map_slot &s, int lo, int hi)
{
    if (lo >= s.chunk_first && hi < s.chunk_first + s.chunk_rows)
        return;
    const int first = lo - lo % s.block_rows;
    int n = hi - first + 1 > s.window_rows ? hi - first + 1 : s.window_rows;
    if (first + n > s.map_rows)
        n = s.map_rows - first;
    size_t cells = (size_t)n * (size_t)s.map_cols;
    void *data;
    if (s.chunk_is_float) {
        s.chunk_f.resize(cells);
        data = s.chunk_f.data();
    }
    else {
        s.chunk_d.resize(cells);
        data = s.chunk_d.data();
    }
    hostgis_gdal_reset();
    if (GDALRasterIO(s.band, GF_Read, 0, first, s.map_cols, n, data, s.map_cols, n,
                     s.chunk_is_float ? GDT_Float32 : GDT_Float64, 0, 0) != CE_None)
        G_fatal_error(_("Cannot read raster map <%s>: %s"), s.name.c_str(), hostgis_gdal_reason());
    if (s.mask_band) {
        s.chunk_mask.resize(cells);
        if (GDALRasterIO(s.mask_band, GF_Read, 0, first, s.map_cols, n, s.chunk_mask.data(),
                         s.map_cols, n, GDT_Byte, 0, 0) != CE_None)
            G_fatal_error(_("Cannot read the mask of raster map <%s>: %s"), s.name.c_str(),
                          hostgis_gdal_reason());
    }
    s.chunk_first = first;
    s.chunk_rows = n;
}

static int is_nodata(const map_slot &s, double v)
{
    if (s.float32_band)
        return (float)v == (float)s.nodata;
    return v == s.nodata;
}

/* NaN needs no test of its own: it stays NaN; a NaN nodata marker
 * therefore needs none either. */
static int tests_nodata(const map_slot &s)
{
    return s.has_nodata && !isnan(s.nodata);
}

/* ---- reading cell for cell, or the nearest cell in the region's
 * system ---- */

/* Copies one map row into a region row: map column col_of[c] (or c on the
 * same grid), NaN where the column is outside the map or the cell null. */
template <typename T>
static void copy_row(const map_slot &s, const T *src, const unsigned char *mask, double *buf,
                     int cols)
{
    const int *col_of = s.same_grid ? NULL : s.col_of.data();
    int test_nodata = tests_nodata(s);
    if (!test_nodata && !mask && !col_of) {
        for (int c = 0; c < cols; c++)
            buf[c] = (double)src[c];
        return;
    }
    for (int c = 0; c < cols; c++) {
        int mc = col_of ? col_of[c] : c;
        if (mc < 0) {
            buf[c] = NAN;
            continue;
        }
        double v = (double)src[mc];
        if ((test_nodata && is_nodata(s, v)) || (mask && mask[mc] == 0))
            v = NAN;
        buf[c] = v;
    }
}

static void read_map_row_into(map_slot &s, double *buf, int map_row, int cols)
{
    fetch_rows(s, map_row, map_row);
    size_t base = (size_t)(map_row - s.chunk_first) * (size_t)s.map_cols;
    const unsigned char *mask = s.mask_band ? s.chunk_mask.data() + base : NULL;
    if (s.chunk_is_float)
        copy_row(s, s.chunk_f.data() + base, mask, buf, cols);
    else
        copy_row(s, s.chunk_d.data() + base, mask, buf, cols);
}

int hostgis_reads_cell_for_cell(int fd)
{
    const map_slot &s = hostgis_slot_of(fd, 0);
    return s.same_grid && !s.mask_band;
}

int hostgis_rows_per_read(int fd, size_t bytes)
{
    const map_slot &s = hostgis_slot_of(fd, 0);
    const size_t row_bytes = (size_t)s.map_cols * sizeof(double);
    const size_t blocks = bytes / (row_bytes * (size_t)s.block_rows);
    const size_t rows = (blocks > 0 ? blocks : 1) * (size_t)s.block_rows;
    return rows < (size_t)s.map_rows ? (int)rows : s.map_rows;
}

void hostgis_read_rows_into(int fd, int first, int n, double *out)
{
    map_slot &s = hostgis_slot_of(fd, 0);
    if (!hostgis_reads_cell_for_cell(fd) || first < 0 || n < 0 || first + n > s.map_rows)
        G_fatal_error(_("Raster map <%s>: rows %d to %d cannot be read whole"), s.name.c_str(),
                      first, first + n - 1);
    hostgis_gdal_reset();
    if (GDALRasterIO(s.band, GF_Read, 0, first, s.map_cols, n, out, s.map_cols, n, GDT_Float64,
                     0, 0) != CE_None)
        G_fatal_error(_("Cannot read raster map <%s>: %s"), s.name.c_str(), hostgis_gdal_reason());
    if (!tests_nodata(s))
        return;
    /* A request is tens of megabytes: its test is shared out too. */
    const int64_t cells = (int64_t)n * s.map_cols;
#pragma omp parallel for schedule(static)
    for (int64_t k = 0; k < cells; k++)
        if (is_nodata(s, out[k]))
            out[k] = NAN;
}

/* ---- reading through positions: bilinear, or the nearest cell of a
 * map in another system ---- */

/* Map cell (r, c) among the rows held, NaN when null. */
template <typename T>
static inline double held_cell(const map_slot &s, const T *held, int test_nodata, int r, int c)
{
    const size_t k = (size_t)(r - s.chunk_first) * (size_t)s.map_cols + (size_t)c;
    const double v = (double)held[k];
    if ((test_nodata && is_nodata(s, v)) || (s.mask_band && s.chunk_mask[k] == 0))
        return NAN;
    return v;
}

/* a and b weighted 1 - t and t; a alone at t = 0, where b is no
 * neighbour. */
static inline double blend(double a, double b, double t)
{
    return t > 0.0 ? (1.0 - t) * a + t * b : a;
}

/* Each region cell: the bilinear interpolation of the 2 x 2 map cells
 * around its position, null when one of them is. */
template <typename T>
static void bilinear_cells(const map_slot &s, const T *held, double *buf, int cols)
{
    const double *fc = columns_of_row(s);
    const int test_nodata = tests_nodata(s);
    for (int c = 0; c < cols; c++) {
        int c0, c1, r0, r1;
        double t, u;
        if (!pair_around(fc[c], s.map_cols, &c0, &c1, &t) ||
            !pair_around(s.at_row[(size_t)c], s.map_rows, &r0, &r1, &u)) {
            buf[c] = NAN;
            continue;
        }
        const double top = blend(held_cell(s, held, test_nodata, r0, c0),
                                 held_cell(s, held, test_nodata, r0, c1), t);
        const double bottom = u > 0.0 ? blend(held_cell(s, held, test_nodata, r1, c0),
                                              held_cell(s, held, test_nodata, r1, c1), t)
                                      : top;
        buf[c] = blend(top, bottom, u);
    }
}

/* Each region cell: the map cell whose centre is nearest to its
 * position. */
template <typename T>
static void nearest_cells(const map_slot &s, const T *held, double *buf, int cols)
{
    const double *fc = columns_of_row(s);
    const int test_nodata = tests_nodata(s);
    for (int c = 0; c < cols; c++) {
        const int mc = nearest_of(fc[c], s.map_cols);
        const int mr = nearest_of(s.at_row[(size_t)c], s.map_rows);
        buf[c] = mc < 0 || mr < 0 ? NAN : held_cell(s, held, test_nodata, mr, mc);
    }
}

static void read_through_positions(map_slot &s, const struct Cell_head *w, int row, double *buf)
{
    positions_of_row(s, w, row);
    int lo, hi;
    if (!rows_needed(s, w->cols, &lo, &hi)) {
        for (int c = 0; c < w->cols; c++)
            buf[c] = NAN;
        return;
    }
    fetch_rows(s, lo, hi);
    if (s.chunk_is_float) {
        if (s.bilinear)
            bilinear_cells(s, s.chunk_f.data(), buf, w->cols);
        else
            nearest_cells(s, s.chunk_f.data(), buf, w->cols);
    }
    else {
        if (s.bilinear)
            bilinear_cells(s, s.chunk_d.data(), buf, w->cols);
        else
            nearest_cells(s, s.chunk_d.data(), buf, w->cols);
    }
}

/* ---- reading rows ---- */

void Rast_get_d_row(int fd, double *buf, int row)
{
    map_slot &s = hostgis_slot_of(fd, 0);
    const struct Cell_head *w = hostgis_current_window();
    if (row < 0 || row >= w->rows)
        G_fatal_error(_("Raster map <%s>: row %d is outside the region (0 to %d)"),
                      s.name.c_str(), row, w->rows - 1);
    if (s.bilinear || s.to_map) {
        read_through_positions(s, w, row, buf);
        return;
    }
    int map_row = row;
    if (!s.same_grid)
        map_row = containing_cell(region_row_centre(w, row), s.gt[3], s.gt[5], s.map_rows);
    if (map_row < 0) {
        for (int c = 0; c < w->cols; c++)
            buf[c] = NAN;
        return;
    }
    read_map_row_into(s, buf, map_row, w->cols);
}

void Rast_get_c_row(int fd, int32_t *buf, int row)
{
    int cols = hostgis_current_window()->cols;
    std::vector<double> d((size_t)cols);
    Rast_get_d_row(fd, d.data(), row);
    for (int c = 0; c < cols; c++) {
        double v = trunc(d[(size_t)c]);
        buf[c] = (isfinite(v) && v >= -2147483648.0 && v <= 2147483647.0) ? (int32_t)v
                                                                          : RASTER_INT32_NULL;
    }
}
