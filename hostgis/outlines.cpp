/* Outlines as masks: the polygons of a layer of a vector file (FILE or
 * FILE:LAYER, any format GDAL reads), in any coordinate system, burnt by
 * GDAL onto the grid of the run. A cell is in when its centre lies inside
 * a polygon (GDAL's rule without ALL_TOUCHED), so that a mask of outlines
 * takes the cells that a raster of the same outlines would. Each file is
 * opened once: the check keeps it open for the reading. */
#include <math.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "internal.h"
#include "raster.h"
#include "hg_maps.h"
#include "hg_memory.h"

/* Suffixes of vector files that hold outlines. */
static const char *const vector_suffixes[] = {
    ".gpkg", ".shp", ".geojson", ".json", ".fgb", ".kml", ".gml", ".sqlite", ".tab", ".mif",
};

static int has_vector_suffix(const std::string &value)
{
    for (const char *suffix : vector_suffixes) {
        const size_t n = strlen(suffix);
        if (value.size() > n && strcasecmp(value.c_str() + value.size() - n, suffix) == 0)
            return 1;
    }
    return 0;
}

/* The file and the layer ("" for the file's only layer) that a value
 * names; 0 when it names no vector file. */
static int split_outlines(const char *value, std::string *file, std::string *layer)
{
    if (!value)
        return 0;
    const std::string v = value;
    *file = v;
    layer->clear();
    if (has_vector_suffix(v))
        return 1;
    const size_t colon = v.rfind(':');
    if (colon == std::string::npos || colon == 0 || !has_vector_suffix(v.substr(0, colon)))
        return 0;
    *file = v.substr(0, colon);
    *layer = v.substr(colon + 1);
    return 1;
}

int hg_names_outlines(const char *value)
{
    std::string file, layer;
    return split_outlines(value, &file, &layer);
}

const char *hg_outlines_file(const char *value)
{
    static thread_local std::string file;
    std::string layer;
    split_outlines(value, &file, &layer);
    return file.c_str();
}

/* Files opened by the check and held for the reading. */
struct held_outlines {
    std::string value;
    GDALDatasetH ds;
    OGRLayerH layer;
};
static std::vector<held_outlines> &held = *new std::vector<held_outlines>;

static std::string layer_names(GDALDatasetH ds)
{
    std::string names;
    for (int i = 0; i < GDALDatasetGetLayerCount(ds); i++) {
        names += names.empty() ? "" : ", ";
        names += OGR_L_GetName(GDALDatasetGetLayer(ds, i));
    }
    return names;
}

static OGRLayerH choose_layer(const char *value, GDALDatasetH ds, const std::string &file,
                              const std::string &name)
{
    const int count = GDALDatasetGetLayerCount(ds);
    if (!name.empty()) {
        OGRLayerH layer = GDALDatasetGetLayerByName(ds, name.c_str());
        if (!layer)
            G_fatal_error(_("Outlines <%s>: file <%s> has no layer <%s>; its layers: %s"), value,
                          file.c_str(), name.c_str(), layer_names(ds).c_str());
        return layer;
    }
    if (count < 1)
        G_fatal_error(_("Outlines <%s>: file <%s> holds no vector layer"), value, file.c_str());
    if (count > 1)
        G_fatal_error(_("Outlines <%s>: file <%s> holds %d layers (%s); name one as FILE:LAYER"),
                      value, file.c_str(), count, layer_names(ds).c_str());
    return GDALDatasetGetLayer(ds, 0);
}

static held_outlines *find_held(const char *value)
{
    for (held_outlines &h : held)
        if (h.value == value)
            return &h;
    return NULL;
}

static held_outlines &open_outlines(const char *value)
{
    if (held_outlines *h = find_held(value))
        return *h;
    std::string file, layer_name;
    split_outlines(value, &file, &layer_name);
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        G_fatal_error(_("Outlines <%s>: file <%s> not found"), value, file.c_str());
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        G_fatal_error(_("Outlines <%s>: <%s> is not a regular file (a device or a pipe)"), value,
                      file.c_str());
    hostgis_gdal_reset();
    GDALDatasetH ds = GDALOpenEx(file.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY |
                                 GDAL_OF_VERBOSE_ERROR, NULL, NULL, NULL);
    if (!ds)
        G_fatal_error(_("Cannot open outlines <%s>: %s"), value, hostgis_gdal_reason());
    held.push_back({value, ds, choose_layer(value, ds, file, layer_name)});
    return held.back();
}

static void close_outlines(const char *value)
{
    for (size_t i = 0; i < held.size(); i++)
        if (held[i].value == value) {
            GDALClose(held[i].ds);
            held.erase(held.begin() + (long)i);
            return;
        }
}

/* The system of the layer, or the run's when it declares none. */
static std::string layer_crs_name(OGRLayerH layer)
{
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer);
    const char *name = srs ? OSRGetName(srs) : NULL;
    return name ? name : _("none declared: taken to be the run's");
}

void hg_check_outlines(const char *value)
{
    const held_outlines &h = open_outlines(value);
    const struct Cell_head *w = hostgis_current_window();
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(h.layer);
    if (srs && w->crs) {
        OGRSpatialReferenceH run = OSRNewSpatialReference(hg_crs_wkt(w->crs));
        OSRSetAxisMappingStrategy(run, OAMS_TRADITIONAL_GIS_ORDER);
        hostgis_gdal_reset();
        OGRCoordinateTransformationH ct = OCTNewCoordinateTransformation(srs, run);
        OSRDestroySpatialReference(run);
        if (!ct)
            G_fatal_error(_("Outlines <%s> are in a coordinate system that cannot be "
                            "transformed into the run's: %s"),
                          value, hostgis_gdal_reason());
        OCTDestroyCoordinateTransformation(ct);
    }
    G_message(_("Outlines <%s>: layer <%s>, %lld features (coordinate system: %s), burnt onto "
                "the grid of the run: a cell is in when its centre lies inside a polygon."),
              value, OGR_L_GetName(h.layer), (long long)OGR_L_GetFeatureCount(h.layer, TRUE),
              layer_crs_name(h.layer).c_str());
    /* GDAL burns into a grid of bytes of its own, copied into the mask. */
    hostgis_note_read_bytes((int64_t)w->rows * w->cols);
}

/* ---- the rings, for a figure ---- */

/* Points of a ring closer than this share of a cell to the last one kept
 * add nothing a figure can show. */
#define RING_STEP_CELLS 0.5

static void add_ring(OGRGeometryH ring, double step, struct hg_rings *rings)
{
    const int n = OGR_G_GetPointCount(ring);
    if (n < 2)
        return;
    rings->starts.push_back((int64_t)rings->x.size());
    for (int i = 0; i < n; i++) {
        const double x = OGR_G_GetX(ring, i), y = OGR_G_GetY(ring, i);
        const size_t kept = rings->x.size() - (size_t)rings->starts.back();
        if (i > 0 && i < n - 1 && kept > 0 && fabs(x - rings->x.back()) < step &&
            fabs(y - rings->y.back()) < step)
            continue;
        rings->x.push_back(x);
        rings->y.push_back(y);
    }
}

/* Every ring of a polygon or of the parts of a collection. */
static void add_rings_of(OGRGeometryH g, double step, struct hg_rings *rings)
{
    const OGRwkbGeometryType type = wkbFlatten(OGR_G_GetGeometryType(g));
    if (type == wkbPolygon || type == wkbMultiPolygon || type == wkbGeometryCollection) {
        for (int i = 0; i < OGR_G_GetGeometryCount(g); i++) {
            OGRGeometryH part = OGR_G_GetGeometryRef(g, i);
            if (type == wkbPolygon)
                add_ring(part, step, rings);
            else
                add_rings_of(part, step, rings);
        }
    }
}

static void gather_rings(OGRLayerH layer, struct hg_rings *rings)
{
    const struct Cell_head *w = hostgis_current_window();
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer);
    OGRCoordinateTransformationH ct = NULL;
    if (srs && w->crs) {
        OGRSpatialReferenceH run = OSRNewSpatialReference(hg_crs_wkt(w->crs));
        OSRSetAxisMappingStrategy(run, OAMS_TRADITIONAL_GIS_ORDER);
        ct = OCTNewCoordinateTransformation(srs, run);
        OSRDestroySpatialReference(run);
    }
    const double step = RING_STEP_CELLS * fmin(w->ew_res, w->ns_res);
    OGR_L_ResetReading(layer);
    while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
        OGRGeometryH g = OGR_F_GetGeometryRef(f);
        if (g && (!ct || OGR_G_Transform(g, ct) == OGRERR_NONE))
            add_rings_of(g, step, rings);
        OGR_F_Destroy(f);
    }
    if (ct)
        OCTDestroyCoordinateTransformation(ct);
}

unsigned char *hg_load_outlines(const char *value, struct hg_rings *rings)
{
    const held_outlines &h = open_outlines(value);
    const struct Cell_head *w = hostgis_current_window();
    GDALDatasetH grid = GDALCreate(GDALGetDriverByName("MEM"), "", w->cols, w->rows, 1,
                                   GDT_Byte, NULL);
    if (!grid)
        G_fatal_error(_("Outlines <%s>: no grid to burn them into: %s"), value,
                      hostgis_gdal_reason());
    double gt[6] = {w->west, w->ew_res, 0.0, w->north, 0.0, -w->ns_res};
    GDALSetGeoTransform(grid, gt);
    if (w->crs && OGR_L_GetSpatialRef(h.layer))
        GDALSetProjection(grid, hg_crs_wkt(w->crs));
    int band = 1;
    double burn = 1.0;
    OGRLayerH layer = h.layer;
    hostgis_gdal_reset();
    if (GDALRasterizeLayers(grid, 1, &band, 1, &layer, NULL, NULL, &burn, NULL, NULL, NULL) !=
        CE_None)
        G_fatal_error(_("Outlines <%s> cannot be burnt onto the grid of the run: %s"), value,
                      hostgis_gdal_reason());
    const int64_t cells = (int64_t)w->rows * w->cols;
    unsigned char *mask = (unsigned char *)hg_malloc_cells(cells, 1);
    if (GDALRasterIO(GDALGetRasterBand(grid, 1), GF_Read, 0, 0, w->cols, w->rows, mask, w->cols,
                     w->rows, GDT_Byte, 0, 0) != CE_None)
        G_fatal_error(_("Outlines <%s>: %s"), value, hostgis_gdal_reason());
    GDALClose(grid);
    if (rings)
        gather_rings(h.layer, rings);
    close_outlines(value);
    return mask;
}
