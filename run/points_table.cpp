/* Points from a CSV table (columns by name) or from any vector layer of
 * point geometries that GDAL reads (the height from the z of 3D points or
 * from a field). */
#include "points.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "gis.h"

/* The column names of points_columns=, split at commas. */
static std::vector<std::string> column_names(const char *columns)
{
    std::vector<std::string> names;
    // Only NULL gives an empty list, which callers take as "no columns named".
    if (!columns)
        return names;
    std::string all(columns), name;
    for (char ch : all) {
        if (ch == ',') {
            names.push_back(name);
            name.clear();
        }
        else if (ch != ' ')
            name += ch;
    }
    // No comma follows the last name, so it is added here. "X, Y,Z" gives X, Y and Z; an empty
    // string gives one empty name, not an empty list.
    names.push_back(name);
    return names;
}

static int field_index(OGRFeatureDefnH defn, const std::string &name)
{
    // Case is ignored and the first match wins, so "Z" finds a column z.
    for (int i = 0; i < OGR_FD_GetFieldCount(defn); i++)
        if (strcasecmp(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, i)), name.c_str()) == 0)
            return i;
    return -1;
}

static std::string field_list(OGRFeatureDefnH defn)
{
    std::string list;
    for (int i = 0; i < OGR_FD_GetFieldCount(defn); i++) {
        if (i > 0)
            list += ", ";
        list += OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, i));
    }
    return list.empty() ? std::string("none") : list;
}

// Being noreturn, it lets callers use the index after their check without a branch for -1.
[[noreturn]] static void refuse_field(const struct points_request *req, OGRFeatureDefnH defn,
                                      const std::string &name)
{
    G_fatal_error(_("Points file <%s> (%s=) has no column <%s> (points_columns=); its columns: "
                    "%s."),
                  req->path, req->option, name.c_str(), field_list(defn).c_str());
}

/* The x, y and z columns of a CSV table: those named, else the first of
 * the usual sets of names that the table holds whole. */
static void table_columns(const struct points_request *req, OGRFeatureDefnH defn, int xyz[3])
{
    const std::vector<std::string> names = column_names(req->columns);
    if (!names.empty()) {
        // The three names are taken by position as x, y and z, so neither fewer nor more will do.
        if (names.size() != 3)
            G_fatal_error(_("points_columns=%s: give three column names, X,Y,Z."), req->columns);
        for (int i = 0; i < 3; i++)
            if ((xyz[i] = field_index(defn, names[(size_t)i])) < 0)
                refuse_field(req, defn, names[(size_t)i]);
        return;
    }
    static const char *const usual[][3] = {
        {"x", "y", "z"}, {"easting", "northing", "elevation"}, {"lon", "lat", "h"}};
    // The order of the sets decides: a table with both x,y,z and lon,lat,h is read by x,y,z. Each
    // pass overwrites all three indices, so a set found only in part leaves nothing behind for the
    // next.
    for (const auto &set : usual) {
        for (int i = 0; i < 3; i++)
            xyz[i] = field_index(defn, set[i]);
        if (xyz[0] >= 0 && xyz[1] >= 0 && xyz[2] >= 0)
            return;
    }
    G_fatal_error(_("Points file <%s> (%s=): no columns x,y,z, easting,northing,elevation or "
                    "lon,lat,h; name them with points_columns=X,Y,Z. Its columns: %s."),
                  req->path, req->option, field_list(defn).c_str());
}

/* A field's value as a number; NaN when it is empty or not a number. */
static double field_number(OGRFeatureH f, int i)
{
    if (!OGR_F_IsFieldSetAndNotNull(f, i))
        return NAN;
    const char *text = OGR_F_GetFieldAsString(f, i);
    char *end;
    const double v = strtod(text, &end);
    // strtod stops at the first character that is not part of the number. Blanks after it are
    // skipped and anything else refuses the value: "12.5 " gives 12.5, "12.5m" gives NaN.
    while (*end == ' ')
        end++;
    return end == text || *end ? NAN : v;
}

/* The height field of a vector layer: the one points_columns= names (its
 * last name), or none (-1) to take the z of the geometry. */
static int height_field(const struct points_request *req, OGRFeatureDefnH defn)
{
    const std::vector<std::string> names = column_names(req->columns);
    if (names.empty())
        return -1;
    // Taking the last name lets both "h" and "X,Y,h" select h; the position comes from the
    // geometry in either case.
    const int i = field_index(defn, names.back());
    if (i < 0)
        refuse_field(req, defn, names.back());
    return i;
}

/* The points' system: points_crs=, else the layer's; "" when neither. */
static void layer_crs(const struct points_request *req, OGRLayerH layer, struct raw_points *raw)
{
    // Cleared first, so that an empty text afterwards tells read_table_points that no system was
    // found.
    raw->crs_wkt[0] = 0;
    if (req->crs) {
        // The user's text is copied as given, EPSG:4326 for example, so crs_wkt need not hold WKT.
        snprintf(raw->crs_wkt, sizeof raw->crs_wkt, "%s", req->crs);
        return;
    }
    // The reference belongs to the layer and is not released here; the exported text is ours and
    // goes back through CPLFree, which accepts the NULL left when there is no system.
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer);
    char *wkt = NULL;
    if (srs && OSRExportToWkt(srs, &wkt) == OGRERR_NONE)
        snprintf(raw->crs_wkt, sizeof raw->crs_wkt, "%s", wkt);
    CPLFree(wkt);
}

/* Track numbers from the values of a field named track, by first
 * appearance. */
struct track_field {
    // -1 when the layer has no such field; track_key then gives -1 for every record.
    int index;
    std::map<std::string, int64_t> keys;
};

static int64_t track_key(OGRFeatureH f, struct track_field *t)
{
    if (t->index < 0)
        return -1;
    const std::string value = OGR_F_GetFieldAsString(f, t->index);
    // emplace inserts only a new value, and the size is taken before the insertion: values a, b, a
    // give 0, 1, 0.
    return t->keys.emplace(value, (int64_t)t->keys.size()).first->second;
}

static void put_or_count(struct raw_points *raw, double x, double y, double z, int64_t key)
{
    // The NaN of field_number ends here, as does an infinity, which strtod accepts from text. Each
    // record passed in is either stored or counted as left out, never both.
    if (isfinite(x) && isfinite(y) && isfinite(z))
        raw_points_put(raw, x, y, z, key);
    else
        raw->no_height++;
}

static void read_csv_rows(const struct points_request *req, OGRLayerH layer,
                          struct track_field *tracks, struct raw_points *raw)
{
    int xyz[3];
    table_columns(req, OGR_L_GetLayerDefn(layer), xyz);
    OGRFeatureH f;
    while ((f = OGR_L_GetNextFeature(layer)) != NULL) {
        // Counted before any test, so records includes the rows left out.
        raw->records++;
        // track_key runs even for a row that is then left out, so a track number can exist without
        // a stored point.
        put_or_count(raw, field_number(f, xyz[0]), field_number(f, xyz[1]),
                     field_number(f, xyz[2]), track_key(f, tracks));
        // Features from OGR_L_GetNextFeature belong to the caller, so each is destroyed once its
        // values are taken.
        OGR_F_Destroy(f);
    }
}

/* Point geometries; any other geometry counts as a record without a
 * position. */
static void read_vector_points(const struct points_request *req, OGRLayerH layer,
                               struct track_field *tracks, struct raw_points *raw)
{
    const int zfield = height_field(req, OGR_L_GetLayerDefn(layer));
    // OGR_G_GetZ gives 0 for a point without z, so without this test a flat layer would be read as
    // heights of 0.
    if (zfield < 0 && !OGR_GT_HasZ(OGR_L_GetGeomType(layer)))
        G_fatal_error(_("Points file <%s> (%s=): its points have no z; name the height field "
                        "with points_columns=."),
                      req->path, req->option);
    OGRFeatureH f;
    while ((f = OGR_L_GetNextFeature(layer)) != NULL) {
        raw->records++;
        OGRGeometryH g = OGR_F_GetGeometryRef(f);
        // wkbFlatten drops the z and m variants, so a 3D point still compares equal to wkbPoint; a
        // multipoint does not. The geometry belongs to the feature and must not be used after the
        // destroy.
        if (!g || wkbFlatten(OGR_G_GetGeometryType(g)) != wkbPoint || OGR_G_IsEmpty(g)) {
            raw->no_height++;
            OGR_F_Destroy(f);
            continue;
        }
        // A named height field takes precedence over the z of the geometry.
        const double z = zfield >= 0 ? field_number(f, zfield) : OGR_G_GetZ(g, 0);
        put_or_count(raw, OGR_G_GetX(g, 0), OGR_G_GetY(g, 0), z, track_key(f, tracks));
        OGR_F_Destroy(f);
    }
}

void read_table_points(const struct points_request *req, struct raw_points *raw)
{
    GDALDatasetH ds = GDALOpenEx(req->path, GDAL_OF_VECTOR, NULL, NULL, NULL);
    if (!ds)
        G_fatal_error(_("Points file <%s> (%s=) cannot be read as a table or a vector file: %s"),
                      req->path, req->option,
                      CPLGetLastErrorMsg()[0] ? CPLGetLastErrorMsg() : _("no driver reads it"));
    // Only the first layer is read, whatever else the file holds.
    OGRLayerH layer = GDALDatasetGetLayerCount(ds) > 0 ? GDALDatasetGetLayer(ds, 0) : NULL;
    if (!layer)
        G_fatal_error(_("Points file <%s> (%s=) holds no layer."), req->path, req->option);
    const char *driver = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
    snprintf(raw->format, sizeof raw->format, "%s", driver);
    layer_crs(req, layer, raw);
    const int csv = strcmp(driver, "CSV") == 0;
    // Checked before any record is read, so a long file without a system is refused at once.
    if (!raw->crs_wkt[0])
        G_fatal_error(_("Points file <%s> (%s=) has no coordinate system: give it with "
                        "points_crs= (EPSG:4326, for example)."),
                      req->path, req->option);
    struct track_field tracks;
    // Set before either reader runs, as both pass tracks to track_key for each record they take.
    tracks.index = field_index(OGR_L_GetLayerDefn(layer), "track");
    if (csv)
        read_csv_rows(req, layer, &tracks, raw);
    else
        read_vector_points(req, layer, &tracks, raw);
    // Closing also ends the layer and its definition, so it comes after the last read; what is
    // kept was copied into raw.
    GDALClose(ds);
}
