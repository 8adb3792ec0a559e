// Inputs as users keep them, through both programs: rasters named by
// their file paths (one a VRT mosaic of two tiles) instead of maps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gdal.h>
#include <nlohmann/json.hpp>
#include <ogr_srs_api.h>

#include "support.h"

namespace {

// In a fresh mapset: the shifted pair of elevshift's tests, its region
// set, and a folder "files" beside it for inputs kept outside any mapset.
struct fixture {
    std::string dir, mapset, files;
};

fixture make_fixture(const std::string &tag)
{
    fixture f;
    f.dir = support::make_temp_dir(tag);
    f.mapset = f.dir + "/mapset";
    f.files = f.dir + "/files";
    mkdir(f.mapset.c_str(), 0755);
    mkdir(f.files.c_str(), 0755);
    support::write_shifted_pair(f.mapset, support::tif_grid(30, 34, 500000, 4000000, 2.0), 0.7,
                                -0.5, 2.0);
    support::set_region(REGION_BIN, f.mapset, {"raster=ref"});
    return f;
}

// A command of GDAL's utilities; false when it fails.
bool gdal_tool(const std::vector<std::string> &argv)
{
    support::child_options opt;
    return support::run_child(argv, opt).status == 0;
}

// The moving map copied to files/mov.tif and cut into two tiles of 17
// columns stitched by files/mosaic.vrt.
bool write_file_inputs(const fixture &f)
{
    const std::string mov = support::map_path(f.mapset, "mov");
    return gdal_tool({"/usr/bin/gdal_translate", "-q", mov, f.files + "/mov.tif"}) &&
           gdal_tool({"/usr/bin/gdal_translate", "-q", "-srcwin", "0", "0", "17", "30", mov,
                      f.files + "/west.tif"}) &&
           gdal_tool({"/usr/bin/gdal_translate", "-q", "-srcwin", "17", "0", "17", "30", mov,
                      f.files + "/east.tif"}) &&
           gdal_tool({"/usr/bin/gdalbuildvrt", "-q", f.files + "/mosaic.vrt", f.files + "/west.tif",
                      f.files + "/east.tif"});
}

struct program_line {
    const char *what, *bin;
    std::string maps;   // the run on maps, %M for the moving input
    std::string moving; // the key of the moving input
};

const program_line PROGRAMS[] = {
    {"elevshift", ELEVSHIFT_BIN, "lidar=ref stable_mask=mask output=out transform_output=t.txt", "sfm"},
    {"elevalign", ELEVALIGN_BIN, "reference=ref mask=mask output=out transform_out=t.txt", "source"},
};

support::child_result run_from(const fixture &f, const std::string &cwd, const program_line &p,
                               const std::string &args)
{
    std::vector<std::string> argv = {p.bin};
    for (const std::string &w : support::words(args))
        argv.push_back(w);
    support::child_options opt;
    opt.mapset = f.mapset;
    opt.cwd = cwd;
    opt.timeout_s = 120;
    return support::run_child(argv, opt);
}

// The first cell where two bands differ (NaN equals NaN), -1 when none.
long first_different_cell(const support::band &a, const support::band &b)
{
    if (a.values.size() != b.values.size())
        return 0;
    for (size_t k = 0; k < a.values.size(); k++) {
        const bool both_null = std::isnan(a.values[k]) && std::isnan(b.values[k]);
        if (!both_null && a.values[k] != b.values[k])
            return (long)k;
    }
    return -1;
}

// The moving surface named as a map, as an absolute path, as a path
// relative to the working directory and as a VRT mosaic of two tiles: one
// transform file, byte for byte, and one output map, cell for cell.
TEST(FileInputs, APathOrAMosaicReadsAsTheMapDoes)
{
    const fixture f = make_fixture("file_inputs");
    ASSERT_TRUE(write_file_inputs(f));
    for (const program_line &p : PROGRAMS) {
        SCOPED_TRACE(p.what);
        const std::string line = p.maps + " --overwrite " + p.moving + "=";
        support::child_result r = run_from(f, f.mapset, p, line + "mov");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string transform = support::read_file(f.mapset + "/t.txt");
        support::band as_map;
        ASSERT_TRUE(support::read_band(support::map_path(f.mapset, "out"), &as_map));
        const struct {
            std::string cwd, value;
        } ways[] = {{f.mapset, f.files + "/mov.tif"},
                    {f.files, "mov.tif"},
                    {f.dir, "files/mosaic.vrt"},
                    {f.mapset, "../files/mosaic.vrt"}};
        for (const auto &w : ways) {
            SCOPED_TRACE(w.value);
            r = run_from(f, w.cwd, p, line + w.value);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(support::read_file(f.mapset + "/t.txt"), transform);
            support::band got;
            ASSERT_TRUE(support::read_band(support::map_path(f.mapset, "out"), &got));
            EXPECT_EQ(first_different_cell(got, as_map), -1);
        }
    }
    support::remove_tree(f.dir);
}

// What is refused as a file input, and how: each case fails with its
// message and writes no output.
TEST(FileInputs, WhatIsNotARasterFileIsRefused)
{
    const fixture f = make_fixture("file_refusals");
    ASSERT_TRUE(write_file_inputs(f));
    ASSERT_EQ(mkfifo((f.files + "/pipe.tif").c_str(), 0644), 0);
    support::write_file(f.files + "/notes.tif", "not a raster\n");
    const struct {
        const char *what;
        std::string value, message;
    } cases[] = {
        {"a directory", f.files + "/", "is not a regular file (a directory, a device or a pipe)"},
        {"a pipe", f.files + "/pipe.tif", "is not a regular file"},
        {"a device", "/dev/zero", "is not a regular file"},
        {"a missing file", f.files + "/none.tif", "Raster file <" + f.files + "/none.tif> not found"},
        {"a map named as its file", "mov.tif", "did you mean <mov>?"},
        {"a text file", f.files + "/notes.tif", "Cannot open raster file <" + f.files + "/notes.tif>"},
    };
    for (const program_line &p : PROGRAMS)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(p.what) + ": " + c.what);
            const support::child_result r =
                run_from(f, f.dir, p, p.maps + " " + p.moving + "=" + c.value);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_FALSE(support::file_exists(support::map_path(f.mapset, "out")));
        }
    support::remove_tree(f.dir);
}

// ---------------------------------------------------------------- outlines

// A pair of 90 x 100 cells of 2 m whose moving surface is the reference
// moved by (0.6, -0.4) m and raised by 1.5 m, except in two planted
// patches (landslides: moved 3 m east more and lowered 5 m), with a mask of
// ones. The patches, in rows and columns, and their outlines a cell wider
// on every side.
struct patch {
    int r0, r1, c0, c1; // rows r0 .. r1 - 1, columns c0 .. c1 - 1
};
const patch PATCHES[] = {{10, 40, 10, 45}, {50, 75, 55, 85}};
const support::tif_spec PATCH_GRID = support::tif_grid(90, 100, 500000, 4000000, 2.0);
const double TRUE_DX = 0.6, TRUE_DY = -0.4, TRUE_DZ = 1.5;

bool in_patch(int r, int c)
{
    for (const patch &p : PATCHES)
        if (r >= p.r0 && r < p.r1 && c >= p.c0 && c < p.c1)
            return true;
    return false;
}

bool write_patched_pair(const std::string &mapset)
{
    const support::tif_spec &g = PATCH_GRID;
    std::vector<double> ref((size_t)g.rows * g.cols), mov(ref.size());
    for (int r = 0; r < g.rows; r++)
        for (int c = 0; c < g.cols; c++) {
            const double x = (c + 0.5) * g.ew_res, y = -(r + 0.5) * g.ew_res;
            const bool slid = in_patch(r, c);
            ref[(size_t)r * g.cols + c] = support::terrain(x, y);
            mov[(size_t)r * g.cols + c] =
                support::terrain(x - TRUE_DX - (slid ? 3.0 : 0.0), y - TRUE_DY) + TRUE_DZ -
                (slid ? 5.0 : 0.0);
        }
    const support::tif_spec heights = support::tif_typed(g, GDT_Float32, true, NAN);
    return support::write_map(mapset, "ref", heights, ref) &&
           support::write_map(mapset, "mov", heights, mov) &&
           support::write_map(mapset, "mask", support::tif_typed(g, GDT_Byte, true, 255),
                              std::vector<double>(ref.size(), 1.0)) &&
           support::set_region(REGION_BIN, mapset, {"raster=ref"}).status == 0;
}

// The ring of a patch's outline in the grid's system (UTM 33N), a cell
// wider than the patch on every side, as GeoJSON coordinates.
std::string outline_ring(const patch &p)
{
    const support::tif_spec &g = PATCH_GRID;
    const double w = g.west + (p.c0 - 1) * g.ew_res, e = g.west + (p.c1 + 1) * g.ew_res;
    const double n = g.north - (p.r0 - 1) * g.ns_res, s = g.north - (p.r1 + 1) * g.ns_res;
    char text[256];
    snprintf(text, sizeof text, "[[%.3f,%.3f],[%.3f,%.3f],[%.3f,%.3f],[%.3f,%.3f],[%.3f,%.3f]]",
             w, s, e, s, e, n, w, n, w, s);
    return text;
}

std::string geojson(const std::string &features)
{
    return "{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\",\"properties\":"
           "{\"name\":\"urn:ogc:def:crs:EPSG::32633\"}},\"features\":[" +
           features + "]}";
}

std::string polygon_feature(const std::string &rings)
{
    return "{\"type\":\"Feature\",\"properties\":{},\"geometry\":{\"type\":\"Polygon\","
           "\"coordinates\":[" + rings + "]}}";
}

// files/outlines.gpkg, layer glaciers: the patches' outlines in longitude
// and latitude (WGS 84), beside a layer of lakes (none), so that the
// layer must be named; files/stable.geojson: the grid's extent with the
// outlines as holes, in the grid's system.
bool write_outlines(const fixture &f)
{
    std::string features, holes;
    for (const patch &p : PATCHES) {
        features += (features.empty() ? "" : ",") + polygon_feature(outline_ring(p));
        holes += "," + outline_ring(p);
    }
    const std::string utm = f.files + "/outlines_utm.geojson";
    const support::tif_spec &g = PATCH_GRID;
    const patch all = {-1, g.rows + 1, -1, g.cols + 1};
    return support::write_file(utm, geojson(features)) &&
           support::write_file(f.files + "/stable.geojson",
                               geojson(polygon_feature(outline_ring(all) + holes))) &&
           gdal_tool({"/usr/bin/ogr2ogr", "-q", "-f", "GPKG", "-t_srs", "EPSG:4326",
                      f.files + "/outlines.gpkg", utm, "-nln", "glaciers"}) &&
           gdal_tool({"/usr/bin/ogr2ogr", "-q", "-update", "-f", "GPKG", "-t_srs", "EPSG:4326",
                      f.files + "/outlines.gpkg", utm, "-nln", "lakes", "-where", "0=1"});
}

std::map<std::string, double> transform_of(const std::string &path)
{
    std::map<std::string, double> keys;
    support::read_keys(path, &keys);
    return keys;
}

// The landslides bias a fit that takes them as stable terrain; left out by
// their outlines (a GeoPackage layer in longitude and latitude, given as
// unstable= or as the holes of a stable_mask= of polygons, or alone with
// no stable_mask), the shift comes back to within 0.02 cell, on one set
// of cells whichever way they are given. elevalign's trimming resists the
// landslides better; the outlines still take it closer.
TEST(Outlines, UnstableTerrainLeftOutByItsOutlines)
{
    fixture f;
    f.dir = support::make_temp_dir("outlines");
    f.mapset = f.dir + "/mapset";
    f.files = f.dir + "/files";
    mkdir(f.mapset.c_str(), 0755);
    mkdir(f.files.c_str(), 0755);
    ASSERT_TRUE(write_patched_pair(f.mapset));
    ASSERT_TRUE(write_outlines(f));
    const std::string gpkg = f.files + "/outlines.gpkg:glaciers";
    const program_line &shift = PROGRAMS[0];
    const std::string base = "sfm=mov lidar=ref output=out transform_output=t.txt --overwrite ";
    const double cell = PATCH_GRID.ew_res;

    support::child_result r = run_from(f, f.mapset, shift, base + "stable_mask=mask");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, double> t = transform_of(f.mapset + "/t.txt");
    EXPECT_GT(std::hypot(t["dx"] - TRUE_DX, t["dy"] - TRUE_DY), 0.02 * cell)
        << "the landslides do not bias the fit: the case shows nothing";

    const struct {
        const char *what;
        std::string args;
    } ways[] = {
        {"unstable outlines beside the mask", "stable_mask=mask unstable=" + gpkg},
        {"unstable outlines alone", "unstable=" + gpkg},
        {"stable terrain as polygons", "stable_mask=" + f.files + "/stable.geojson"},
    };
    std::string first;
    for (const auto &w : ways) {
        SCOPED_TRACE(w.what);
        r = run_from(f, f.mapset, shift, base + w.args + " plot=" + f.dir + "/fig.png");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("a cell is in when its centre lies inside a polygon"),
                  std::string::npos)
            << r.err;
        t = transform_of(f.mapset + "/t.txt");
        EXPECT_LT(std::fabs(t["dx"] - TRUE_DX), 0.02 * cell) << t["dx"];
        EXPECT_LT(std::fabs(t["dy"] - TRUE_DY), 0.02 * cell) << t["dy"];
        EXPECT_LT(std::fabs(t["dz"] - TRUE_DZ), 0.05) << t["dz"];
        const std::string text = support::read_file(f.mapset + "/t.txt");
        if (first.empty())
            first = text;
        EXPECT_EQ(text, first) << "another set of cells";
    }
    const program_line &align = PROGRAMS[1];
    const std::string align_base = "reference=ref source=mov output=out transform_out=t.txt "
                                   "--overwrite ";
    r = run_from(f, f.mapset, align, align_base + "mask=mask");
    ASSERT_EQ(r.status, 0) << r.err;
    t = transform_of(f.mapset + "/t.txt");
    const double off_without = std::hypot(t["tx"] + TRUE_DX, t["ty"] + TRUE_DY);
    first.clear();
    for (const std::string &args :
         {"mask=mask unstable=" + gpkg, "unstable=" + gpkg, "mask=" + f.files + "/stable.geojson"}) {
        SCOPED_TRACE(args);
        r = run_from(f, f.mapset, align, align_base + args);
        ASSERT_EQ(r.status, 0) << r.err;
        t = transform_of(f.mapset + "/t.txt");
        const double off = std::hypot(t["tx"] + TRUE_DX, t["ty"] + TRUE_DY);
        EXPECT_LT(off, 0.02 * cell);
        EXPECT_LT(off, 0.5 * off_without);
        const std::string text = support::read_file(f.mapset + "/t.txt");
        if (first.empty())
            first = text;
        EXPECT_EQ(text, first) << "another set of cells";
    }
    r = run_from(f, f.mapset, shift, base);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Required option <stable_mask> not set"), std::string::npos) << r.err;
    r = run_from(f, f.mapset, shift, base + "unstable=" + f.files + "/outlines.gpkg");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds 2 layers (glaciers, lakes); name one as FILE:LAYER"),
              std::string::npos)
        << r.err;
    support::remove_tree(f.dir);
}

// ---------------------------------------------------------------- vertical references

// 60 x 70 cells of 2 m in UTM 33N near 16 E, 48 N, where the EGM96 geoid
// lies about 46 m above the WGS 84 ellipsoid.
const support::tif_spec DATUM_GRID = support::tif_grid(60, 70, 574000, 5318000, 2.0);
const char PROJ_GRID_DIR[] = "/usr/share/proj";

// The height of the EGM96 geoid above the ellipsoid at (x, y) of UTM 33N,
// as PROJ gives it through GDAL; NaN when it cannot.
double geoid_height(double x, double y)
{
    static OGRCoordinateTransformationH ct = [] {
        OGRSpatialReferenceH from = OSRNewSpatialReference(NULL);
        OGRSpatialReferenceH to = OSRNewSpatialReference(NULL);
        OSRSetFromUserInput(from, "EPSG:32633+5773");
        OSRImportFromEPSG(to, 32633);
        OSRPromoteTo3D(to, NULL);
        OSRSetAxisMappingStrategy(from, OAMS_TRADITIONAL_GIS_ORDER);
        OSRSetAxisMappingStrategy(to, OAMS_TRADITIONAL_GIS_ORDER);
        OGRCoordinateTransformationH t = OCTNewCoordinateTransformation(from, to);
        OSRDestroySpatialReference(from);
        OSRDestroySpatialReference(to);
        return t;
    }();
    double z = 0.0;
    return ct && OCTTransform(ct, 1, &x, &y, &z) ? z : NAN;
}

// Gives map file path the system srs ("3D": UTM 33N with ellipsoidal
// heights).
bool set_system(const std::string &path, const std::string &srs)
{
    OGRSpatialReferenceH s = OSRNewSpatialReference(NULL);
    if (srs == "3D") {
        OSRImportFromEPSG(s, 32633);
        OSRPromoteTo3D(s, NULL);
    }
    else {
        OSRSetFromUserInput(s, srs.c_str());
    }
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_Update);
    const bool ok = ds && GDALSetSpatialRef(ds, s) == CE_None;
    if (ds)
        GDALClose(ds);
    OSRDestroySpatialReference(s);
    return ok;
}

const double DATUM_DX = 0.6, DATUM_DY = -0.4, DATUM_DZ = 0.8;

// The reference in ellipsoidal heights (ref); the moving surface shifted by
// (DATUM_DX, DATUM_DY), raised by DATUM_DZ and given in EGM96 heights
// (mov); a mask of ones. With declared false, neither declares a vertical
// reference and the moving surface is raised by 47 m instead.
bool write_datum_pair(const std::string &mapset, bool declared)
{
    const support::tif_spec &g = DATUM_GRID;
    std::vector<double> ref((size_t)g.rows * g.cols), mov(ref.size());
    for (int r = 0; r < g.rows; r++)
        for (int c = 0; c < g.cols; c++) {
            const double x = (c + 0.5) * g.ew_res, y = -(r + 0.5) * g.ew_res;
            const double geoid =
                declared ? geoid_height(g.west + x, g.north + y) : 0.0;
            ref[(size_t)r * g.cols + c] = support::terrain(x, y);
            mov[(size_t)r * g.cols + c] = support::terrain(x - DATUM_DX, y - DATUM_DY) +
                                          (declared ? DATUM_DZ - geoid : 47.0);
        }
    const support::tif_spec heights = support::tif_typed(g, GDT_Float32, true, NAN);
    return support::write_map(mapset, "ref", heights, ref) &&
           support::write_map(mapset, "mov", heights, mov) &&
           support::write_map(mapset, "mask", support::tif_typed(g, GDT_Byte, true, 255),
                              std::vector<double>(ref.size(), 1.0)) &&
           (!declared || (set_system(support::map_path(mapset, "ref"), "3D") &&
                          set_system(support::map_path(mapset, "mov"), "EPSG:32633+5773"))) &&
           support::set_region(REGION_BIN, mapset, {"raster=ref"}).status == 0;
}

bool has_egm96_grid(void)
{
    const std::string dir = PROJ_GRID_DIR;
    return support::file_exists(dir + "/egm96_15.gtx") ||
           support::file_exists(dir + "/us_nga_egm96_15.tif");
}

fixture make_mapset(const std::string &tag)
{
    fixture f;
    f.dir = support::make_temp_dir(tag);
    f.mapset = f.dir + "/mapset";
    f.files = f.dir + "/files";
    mkdir(f.mapset.c_str(), 0755);
    mkdir(f.files.c_str(), 0755);
    return f;
}

// A moving map in EGM96 heights against a reference in ellipsoidal heights:
// its heights are put onto the ellipsoid through PROJ, so that both
// programs recover the offset planted beside the geoid's 46 m to 0.05 m;
// one line names both surfaces, the record each input's surface and the
// change. Without the grid of the geoid the run is refused, naming it.
TEST(VerticalReferences, EgmHeightsArePutOntoTheEllipsoid)
{
    if (!has_egm96_grid())
        GTEST_SKIP() << "PROJ's EGM96 grid is not in " << PROJ_GRID_DIR
                     << " (scripts/setup installs proj-data)";
    const fixture f = make_mapset("datum");
    ASSERT_TRUE(write_datum_pair(f.mapset, true));
    const double geoid = geoid_height(DATUM_GRID.west + 70.0, DATUM_GRID.north - 60.0);
    ASSERT_GT(geoid, 40.0);
    const struct {
        const program_line *p;
        std::string args, dz;
        double sign;
        const char *moving;
    } runs[] = {
        {&PROGRAMS[0], "sfm=mov lidar=ref stable_mask=mask", "dz", 1.0, "sfm"},
        {&PROGRAMS[1], "reference=ref source=mov mask=mask", "tz", -1.0, "source"},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.p->what);
        const std::string line = run.args + " output=out --overwrite report=" + f.dir +
                                 "/run.json " + (run.sign > 0 ? "transform_output" : "transform_out") +
                                 "=t.txt";
        support::child_result r = run_from(f, f.mapset, *run.p, line);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("is in EGM96 height, <ref> in ellipsoidal heights on WGS 84 "
                             "ellipsoid"),
                  std::string::npos)
            << r.err;
        std::map<std::string, double> t = transform_of(f.mapset + "/t.txt");
        EXPECT_NEAR(run.sign * t[run.dz], DATUM_DZ, 0.05);
        const nlohmann::json doc = nlohmann::json::parse(support::read_file(f.dir + "/run.json"));
        EXPECT_EQ(doc["inputs"][run.moving]["vertical_reference"], "EGM96 height") << doc["inputs"];
        EXPECT_NEAR(doc["vertical_change"]["at_centre"].get<double>(), geoid, 0.01);
        EXPECT_FALSE(doc.contains("vertical_warning"));

        // PROJ's database without its grids.
        const std::string bare = f.dir + "/proj";
        mkdir(bare.c_str(), 0755);
        symlink((std::string(PROJ_GRID_DIR) + "/proj.db").c_str(), (bare + "/proj.db").c_str());
        support::child_options opt;
        opt.mapset = f.mapset;
        opt.cwd = f.mapset;
        opt.env = {"PROJ_DATA=" + bare, "PROJ_LIB=" + bare, "PROJ_NETWORK=OFF"};
        std::vector<std::string> argv = {run.p->bin};
        for (const std::string &w : support::words(line))
            argv.push_back(w);
        r = support::run_child(argv, opt);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("egm96_15"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("apt-get install proj-data"), std::string::npos) << r.err;
    }
    support::remove_tree(f.dir);
}

// Neither map declares a vertical reference and the moving one stands 47 m
// higher, about the geoid's height there: a warning names both figures.
// The same pair 1.5 m apart, or with the geoid's height declared, warns of
// nothing.
TEST(VerticalReferences, AnOffsetOfTheGeoidsHeightIsNamed)
{
    if (!has_egm96_grid())
        GTEST_SKIP() << "PROJ's EGM96 grid is not in " << PROJ_GRID_DIR
                     << " (scripts/setup installs proj-data)";
    const fixture f = make_mapset("datum_warning");
    ASSERT_TRUE(write_datum_pair(f.mapset, false));
    for (const program_line &p : PROGRAMS) {
        SCOPED_TRACE(p.what);
        const std::string line = std::string(p.what) == "elevshift"
                                     ? "sfm=mov lidar=ref stable_mask=mask output=out --overwrite"
                                     : "reference=ref source=mov mask=mask output=out --overwrite";
        const support::child_result r = run_from(f, f.mapset, p, line + " report=" + f.dir + "/run.json");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("The median height difference on stable terrain, 47."),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("m, is of the size of the geoid's height above the ellipsoid here "
                             "(EGM96 above WGS 84 at longitude 15.99"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("latitude 48.01"), std::string::npos) << r.err;
        const nlohmann::json doc = nlohmann::json::parse(support::read_file(f.dir + "/run.json"));
        EXPECT_NEAR(doc["vertical_warning"]["geoid_height"].get<double>(), 46.3, 0.5);
    }
    const fixture g = make_fixture("datum_quiet");
    const support::child_result r =
        run_from(g, g.mapset, PROGRAMS[0], "sfm=mov lidar=ref stable_mask=mask output=out");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("geoid"), std::string::npos) << r.err;
    support::remove_tree(f.dir);
    support::remove_tree(g.dir);
}

} // namespace
