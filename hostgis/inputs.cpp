/* Checks of a height map before any of its cells are read: its coordinate
 * system must measure cell sizes in the unit of the heights, and a map off
 * the grid of the run is worth a word, since nearest-neighbour reading
 * moves its values. */
#include <math.h>
#include <stdio.h>

#include <string>

#include <ogr_srs_api.h>

#include "internal.h"
#include "raster.h"

/* Where a command given as advice writes its result: a new map of the
 * current mapset. */
static std::string advised_output(const char *name, const std::string &suffix)
{
    return hostgis_map_path(G_mapset(), (std::string(name) + suffix).c_str());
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
                        "latitude %.4f) with gdalwarp -t_srs EPSG:%d -r bilinear, then set the "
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
                    "%.4f, latitude %.4f):\n  gdalwarp -t_srs EPSG:%d -r bilinear %s %s"),
                  name, hd->ew_res * to_degrees, hd->ns_res * to_degrees, lon, lat, epsg,
                  in.c_str(), out.c_str());
}

/* Heights are compared with cell sizes as they stand: both must be in one
 * unit. Degrees never are; a projected unit other than the metre may be,
 * when the heights are in it too. */
static void check_units(const char *name, int crs, const struct Cell_head *hd, int from_region)
{
    OGRSpatialReferenceH srs = OSRNewSpatialReference(Rast_crs_wkt(crs));
    if (!srs)
        return;
    if (OSRIsGeographic(srs)) {
        const double radians = OSRGetAngularUnits(srs, NULL);
        OSRDestroySpatialReference(srs);
        refuse_geographic(name, radians, hd, from_region);
    }
    char *unit = NULL;
    const double metres = OSRGetLinearUnits(srs, &unit);
    if (OSRIsProjected(srs) && fabs(metres - 1.0) > 1e-12)
        G_warning(_("Raster map <%s>: its coordinate system measures cell sizes in %s (%.10g m), "
                    "not metres. The heights must be in %s too, or slopes and shifts come out "
                    "wrong."),
                  name, unit ? unit : "?", metres, unit ? unit : "?");
    OSRDestroySpatialReference(srs);
}

/* ---- grids ---- */

/* Cell sizes equal and an origin a whole number of cells away, within the
 * tolerances of the reader (which then reads each cell as it is). */
static int on_grid(const struct Cell_head *hd, const struct Cell_head *w, double *col_offset,
                   double *row_offset)
{
    *col_offset = (hd->west - w->west) / w->ew_res;
    *row_offset = (w->north - hd->north) / w->ns_res;
    return fabs(hd->ew_res - w->ew_res) <= 1e-9 * w->ew_res &&
           fabs(hd->ns_res - w->ns_res) <= 1e-9 * w->ns_res &&
           fabs(*col_offset - nearbyint(*col_offset)) <= 1e-6 &&
           fabs(*row_offset - nearbyint(*row_offset)) <= 1e-6;
}

static void check_grid(const char *name, const struct Cell_head *hd, const struct Cell_head *w)
{
    double cols, rows;
    if (on_grid(hd, w, &cols, &rows))
        return;
    const std::string in = hostgis_find_map(name, "");
    const std::string out = advised_output(name, "_regridded");
    G_warning(_("Raster map <%s> is not on the grid of the run: its cells are %.12g x %.12g "
                "(east-west x north-south) against %.12g x %.12g, and its origin is %.4f "
                "columns east and %.4f rows south of the run's. Its cells are read by nearest "
                "neighbour, which moves values by up to half a cell, and that movement ends "
                "up in the estimate. Put it on the grid of the run first:\n  gdalwarp -te "
                "%.12g %.12g %.12g %.12g -tr %.12g %.12g -r bilinear %s %s"),
              name, hd->ew_res, hd->ns_res, w->ew_res, w->ns_res, cols, rows, w->west, w->south,
              w->east, w->north, w->ew_res, w->ns_res, in.c_str(), out.c_str());
}

void Rast_check_height_map(const char *name)
{
    const struct Cell_head *w = hostgis_current_window();
    struct Cell_head hd;
    Rast_get_cellhd(name, "", &hd);
    hostgis_require_region_crs(name, hd.crs);
    /* A map without a coordinate system is read in the region's. */
    check_units(name, hd.crs ? hd.crs : w->crs, hd.crs ? &hd : w, !hd.crs);
    check_grid(name, &hd, w);
}
