/* Maps beyond the host's raster library: names and files, the coordinate
 * system of a grid, the region file, reading a map as continuous values
 * or categories, and the checks of input maps before any cell is read. */
#ifndef HOSTGIS_HG_MAPS_H
#define HOSTGIS_HG_MAPS_H

#include <stdint.h>

#include <vector>

#include "raster.h"

/* Nonzero when NAME may name a map: 1 to 200 letters, digits, '_', '-'
 * and '.', not starting with '.'. */
int hg_legal_map_name(const char *name);

/* Nonzero when VALUE of an input option names a raster file rather than a
 * map: it holds a '/', or it ends in a raster file suffix (.tif, .tiff,
 * .vrt, .img, .nc and the like, in any case) and no map of the search path
 * has that name. */
int hg_names_file(const char *value);

/* ---- outlines (outlines.cpp) ---- */

/* Nonzero when VALUE names a layer of a vector file, FILE or FILE:LAYER,
 * by the file's suffix: .gpkg, .shp, .geojson, .json, .fgb, .kml, .gml,
 * .sqlite, .tab, .mif, in any case. */
int hg_names_outlines(const char *value);

/* The file of outlines VALUE, without its layer. Valid until the next call
 * in the same thread. */
const char *hg_outlines_file(const char *value);

/* Outlines VALUE, about to be burnt onto the grid of the run: the file
 * opened (kept open for hg_load_outlines), its layer chosen (a file of
 * several layers must name one), its system checked to transform into the
 * run's, and one line that names the layer, its features and system and
 * the rule of the cells; fatal errors name the outlines and the cause. */
void hg_check_outlines(const char *value);

/* Rings of polygons in the run's system, for a figure: ring i holds the
 * points starts[i] up to starts[i + 1] (or the end) of x and y, thinned to
 * about half a cell. */
struct hg_rings {
    std::vector<double> x, y;
    std::vector<int64_t> starts;
};

/* The polygons of outlines VALUE burnt onto the grid of the run: rows *
 * cols bytes from hg_malloc_cells, 1 where the cell's centre lies inside
 * a polygon; with rings not NULL, their rings added to it. */
unsigned char *hg_load_outlines(const char *value, struct hg_rings *rings);

/* ---- vertical references (vertical.cpp) ---- */

/* The surface the heights of height map NAME stand on, as its system
 * declares it (the vertical part of a compound system, or the ellipsoid
 * of a 3D system), noted when hg_check_height_map checked it; "" when it
 * declares none. */
const char *hg_vertical_reference(const char *name);

/* When checked height maps MOVING and REFERENCE both declare a vertical
 * reference: the transformation from the one to the other on the run's
 * grid, chosen by PROJ, and one line naming both surfaces and the change
 * at the centre of the scene. A fatal error when PROJ knows none, or when
 * the best it knows needs a grid that is not installed (the message names
 * the grid and how to get it). Nothing otherwise. */
void hg_check_vertical(const char *moving, const char *reference);

/* The change hg_check_vertical planned, for the record: hg_planned_vertical_change fills it; 0 when none. */
struct hg_vertical_change {
    const char *from, *to; /* the surfaces */
    double at_centre;      /* metres added at the centre of the scene */
    int lattice_step;      /* cells between the nodes transformed exactly */
};
int hg_planned_vertical_change(struct hg_vertical_change *change);

/* Adds the planned change to heights, rows x cols of the region (NaN stays
 * NaN): transformed exactly at the nodes of a lattice, bilinear between. */
void hg_apply_vertical_change(double *heights);

/* The height of the EGM96 geoid above the WGS 84 ellipsoid at the centre
 * of the region, and that centre's longitude and latitude; 0 when the
 * region has no system or PROJ lacks the geoid's grid. */
int hg_geoid_height_at_centre(double *lon, double *lat, double *height);

/* File that holds raster map NAME, found as the map would be opened for
 * reading; NULL when there is none. Valid until the next call in the same
 * thread. */
const char *hg_find_raster_file(const char *name, const char *mapset);

const char *hg_crs_wkt(int crs); /* "" for unknown */

/* Region file of a mapset, as the region tool saves it. */
void hg_save_region(const struct Cell_head *window);

/* What a map holds, for resampling it into the region. */
#define HG_BY_CELL_TYPE 0 /* floating-point maps continuous, integer maps categorical */
#define HG_CONTINUOUS 1
#define HG_CATEGORICAL 2

/* Opens map NAME for reading rows in the region; values is one of the
 * HG_... kinds above. A map whose coordinate system cannot be
 * transformed into the region's is a fatal error. */
int hg_open_old_as(const char *name, const char *mapset, int values);

/* Height map NAME, about to be read into the region as continuous
 * values. Fatal errors: its coordinate system cannot be transformed into
 * the region's, or the system its cells are read in (the region's, or its
 * own when the region has none) is geographic: cell sizes in degrees
 * cannot be set against heights; the message gives the gdalwarp command
 * to the UTM zone of its centre. Warnings: a unit of its own other than
 * the run's (its heights are not converted), and, once in a run, the
 * run's unit when it is not the metre (the heights must be in it too). A
 * map off the grid of the region (another system, other cell sizes, or an
 * origin a fraction of a cell away) gets one line that names its grid and
 * the method it is read by. A least or greatest value that is a common
 * void value, held by more than one cell and not declared as nodata, gets
 * a warning with the command that declares it. The bytes that reading it
 * takes count in hg_require_memory. */
void hg_check_height_map(const char *name);

/* The same for mask NAME, read as categories: the fatal error for a
 * system that cannot be transformed, the line for a map off the grid, the
 * warning of undeclared voids, and the bytes. */
void hg_check_mask_map(const char *name);

/* The unit of the run's cell sizes, in which its heights must be too, as a
 * label for figures: "m", "ft" (the international foot), "US ft" (the US
 * survey foot) or the name the system gives another unit; "m" for a
 * region without a projected system. Valid until the next call. */
const char *hg_run_unit(void);

/* What the rows of a new height map hold: the cells with a height where
 * the reference has one, and the heights beyond the range of a 32-bit
 * float (an infinity in the row), with the first of them. Zero-filled
 * before the first row. */
struct hg_height_tally {
    int64_t over_reference;
    int64_t beyond_float;
    int first_row, first_col; /* of the first height beyond a float */
};

/* Counts row ROW of heights as written (32-bit floats, NaN for null)
 * against the same row of the reference (NaN for null). */
void hg_tally_height_row(struct hg_height_tally *tally, int row, const float *heights,
                         const double *reference, int cols);

/* Ends the run with a fatal error, before new height map NAME is closed
 * and so put in place, when its rows held a height beyond a 32-bit float
 * or no height over the reference at all. transform says what moved the
 * surface ("dz=1, dx=2, dy=3"), for the message. */
void hg_require_heights(const struct hg_height_tally *tally, const char *name,
                        const char *transform);

/* Map NAME must give the run a cell: its extent, in the region's system,
 * must hold the centre of a cell of the region. Fatal error otherwise,
 * naming the map and both extents in the region's system. Reads no cell;
 * call it after the checks above, which refuse a system that cannot be
 * transformed. */
void hg_require_overlap(const char *name);

#endif
