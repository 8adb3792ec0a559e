/* Reading maps: opening a map in the region, planning which map cells
 * each region cell takes (cell for cell, the nearest cell, bilinear
 * interpolation, or warped from another coordinate system), the rule that
 * makes a cell null, the map rows held, and the row a program asks for,
 * handed to the reader its plan names. */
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
#include "read_internal.h"

/* Rows fetched from GDAL in one request when reading: large enough for GDAL
 * to decode several blocks at once on all threads. */
#define READ_CHUNK_BYTES (16u << 20)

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

/* Every dataset opened is held in the table of inputs from the moment it
 * is opened, so that hostgis_close_all_maps can close it whatever fatal
 * error comes next; the checks and the reading of a map share it. */
static int open_slot(const char *name, const std::string &path)
{
    GDALDatasetH ds = hostgis_hold_input(name, path);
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
    if (hostgis_input_header(name, path, hd))
        return;
    GDALDatasetH ds = hostgis_hold_input(name, path);
    double gt[6];
    header_of_dataset(name, ds, hd, gt);
    hostgis_keep_input_header(name, path, hd);
    hostgis_release_input(ds, 0);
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

int containing_cell(double v, double origin, double step, int n)
{
    double f = floor((v - origin) / step);
    if (!(f >= 0.0) || f >= (double)n)
        return -1;
    return (int)f;
}

double map_fraction(double v, double origin, double step)
{
    return (v - origin) / step - 0.5;
}

double region_col_centre(const struct Cell_head *w, double col)
{
    return w->ew_res * (col + 0.5) + w->west;
}

double region_row_centre(const struct Cell_head *w, int row)
{
    return w->north - w->ns_res * (row + 0.5);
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
    const int fd = hostgis_open_old_as(name, mapset, values);
    hostgis_slot(fd).reading = 1;
    return fd;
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
    hostgis_keep_input_header(name, path, &hd);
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
        hostgis_release_input(s.ds, s.reading);
    s.ds = NULL;
}

/* ---- the rows held ---- */

void fetch_rows(map_slot &s, int lo, int hi)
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
