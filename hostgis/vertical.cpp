/* Vertical references: the surface a map's heights stand on, as its
 * coordinate system declares it (a compound system whose vertical part is
 * a geoid or other height system, or a 3D system whose third axis is the
 * ellipsoidal height), and the change that PROJ gives from one surface to
 * another on the grid of the run. The change depends on the place only, so
 * it is transformed exactly at the nodes of a lattice of cells and
 * interpolated bilinearly between them: the geoid models PROJ carries are
 * grids of kilometres, which a lattice of a few hundred metres follows to
 * a millimetre, for a hundredth to a half of the time of a transformation
 * at every cell. */
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <proj.h>
#include <proj_experimental.h>

#include "internal.h"
#include "raster.h"
#include "hg_maps.h"
#include "hg_memory.h"

/* Cells between the nodes of the lattice the change is transformed at: at
 * most LATTICE_STEP_MAX, and no more than LATTICE_SPACING map units apart,
 * since PROJ interpolates its geoid grids bilinearly between nodes a few
 * kilometres apart, and a lattice much coarser than a tenth of that misses
 * their kinks by millimetres (bench/vertical_lattice measures it). */
#define LATTICE_STEP_MAX 16
#define LATTICE_SPACING 250.0

/* ---- what a map declares ---- */

struct declared_vertical {
    std::string name;       /* the map */
    std::string wkt;        /* its whole system, WKT2 */
    std::string surface;    /* "" when it declares none */
};

static std::vector<declared_vertical> &declared = *new std::vector<declared_vertical>;

static PJ_CONTEXT *proj_context(void)
{
    static PJ_CONTEXT *ctx = NULL;
    if (!ctx) {
        ctx = proj_context_create();
        /* Failures are told by this library's own messages. */
        proj_log_level(ctx, PJ_LOG_NONE);
    }
    return ctx;
}

/* The vertical part of a system: the second part of a compound system, or
 * for a 3D system the ellipsoidal heights of its datum; NULL for none. */
static PJ *vertical_part(PJ *crs, int *ellipsoidal)
{
    PJ_CONTEXT *ctx = proj_context();
    *ellipsoidal = 0;
    const PJ_TYPE type = proj_get_type(crs);
    if (type == PJ_TYPE_COMPOUND_CRS)
        return proj_crs_get_sub_crs(ctx, crs, 1);
    PJ *cs = proj_crs_get_coordinate_system(ctx, crs);
    const int axes = cs ? proj_cs_get_axis_count(ctx, cs) : 0;
    proj_destroy(cs);
    if (axes != 3)
        return NULL;
    *ellipsoidal = 1;
    return proj_crs_get_geodetic_crs(ctx, crs);
}

static std::string surface_of(PJ *crs)
{
    int ellipsoidal;
    PJ *vertical = vertical_part(crs, &ellipsoidal);
    if (!vertical)
        return "";
    std::string surface = proj_get_name(vertical) ? proj_get_name(vertical) : "?";
    if (ellipsoidal) {
        PJ *ellipsoid = proj_get_ellipsoid(proj_context(), vertical);
        surface = std::string(_("ellipsoidal heights on ")) +
                  (ellipsoid && proj_get_name(ellipsoid) ? proj_get_name(ellipsoid) : "?") +
                  _(" ellipsoid (") + surface + ")";
        proj_destroy(ellipsoid);
    }
    proj_destroy(vertical);
    return surface;
}

void hostgis_note_vertical(const char *name, GDALDatasetH ds)
{
    for (const declared_vertical &d : declared)
        if (d.name == name)
            return;
    declared_vertical d;
    d.name = name;
    OGRSpatialReferenceH srs = GDALGetSpatialRef(ds);
    char *wkt = NULL;
    const char *options[] = {"FORMAT=WKT2_2019", NULL};
    if (srs && OSRExportToWktEx(srs, &wkt, options) == OGRERR_NONE && wkt) {
        d.wkt = wkt;
        PJ *crs = proj_create(proj_context(), wkt);
        if (crs)
            d.surface = surface_of(crs);
        proj_destroy(crs);
    }
    CPLFree(wkt);
    declared.push_back(d);
}

static const declared_vertical *declared_of(const char *name)
{
    for (const declared_vertical &d : declared)
        if (d.name == name)
            return &d;
    return NULL;
}

const char *hg_vertical_reference(const char *name)
{
    const declared_vertical *d = declared_of(name);
    return d ? d->surface.c_str() : "";
}

/* ---- the change between two surfaces ---- */

/* The run's horizontal system with the vertical part of a map's system. */
static PJ *horizontal_with_vertical_of(PJ *horizontal, PJ *map_crs)
{
    PJ_CONTEXT *ctx = proj_context();
    int ellipsoidal;
    PJ *vertical = vertical_part(map_crs, &ellipsoidal);
    PJ *crs = ellipsoidal ? proj_crs_promote_to_3D(ctx, NULL, horizontal)
                          : proj_create_compound_crs(ctx, NULL, horizontal, vertical);
    proj_destroy(vertical);
    return crs;
}

/* The horizontal part of a system with a vertical reference. */
static PJ *horizontal_part(PJ *crs)
{
    PJ_CONTEXT *ctx = proj_context();
    if (proj_get_type(crs) == PJ_TYPE_COMPOUND_CRS)
        return proj_crs_get_sub_crs(ctx, crs, 0);
    return proj_crs_demote_to_2D(ctx, NULL, crs);
}

/* A grid that an operation needs and PROJ does not have; "" when none. */
static std::string missing_grid(PJ *op)
{
    PJ_CONTEXT *ctx = proj_context();
    for (int i = 0; i < proj_coordoperation_get_grid_used_count(ctx, op); i++) {
        const char *short_name = NULL, *full_name = NULL, *package = NULL, *url = NULL;
        int direct = 0, open_license = 0, available = 0;
        proj_coordoperation_get_grid_used(ctx, op, i, &short_name, &full_name, &package, &url,
                                          &direct, &open_license, &available);
        if (!available)
            return short_name ? short_name : "?";
    }
    return "";
}

struct vertical_plan {
    PJ *op;                 /* NULL: no change */
    std::string from, to;   /* the surfaces */
    double at_centre;
    int step;               /* cells between the nodes of the lattice */
};
static vertical_plan plan;

/* The best operation PROJ has from one system to the other (NULL when it
 * knows none), in east-north order; missing: the grid that the best it
 * could have needs and does not have, or "". */
static PJ *best_operation(PJ *from, PJ *to, std::string *missing)
{
    PJ_CONTEXT *ctx = proj_context();
    PJ_OPERATION_FACTORY_CONTEXT *factory = proj_create_operation_factory_context(ctx, NULL);
    proj_operation_factory_context_set_grid_availability_use(
        ctx, factory, PROJ_GRID_AVAILABILITY_USED_FOR_SORTING);
    PJ_OBJ_LIST *ops = proj_create_operations(ctx, from, to, factory);
    proj_operation_factory_context_destroy(factory);
    const int count = ops ? proj_list_get_count(ops) : 0;
    missing->clear();
    if (count < 1) {
        proj_list_destroy(ops);
        return NULL;
    }
    PJ *best = proj_list_get(ctx, ops, 0);
    *missing = missing_grid(best);
    /* Operations with a missing grid are sorted after the ballpark one
     * that needs none. */
    const int ballpark = proj_coordoperation_has_ballpark_transformation(ctx, best);
    for (int i = 1; missing->empty() && ballpark && i < count; i++) {
        PJ *op = proj_list_get(ctx, ops, i);
        *missing = missing_grid(op);
        proj_destroy(op);
    }
    proj_list_destroy(ops);
    PJ *visual = proj_normalize_for_visualization(ctx, best);
    proj_destroy(best);
    return visual;
}

/* A fatal error when PROJ knows no operation (op NULL) or lacks the grid
 * the best one needs; op is released first. */
static void require_usable(PJ *op, const std::string &grid, const char *moving,
                           const char *reference)
{
    if (!op)
        G_fatal_error(_("No transformation between the vertical references of <%s> (%s) and "
                        "<%s> (%s) is known to PROJ"),
                      moving, plan.from.c_str(), reference, plan.to.c_str());
    if (grid.empty())
        return;
    proj_destroy(op);
    G_fatal_error(_("The heights of <%s> (%s) cannot be put onto the vertical reference of "
                    "<%s> (%s): PROJ needs the grid %s, which is not installed. Install "
                    "it (on Debian: apt-get install proj-data), or let PROJ fetch it "
                    "(PROJ_NETWORK=ON), or run projsync --file %s."),
                  moving, plan.from.c_str(), reference, plan.to.c_str(), grid.c_str(),
                  grid.c_str());
}

/* The change at the points (x, y) of the run's system, in place of y; NaN
 * where PROJ gives none. */
static void change_at(int n, double *x, double *y, double *z)
{
    for (int i = 0; i < n; i++)
        z[i] = 0.0;
    proj_trans_generic(plan.op, PJ_FWD, x, sizeof(double), (size_t)n, y, sizeof(double),
                       (size_t)n, z, sizeof(double), (size_t)n, NULL, 0, 0);
    for (int i = 0; i < n; i++)
        if (!isfinite(z[i]) || fabs(z[i]) > 1e6)
            z[i] = NAN;
}

void hg_check_vertical(const char *moving, const char *reference)
{
    const declared_vertical *m = declared_of(moving), *r = declared_of(reference);
    if (!m || !r || m->surface.empty() || r->surface.empty())
        return;
    PJ_CONTEXT *ctx = proj_context();
    plan.from = m->surface;
    plan.to = r->surface;
    PJ *m_crs = proj_create(ctx, m->wkt.c_str()), *r_crs = proj_create(ctx, r->wkt.c_str());
    /* The cells are those of the run's grid, in its system (elevalign's
     * region need not be in the reference's). */
    const struct Cell_head *w = hostgis_current_window();
    PJ *run_crs = w->crs ? proj_create(ctx, hg_crs_wkt(w->crs)) : NULL;
    PJ *horizontal = horizontal_part(run_crs ? run_crs : r_crs);
    proj_destroy(run_crs);
    PJ *from = horizontal_with_vertical_of(horizontal, m_crs);
    PJ *to = horizontal_with_vertical_of(horizontal, r_crs);
    std::string grid;
    PJ *op = from && to ? best_operation(from, to, &grid) : NULL;
    for (PJ *p : {m_crs, r_crs, horizontal, from, to})
        proj_destroy(p);
    require_usable(op, grid, moving, reference);
    plan.op = op;
    double x = 0.5 * (w->west + w->east), y = 0.5 * (w->north + w->south), z;
    change_at(1, &x, &y, &z);
    plan.at_centre = z;
    const double cell = fmax(w->ew_res, w->ns_res);
    plan.step = (int)fmin(LATTICE_STEP_MAX, fmax(1.0, floor(LATTICE_SPACING / cell)));
    G_message(_("Raster map <%s> is in %s, <%s> in %s: its heights are put onto the surface of "
                "<%s> through PROJ (%s), a change of %+.3f m at the centre of the scene."),
              moving, plan.from.c_str(), reference, plan.to.c_str(), reference,
              proj_get_name(plan.op) ? proj_get_name(plan.op) : "?", plan.at_centre);
}

int hg_planned_vertical_change(struct hg_vertical_change *change)
{
    if (!plan.op)
        return 0;
    change->from = plan.from.c_str();
    change->to = plan.to.c_str();
    change->at_centre = plan.at_centre;
    change->lattice_step = plan.step;
    return 1;
}

/* The change at the nodes of one lattice row: every plan.step-th column
 * and the last. */
static void lattice_row(const struct Cell_head *w, int row, const std::vector<int> &cols,
                        std::vector<double> &z)
{
    std::vector<double> x(cols.size()), y(cols.size(), w->north - (row + 0.5) * w->ns_res);
    for (size_t i = 0; i < cols.size(); i++)
        x[i] = w->west + (cols[i] + 0.5) * w->ew_res;
    z.resize(cols.size());
    change_at((int)cols.size(), x.data(), y.data(), z.data());
}

static std::vector<int> lattice_nodes(int n)
{
    std::vector<int> nodes;
    for (int i = 0; i < n - 1; i += plan.step)
        nodes.push_back(i);
    nodes.push_back(n - 1);
    return nodes;
}

/* Between two nodes of a lattice line: the node at or before i. */
static size_t node_before(const std::vector<int> &nodes, int i)
{
    size_t k = (size_t)(i / plan.step);
    return k + 1 < nodes.size() ? k : nodes.size() - 2;
}

static double between(double a, double b, double t)
{
    return (1.0 - t) * a + t * b;
}

void hg_apply_vertical_change(double *heights)
{
    if (!plan.op)
        return;
    const struct Cell_head *w = hostgis_current_window();
    const std::vector<int> cols = lattice_nodes(w->cols), rows = lattice_nodes(w->rows);
    if (cols.size() < 2 || rows.size() < 2) {
        for (int64_t k = 0; k < (int64_t)w->rows * w->cols; k++)
            heights[k] += plan.at_centre;
        return;
    }
    std::vector<double> north, south;
    size_t band = (size_t)-1;
    for (int r = 0; r < w->rows; r++) {
        const size_t k = node_before(rows, r);
        if (k != band) {
            lattice_row(w, rows[k], cols, north);
            lattice_row(w, rows[k + 1], cols, south);
            band = k;
        }
        const double ty = (double)(r - rows[k]) / (rows[k + 1] - rows[k]);
        double *row = heights + (int64_t)r * w->cols;
        for (int c = 0; c < w->cols; c++) {
            const size_t j = node_before(cols, c);
            const double tx = (double)(c - cols[j]) / (cols[j + 1] - cols[j]);
            row[c] += between(between(north[j], north[j + 1], tx),
                              between(south[j], south[j + 1], tx), ty);
        }
    }
}

/* ---- the geoid's height, for a warning ---- */

int hg_geoid_height_at_centre(double *lon, double *lat, double *height)
{
    const struct Cell_head *w = hostgis_current_window();
    if (!w->crs)
        return 0;
    OGRSpatialReferenceH run = OSRNewSpatialReference(hg_crs_wkt(w->crs));
    OGRSpatialReferenceH geographic = OSRNewSpatialReference(NULL);
    OSRImportFromEPSG(geographic, 4326);
    OSRSetAxisMappingStrategy(run, OAMS_TRADITIONAL_GIS_ORDER);
    OSRSetAxisMappingStrategy(geographic, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH ct = run ? OCTNewCoordinateTransformation(run, geographic) : NULL;
    *lon = 0.5 * (w->west + w->east);
    *lat = 0.5 * (w->north + w->south);
    const int placed = ct && OCTTransform(ct, 1, lon, lat, NULL);
    if (ct)
        OCTDestroyCoordinateTransformation(ct);
    OSRDestroySpatialReference(run);
    OSRDestroySpatialReference(geographic);
    if (!placed)
        return 0;
    /* EGM96 heights above the WGS 84 ellipsoid: the height of the geoid
     * is the ellipsoidal height of a point at height 0. */
    PJ_CONTEXT *ctx = proj_context();
    PJ *from = proj_create(ctx, "EPSG:4326+5773"), *to = proj_create(ctx, "EPSG:4979");
    std::string missing;
    PJ *op = from && to ? best_operation(from, to, &missing) : NULL;
    proj_destroy(from);
    proj_destroy(to);
    if (!op || !missing.empty()) {
        proj_destroy(op);
        return 0;
    }
    PJ_COORD c = proj_trans(op, PJ_FWD, proj_coord(*lon, *lat, 0.0, 0.0));
    proj_destroy(op);
    *height = c.xyz.z;
    return isfinite(*height) && fabs(*height) < 1e3;
}
