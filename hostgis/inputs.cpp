/* Checks of a map before any of its cells are read: a height map's
 * coordinate system must measure cell sizes in the unit of the heights; a
 * map off the grid of the run gets a line that says how it is read; what
 * reading it takes is noted for the memory check. */
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_srs_api.h>

#include "internal.h"
#include "raster.h"
#include "hg_maps.h"

/* Where a command given as advice writes its result: a new map of the
 * current mapset. */
static std::string advised_output(const char *name, const std::string &suffix)
{
    return hostgis_map_path(G_mapset(), (hostgis_input_stem(name) + suffix).c_str());
}

/* ---- coordinate systems ---- */

/* The EPSG code of the UTM zone (or, beyond 84 degrees, the polar UPS
 * system) at a longitude and latitude in degrees: WGS 84 / UTM zones are
 * 326zz north of the equator and 327zz south of it. */
static int utm_epsg_at(double lon, double lat, int *zone)
{
    lon = fmod(lon + 180.0, 360.0);
    if (lon < 0)
        lon += 360.0;
    *zone = (int)floor(lon / 6.0) + 1;
    if (*zone > 60)
        *zone = 60;
    if (lat > 84.0)
        return 32661;
    if (lat < -80.0)
        return 32761;
    return (lat >= 0 ? 32600 : 32700) + *zone;
}

/* radians: the size of the system's angular unit in radians. */
[[noreturn]] static void refuse_geographic(const char *name, double radians,
                                           const struct Cell_head *hd, int from_region)
{
    const double to_degrees = radians * 180.0 / M_PI;
    const double lon = 0.5 * (hd->west + hd->east) * to_degrees;
    const double lat = 0.5 * (hd->north + hd->south) * to_degrees;
    int zone;
    const int epsg = utm_epsg_at(lon, lat, &zone);
    if (from_region)
        G_fatal_error(_("Raster map <%s> would be read into a region whose coordinate system is "
                        "geographic (cells of %.6g x %.6g degrees), but the method needs cell "
                        "sizes in the unit of the heights. Reproject the maps to a projected "
                        "system (here EPSG:%d, from the region's centre at longitude %.4f, "
                        "latitude %.4f) with gdalwarp -t_srs EPSG:%d -r bilinear -et 0, then set the "
                        "region from one of them: hostgis-region raster=NAME"),
                      name, hd->ew_res * to_degrees, hd->ns_res * to_degrees, epsg, lon, lat,
                      epsg);
    const std::string in = hostgis_find_map(name, "");
    const int utm = epsg != 32661 && epsg != 32761;
    const std::string out = advised_output(
        name, utm ? "_utm" + std::to_string(zone) + (lat >= 0 ? "n" : "s") : "_ups");
    G_fatal_error(_("Raster map <%s> is in a geographic coordinate system (cells of %.6g x %.6g "
                    "degrees), but the method needs cell sizes in the unit of the heights. "
                    "Reproject it first, for example to the UTM zone of its centre (longitude "
                    "%.4f, latitude %.4f):\n  gdalwarp -t_srs EPSG:%d -r bilinear -et 0 %s %s"),
                  name, hd->ew_res * to_degrees, hd->ns_res * to_degrees, lon, lat, epsg,
                  in.c_str(), out.c_str());
}

/* Metres per unit of a system's cell sizes, and the unit's name: the
 * metre for a map without a system, and for a geographic one, whose
 * heights (those of global models) are in metres. */
static double unit_metres(int crs, std::string *name)
{
    *name = "metre";
    OGRSpatialReferenceH srs = OSRNewSpatialReference(hg_crs_wkt(crs));
    if (!srs)
        return 1.0;
    double metres = 1.0;
    char *unit = NULL;
    if (OSRIsProjected(srs)) {
        metres = OSRGetLinearUnits(srs, &unit);
        if (unit)
            *name = unit;
    }
    OSRDestroySpatialReference(srs);
    return metres;
}

static int same_unit(double a, double b)
{
    return fabs(a - b) <= 1e-9 * fabs(b);
}

const char *hg_run_unit(void)
{
    static std::string label;
    std::string name;
    const double metres = unit_metres(hostgis_current_window()->crs, &name);
    if (same_unit(metres, 1.0))
        label = "m";
    else if (same_unit(metres, 0.3048))
        label = "ft";
    else if (same_unit(metres, 1200.0 / 3937.0))
        label = "US ft";
    else
        label = name;
    return label.c_str();
}

/* Said once in a run: the first map checked in the run's unit stands for
 * them all. */
static int run_unit_said;

/* Heights are compared with cell sizes as they stand: both must be in one
 * unit. Degrees never are; a projected unit other than the metre may be,
 * when the heights are in it too. A map whose own unit is not the run's is
 * worth a word of its own: its cells are transformed, its heights not. */
static void check_units(const char *name, int crs, const struct Cell_head *hd, int from_region,
                        int map_crs)
{
    OGRSpatialReferenceH srs = OSRNewSpatialReference(hg_crs_wkt(crs));
    if (!srs)
        return;
    if (OSRIsGeographic(srs)) {
        const double radians = OSRGetAngularUnits(srs, NULL);
        OSRDestroySpatialReference(srs);
        refuse_geographic(name, radians, hd, from_region);
    }
    OSRDestroySpatialReference(srs);
    std::string run_unit, map_unit;
    const double run_metres = unit_metres(hostgis_current_window()->crs, &run_unit);
    const double map_metres = map_crs ? unit_metres(map_crs, &map_unit) : run_metres;
    if (!same_unit(map_metres, run_metres))
        G_warning(_("Raster map <%s>: its coordinate system measures cell sizes in %s (%.10g m), "
                    "the run's in %s (%.10g m). Its cells are transformed into the run's system "
                    "but its heights are taken as they are: they must be in %s too, or convert "
                    "them first."),
                  name, map_unit.c_str(), map_metres, run_unit.c_str(), run_metres,
                  run_unit.c_str());
    else if (!same_unit(run_metres, 1.0) && !run_unit_said) {
        run_unit_said = 1;
        G_warning(_("Raster map <%s>: its coordinate system measures cell sizes in %s (%.10g m), "
                    "not metres. The heights must be in %s too, or slopes and shifts come out "
                    "wrong."),
                  name, run_unit.c_str(), run_metres, run_unit.c_str());
    }
}

/* ---- how a map is read ---- */

/* The name of a coordinate system and the unit of its cell sizes. */
static void describe_crs(int crs, std::string *name, std::string *unit)
{
    *name = _("unknown system");
    *unit = "";
    OGRSpatialReferenceH srs = OSRNewSpatialReference(hg_crs_wkt(crs));
    if (!srs)
        return;
    const char *n = OSRGetName(srs);
    if (n)
        *name = n;
    char *u = NULL;
    if (OSRIsGeographic(srs))
        OSRGetAngularUnits(srs, &u);
    else
        OSRGetLinearUnits(srs, &u);
    if (u)
        *unit = u;
    OSRDestroySpatialReference(srs);
}

static void say_warped(const char *name, const struct Cell_head *hd, const struct Cell_head *w,
                       int continuous)
{
    std::string map_crs, map_unit, run_crs, run_unit;
    describe_crs(hd->crs, &map_crs, &map_unit);
    describe_crs(w->crs, &run_crs, &run_unit);
    if (continuous)
        G_message(_("Raster map <%s> is warped from its coordinate system (%s, cells of %.6g x "
                    "%.6g %s) onto the grid of the run (%s, cells of %.6g x %.6g %s) by bilinear "
                    "interpolation; its heights are not changed."),
                  name, map_crs.c_str(), hd->ew_res, hd->ns_res, map_unit.c_str(),
                  run_crs.c_str(), w->ew_res, w->ns_res, run_unit.c_str());
    else
        G_message(_("Raster map <%s> is warped from its coordinate system (%s, cells of %.6g x "
                    "%.6g %s) onto the grid of the run (%s, cells of %.6g x %.6g %s) by nearest "
                    "neighbour."),
                  name, map_crs.c_str(), hd->ew_res, hd->ns_res, map_unit.c_str(),
                  run_crs.c_str(), w->ew_res, w->ns_res, run_unit.c_str());
}

static void say_resampled(const char *name, const struct Cell_head *hd, const struct Cell_head *w,
                          int continuous, double cols, double rows)
{
    const char *method = continuous ? _("bilinear interpolation") : _("nearest neighbour");
    G_message(_("Raster map <%s> is read onto the grid of the run by %s: its cells are %.12g x "
                "%.12g (east-west x north-south) against %.12g x %.12g, and its origin is %.4f "
                "columns east and %.4f rows south of the run's."),
              name, method, hd->ew_res, hd->ns_res, w->ew_res, w->ns_res, cols, rows);
}

/* One line for a map off the grid of the run, and the rule and the rows
 * held in verbose mode. */
static void describe_reading(const char *name, const struct Cell_head *hd, int continuous,
                             int rows_held)
{
    const struct Cell_head *w = hostgis_current_window();
    double cols, rows;
    if (hostgis_same_crs(hd->crs, w->crs)) {
        if (hostgis_on_grid_lines(hd, w, &cols, &rows))
            return;
        say_resampled(name, hd, w, continuous, cols, rows);
    }
    else {
        say_warped(name, hd, w, continuous);
    }
    if (continuous)
        G_verbose_message(_("Raster map <%s>: each cell of the run takes the bilinear "
                            "interpolation of the four map cells around its centre, and is null "
                            "when one of them is null or outside the map; %d map rows are held "
                            "at a time."),
                          name, rows_held);
    else
        G_verbose_message(_("Raster map <%s>: each cell of the run takes the map cell under its "
                            "centre; %d map rows are held at a time."),
                          name, rows_held);
}

/* ---- voids without a nodata value ---- */

/* Values that producers of elevation models write into voids. */
static const double void_values[] = {
    -32768.0, -32767.0, -9999.0, -99999.0, -999999.0,
    -3.4028234663852886e38, 3.4028234663852886e38, -3.4e38, 3.4e38,
    -1.7976931348623157e308, 1.7976931348623157e308,
};

/* Near enough that a value stored as a 32-bit float still matches. */
static int near_value(double value, double wanted)
{
    return fabs(value - wanted) <= 1e-7 * fabs(wanted);
}

static int is_void_value(double value)
{
    for (double v : void_values)
        if (near_value(value, v))
            return 1;
    return 0;
}

/* Cells read at once: a block, or rows of a map stored as one block. */
#define SAMPLE_CELLS_PER_READ (1 << 20)

struct cell_count {
    int64_t held, counted;
};

/* The cells of one block that hold value, among those that are not null by
 * the band's nodata value or NaN. */
static int count_block(GDALRasterBandH band, int x0, int y0, int w, int h, double value,
                       std::vector<double> &cells, struct cell_count *n)
{
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
    cells.resize((size_t)w * h);
    if (GDALRasterIO(band, GF_Read, x0, y0, w, h, cells.data(), w, h, GDT_Float64, 0, 0) !=
        CE_None)
        return 0;
    for (double v : cells) {
        if (isnan(v) || (has_nodata && v == nodata))
            continue;
        n->counted++;
        n->held += near_value(v, value);
    }
    return 1;
}

/* The share of the cells that hold value, counted on about the square
 * root of the number of blocks, spread evenly over the map, as GDAL
 * samples for approximate statistics; sampled: set when only some of the
 * blocks were read. */
static double share_of_value(GDALRasterBandH band, double value, int *sampled)
{
    int bx, by;
    GDALGetBlockSize(band, &bx, &by);
    const int cols = GDALGetRasterBandXSize(band), rows = GDALGetRasterBandYSize(band);
    if (bx < 1 || by < 1) {
        bx = cols;
        by = 1;
    }
    if ((int64_t)bx * by > SAMPLE_CELLS_PER_READ)
        by = SAMPLE_CELLS_PER_READ / bx > 0 ? SAMPLE_CELLS_PER_READ / bx : 1;
    const int64_t across = (cols + bx - 1) / bx, down = (rows + by - 1) / by;
    const int64_t blocks = across * down;
    const int64_t step = (int64_t)sqrt((double)blocks) > 1 ? (int64_t)sqrt((double)blocks) : 1;
    *sampled = step > 1;
    std::vector<double> cells;
    struct cell_count n = {0, 0};
    for (int64_t b = 0; b < blocks; b += step) {
        const int x0 = (int)(b % across) * bx, y0 = (int)(b / across) * by;
        const int w = cols - x0 < bx ? cols - x0 : bx, h = rows - y0 < by ? rows - y0 : by;
        if (!count_block(band, x0, y0, w, h, value, cells, &n))
            return 0.0;
    }
    return n.counted && n.held > 1 ? (double)n.held / (double)n.counted : 0.0;
}

static std::string value_text(double value)
{
    char text[64];
    snprintf(text, sizeof text, (double)(float)value == value ? "%.9g" : "%.17g", value);
    return text;
}

/* A void value that the map does not declare as nodata is read as a
 * height (or, in a mask, as a stable cell): a least or greatest value that
 * is one, held by more than one cell, is most likely voids. GDAL's
 * approximate extremes and a sample of blocks keep this to a few blocks
 * of a large map; the values read are not changed. */
static void warn_undeclared_voids(const char *name, GDALRasterBandH band)
{
    double extremes[2];
    hostgis_gdal_reset();
    const CPLErr err = GDALComputeRasterMinMax(band, TRUE, extremes);
    hostgis_gdal_reset();
    if (err != CE_None)
        return;
    for (int k = 0; k < 2; k++) {
        if (!is_void_value(extremes[k]) || (k == 1 && extremes[1] == extremes[0]))
            continue;
        int sampled;
        const double share = share_of_value(band, extremes[k], &sampled);
        hostgis_gdal_reset();
        if (share <= 0.0)
            continue;
        const std::string value = value_text(extremes[k]);
        G_warning(_("Raster map <%s>: its %s value, %s, is held by %.3g%% of its cells%s and is "
                    "not declared as nodata: these cells are most likely voids, and they are "
                    "read as values. If they are, declare it: gdal_edit.py -a_nodata %s %s"),
                  name, k == 0 ? _("least") : _("greatest"), value.c_str(), 100.0 * share,
                  sampled ? _(" (in a sample of its blocks)") : "", value.c_str(),
                  hostgis_find_map(name, "").c_str());
    }
}

/* Opening plans the reading (and fails for a system that cannot be
 * transformed); the rows it holds count in the memory check. */
static void check_reading(const char *name, const struct Cell_head *hd, int continuous)
{
    const int fd = hostgis_open_old_as(name, "", continuous ? HG_CONTINUOUS : HG_CATEGORICAL);
    hostgis_note_read_bytes(hostgis_map_read_bytes(fd));
    describe_reading(name, hd, continuous, hostgis_slot_of(fd, 0).window_rows);
    if (continuous)
        hostgis_note_vertical(name, hostgis_slot_of(fd, 0).ds);
    if (!hostgis_plan_only())
        warn_undeclared_voids(name, hostgis_slot_of(fd, 0).band);
    Rast_close(fd);
}

void hg_check_height_map(const char *name)
{
    const struct Cell_head *w = hostgis_current_window();
    struct Cell_head hd;
    Rast_get_cellhd(name, "", &hd);
    /* Cells are read in the region's system; a map without a system of
     * its own is taken to be in it. */
    if (!hostgis_same_crs(hd.crs, w->crs))
        check_units(name, w->crs, w, 1, hd.crs);
    else
        check_units(name, hd.crs ? hd.crs : w->crs, hd.crs ? &hd : w, !hd.crs, hd.crs);
    check_reading(name, &hd, 1);
}

void hg_check_mask_map(const char *name)
{
    if (hg_names_outlines(name)) {
        hg_check_outlines(name);
        return;
    }
    struct Cell_head hd;
    Rast_get_cellhd(name, "", &hd);
    check_reading(name, &hd, 0);
}
