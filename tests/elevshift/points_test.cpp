// elevshift with points of height as the reference, through the real
// binary: tracks sampled from the terrain of the moving surface's fixture
// into a CSV table, a GeoPackage in longitude and latitude and a small HDF5
// file laid out as ATL06; points off the surface, a file without a usable
// point, check points and the figure.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include <gdal.h>
#include <hdf5.h>
#include <nlohmann/json.hpp>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "support.h"

namespace {

using json = nlohmann::json;

// The moving surface's grid: 2 m cells, local coordinates from its
// north-west corner (support::terrain's).
const int ROWS = 110, COLS = 120;
const double WEST = 500000.0, NORTH = 4000000.0, RES = 2.0;
// The planted transform: the moving surface is the terrain moved by
// (U, V) and raised by H.
const double U = 1.3, V = -0.7, H = 0.8;

struct point {
    double x, y, z; // map coordinates of the grid's system (UTM 33N)
    int track;
};

// Tracks running north to south every 18 m, a point every 1.5 m, with
// noise correlated along track (a fixed recurrence, no random source);
// off: points that many metres west of the grid on the first track, too.
std::vector<point> tracks(double noise, int off = 0)
{
    std::vector<point> pts;
    unsigned state = 12345;
    for (int t = 0; t < 12; t++) {
        double e = 0.0;
        const double x0 = 14.0 + 18.0 * t;
        for (double d = 6.0; d < ROWS * RES - 6.0; d += 1.5) {
            state = state * 1103515245u + 12345u;
            const double u = ((state >> 8) & 0xffff) / 65535.0 - 0.5;
            e = 0.8 * e + 0.6 * noise * 3.46 * u;
            const double x = x0 + 0.05 * d, y = -d;
            pts.push_back({WEST + x, NORTH + y, support::terrain(x, y) + e, t});
        }
    }
    for (int k = 0; k < off; k++)
        pts.push_back({WEST - 10.0 - k, NORTH - 50.0, 300.0, 0});
    return pts;
}

// The points moved from UTM 33N into longitude and latitude.
std::vector<point> in_lon_lat(std::vector<point> pts)
{
    OGRSpatialReferenceH utm = OSRNewSpatialReference(NULL), geo = OSRNewSpatialReference(NULL);
    OSRImportFromEPSG(utm, 32633);
    OSRImportFromEPSG(geo, 4326);
    OSRSetAxisMappingStrategy(utm, OAMS_TRADITIONAL_GIS_ORDER);
    OSRSetAxisMappingStrategy(geo, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH ct = OCTNewCoordinateTransformation(utm, geo);
    for (point &p : pts)
        OCTTransform(ct, 1, &p.x, &p.y, NULL);
    OCTDestroyCoordinateTransformation(ct);
    OSRDestroySpatialReference(utm);
    OSRDestroySpatialReference(geo);
    return pts;
}

bool write_csv(const std::string &path, const std::string &header, const std::vector<point> &pts)
{
    std::ofstream f(path);
    f << header << "\n";
    char line[160];
    for (const point &p : pts) {
        snprintf(line, sizeof line, "%.9f,%.9f,%.5f\n", p.x, p.y, p.z);
        f << line;
    }
    return bool(f);
}

// In longitude and latitude: 3D points, or 2D points with the height in a
// field "elev".
bool write_gpkg(const std::string &path, const std::vector<point> &pts, bool height_field)
{
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GPKG"), path.c_str(), 0, 0, 0, GDT_Unknown, NULL);
    if (!ds)
        return false;
    OGRSpatialReferenceH geo = OSRNewSpatialReference(NULL);
    OSRImportFromEPSG(geo, 4326);
    OGRLayerH layer =
        GDALDatasetCreateLayer(ds, "pts", geo, height_field ? wkbPoint : wkbPoint25D, NULL);
    bool ok = layer != NULL;
    if (ok && height_field) {
        OGRFieldDefnH field = OGR_Fld_Create("elev", OFTReal);
        ok = OGR_L_CreateField(layer, field, TRUE) == OGRERR_NONE;
        OGR_Fld_Destroy(field);
    }
    for (const point &p : in_lon_lat(pts)) {
        OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        OGRGeometryH g = OGR_G_CreateGeometry(height_field ? wkbPoint : wkbPoint25D);
        if (height_field) {
            OGR_G_SetPoint_2D(g, 0, p.x, p.y);
            OGR_F_SetFieldDouble(f, 0, p.z);
        }
        else
            OGR_G_SetPoint(g, 0, p.x, p.y, p.z);
        OGR_F_SetGeometryDirectly(f, g);
        ok = ok && OGR_L_CreateFeature(layer, f) == OGRERR_NONE;
        OGR_F_Destroy(f);
    }
    OSRDestroySpatialReference(geo);
    GDALClose(ds);
    return ok;
}

void put_dataset(hid_t group, const char *name, hid_t type, const void *data, hsize_t n)
{
    hid_t space = H5Screate_simple(1, &n, NULL);
    hid_t set = H5Dcreate2(group, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
    H5Dclose(set);
    H5Sclose(space);
}

// Tracks 0..5 on beams gt1l ... gt3r; every seventh segment flagged and
// 40 m off.
const int FLAG_EVERY = 7;

bool write_atl06(const std::string &path, const std::vector<point> &pts)
{
    const char *beams[] = {"gt1l", "gt1r", "gt2l", "gt2r", "gt3l", "gt3r"};
    const std::vector<point> geo = in_lon_lat(pts);
    hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0)
        return false;
    for (int b = 0; b < 6; b++) {
        std::vector<double> lat, lon;
        std::vector<float> h;
        std::vector<signed char> q;
        for (const point &p : geo)
            if (p.track == b) {
                const bool bad = lat.size() % FLAG_EVERY == 3;
                lat.push_back(p.y);
                lon.push_back(p.x);
                h.push_back((float)(p.z + (bad ? 40.0 : 0.0)));
                q.push_back(bad ? 1 : 0);
            }
        hid_t beam = H5Gcreate2(file, beams[b], H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        hid_t seg = H5Gcreate2(beam, "land_ice_segments", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        put_dataset(seg, "latitude", H5T_NATIVE_DOUBLE, lat.data(), lat.size());
        put_dataset(seg, "longitude", H5T_NATIVE_DOUBLE, lon.data(), lon.size());
        put_dataset(seg, "h_li", H5T_NATIVE_FLOAT, h.data(), h.size());
        put_dataset(seg, "atl06_quality_summary", H5T_NATIVE_SCHAR, q.data(), q.size());
        H5Gclose(seg);
        H5Gclose(beam);
    }
    return H5Fclose(file) >= 0;
}

class Points : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = support::make_temp_dir("elevshift-points");
        ASSERT_TRUE(support::write_shifted_pair(
            dir, support::tif_grid(ROWS, COLS, WEST, NORTH, RES), U, V, H));
    }
    void TearDown() override { support::remove_tree(dir); }

    support::child_result elevshift(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {ELEVSHIFT_BIN, "sfm=mov", "stable_mask=mask",
                                         "output=out", "report=" + dir + "/run.json"};
        argv.insert(argv.end(), args.begin(), args.end());
        support::child_options opt;
        opt.mapset = dir;
        opt.merge_output = true;
        return support::run_child(argv, opt);
    }

    json record() const { return json::parse(support::read_file(dir + "/run.json")); }
};

// The planted value lies in the 95 % interval of each value, each found
// with its sign.
void expect_planted_in_intervals(const json &rec)
{
    const std::pair<const char *, double> planted[] = {{"dz", H}, {"dx", U}, {"dy", V}};
    for (const auto &[name, value] : planted) {
        const double found = rec["transform"][name].get<double>();
        const json &ci = rec["uncertainty"][name]["ci95"];
        ASSERT_TRUE(ci.is_array()) << name << " has no interval: " << rec["uncertainty"].dump();
        EXPECT_LE(ci[0].get<double>(), value) << name << " found " << found;
        EXPECT_GE(ci[1].get<double>(), value) << name << " found " << found;
        EXPECT_GT(found * value, 0.0) << name << " has the wrong sign: " << found;
        EXPECT_NEAR(found, value, 0.2) << name;
    }
}

// A run on points says points where it counts them, and cells nowhere:
// the summary lines count the points of the record, and the line of the
// intervals names the squares over the tracks told just before it.
void expect_points_told_as_points(const std::string &out, const json &rec)
{
    const std::pair<const char *, const char *> lines[] = {{"Points before: ", "before"},
                                                           {"Points after:  ", "after"}};
    for (const auto &[line, phase] : lines) {
        const size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << out;
        std::istringstream text(out.substr(at + strlen(line), out.find('\n', at) - at));
        long long count = -1;
        std::string word;
        text >> count >> word;
        EXPECT_EQ(count, rec["stable_terrain"][phase]["count"].get<long long>()) << out;
        EXPECT_EQ(word, "points,") << out;
    }
    const size_t squares = out.find("Intervals over the points: blocks are squares of ");
    const size_t bootstrap = out.find("(block bootstrap over the squares above):");
    ASSERT_NE(squares, std::string::npos) << out;
    EXPECT_EQ(out.find('\n', squares) + 1, out.rfind("\n", bootstrap) + 1) << out;
    EXPECT_EQ(out.find("cells"), std::string::npos) << out;
}

struct format_case {
    std::string what;
    std::function<bool(const std::string &, const std::vector<point> &)> write;
    std::string file;
    std::vector<std::string> args;
    std::string format;
    long long flagged; // segments left out by their quality flag
};

void PrintTo(const format_case &c, std::ostream *os) { *os << c.what; }

class PointFormats : public Points, public testing::WithParamInterface<format_case> {};

TEST_P(PointFormats, RecoverThePlantedShiftWithinItsInterval)
{
    const format_case &c = GetParam();
    const std::vector<point> pts = tracks(0.05);
    const std::string path = dir + "/" + c.file;
    ASSERT_TRUE(c.write(path, pts));
    std::vector<std::string> args = {"points=" + path, "points_output=" + dir + "/res.csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const support::child_result r = elevshift(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json rec = record();
    expect_planted_in_intervals(rec);
    EXPECT_EQ(rec["points"]["format"], c.format);
    EXPECT_EQ(rec["points"]["left_out"]["quality_flagged"].get<long long>(), c.flagged);
    EXPECT_EQ(rec["points"]["blocks"]["kind"], "squares over the tracks");
    EXPECT_GE(rec["points"]["blocks"]["blocks"].get<long long>(), 4);
    // The squares are not blocks of cells: the intervals give no size in cells.
    EXPECT_TRUE(rec["uncertainty"]["block_cells"].is_null()) << rec["uncertainty"].dump();
    EXPECT_TRUE(rec["uncertainty"]["block_size"].is_null()) << rec["uncertainty"].dump();
    EXPECT_EQ(rec["uncertainty"]["blocks"], rec["points"]["blocks"]["blocks"]);
    // The residuals after lie far closer to 0 than before.
    EXPECT_LT(rec["stable_terrain"]["after"]["nmad"].get<double>(),
              rec["stable_terrain"]["before"]["nmad"].get<double>() / 3.0);
    expect_points_told_as_points(r.err, rec);
    const std::string res = support::read_file(dir + "/res.csv");
    EXPECT_EQ(res.substr(0, res.find('\n')), "x,y,z,dh_before,dh_after,track");
    EXPECT_EQ((long long)support::count_of(res, "\n") - 1,
              rec["points"]["kept"].get<long long>());
    EXPECT_TRUE(support::file_exists(dir + "/out.tif"));
}

bool write_gpkg_lon_lat(const std::string &path, const std::vector<point> &pts)
{
    return write_gpkg(path, pts, false);
}

bool write_gpkg_height_field(const std::string &path, const std::vector<point> &pts)
{
    return write_gpkg(path, pts, true);
}

bool write_utm_csv(const std::string &path, const std::vector<point> &pts)
{
    return write_csv(path, "easting,northing,elevation", pts);
}

bool write_lon_lat_csv(const std::string &path, const std::vector<point> &pts)
{
    return write_csv(path, "LONG,LATI,HEIGHT", in_lon_lat(pts));
}

long long flagged_of(const std::vector<point> &pts)
{
    long long flagged = 0;
    for (int b = 0; b < 6; b++) {
        long long n = 0;
        for (const point &p : pts)
            n += p.track == b;
        flagged += (n + FLAG_EVERY - 4) / FLAG_EVERY;
    }
    return flagged;
}

INSTANTIATE_TEST_SUITE_P(
    Elevshift, PointFormats,
    testing::Values(
        format_case{"csv in the grid's system", write_utm_csv, "pts.csv", {"points_crs=EPSG:32633"},
                    "CSV", 0},
        format_case{"csv in lon lat with named columns", write_lon_lat_csv, "pts.csv",
                    {"points_crs=EPSG:4326", "points_columns=LONG,LATI,HEIGHT"}, "CSV", 0},
        format_case{"geopackage in lon lat", write_gpkg_lon_lat, "pts.gpkg", {}, "GPKG", 0},
        format_case{"geopackage with a height field", write_gpkg_height_field, "pts.gpkg",
                    {"points_columns=elev"}, "GPKG", 0},
        format_case{"atl06 with flagged segments", write_atl06, "atl06.h5", {}, "ATL06",
                    flagged_of(tracks(0.05))}),
    support::case_namer());

// Points off the grid, beside a null of the moving surface and where the
// mask under them is not set are left out, each counted by its reason.
TEST_F(Points, PointsLeftOutAreCountedByReason)
{
    const support::tif_spec g = support::tif_grid(ROWS, COLS, WEST, NORTH, RES);
    support::band mov;
    ASSERT_TRUE(support::read_band(dir + "/mov.tif", &mov));
    for (int r = 60; r < 64; r++)
        for (int c = 100; c < 104; c++)
            mov.values[(size_t)r * COLS + c] = NAN;
    ASSERT_TRUE(support::write_map(dir, "mov", support::tif_typed(g, GDT_Float32, true, NAN),
                                   mov.values));
    std::vector<double> mask((size_t)ROWS * COLS, 1.0);
    for (int r = 0; r < ROWS; r++)
        for (int c = 0; c < 10; c++)
            mask[(size_t)r * COLS + c] = 0.0;
    ASSERT_TRUE(support::write_map(dir, "mask", support::tif_typed(g, GDT_Byte, true, 255), mask));
    const std::vector<point> pts = tracks(0.05, 25);
    long long masked = 0;
    for (const point &p : pts)
        masked += p.x > WEST && floor((p.x - WEST) / RES) < 10;
    ASSERT_GT(masked, 0);
    ASSERT_TRUE(write_utm_csv(dir + "/pts.csv", pts));
    const support::child_result r =
        elevshift({"points=" + dir + "/pts.csv", "points_crs=EPSG:32633"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json rec = record();
    const json &left = rec["points"]["left_out"];
    EXPECT_EQ(left["off_grid"].get<long long>(), 25) << left.dump();
    EXPECT_EQ(left["masked"].get<long long>(), masked) << left.dump();
    EXPECT_GT(left["on_null"].get<long long>(), 0) << left.dump();
    EXPECT_EQ(rec["points"]["kept"].get<long long>() + left["off_grid"].get<long long>() +
                  left["masked"].get<long long>() + left["on_null"].get<long long>() +
                  left["no_slope"].get<long long>() + left["slope_out_of_bounds"].get<long long>(),
              (long long)pts.size());
    expect_planted_in_intervals(rec);
}

// Points over unstable terrain (a glacier that thinned by 30 m under the
// eastern tracks) given as outlines: with unstable= their points are left
// out as masked and the planted shift comes back; without, it does not.
TEST_F(Points, OutlinesOfUnstableTerrainLeaveTheirPointsOut)
{
    std::vector<point> pts = tracks(0.05);
    const double east = WEST + 150.0; // the outline's west edge
    long long inside = 0;
    for (point &p : pts)
        if (p.x > east) {
            p.z -= 30.0;
            inside++;
        }
    ASSERT_GT(inside, 0);
    ASSERT_TRUE(write_utm_csv(dir + "/pts.csv", pts));
    char ring[512];
    snprintf(ring, sizeof ring, "[[%.1f,%.1f],[%.1f,%.1f],[%.1f,%.1f],[%.1f,%.1f],[%.1f,%.1f]]",
             east, NORTH - 400.0, WEST + 400.0, NORTH - 400.0, WEST + 400.0, NORTH + 10.0, east,
             NORTH + 10.0, east, NORTH - 400.0);
    ASSERT_TRUE(support::write_file(
        dir + "/glacier.geojson",
        std::string("{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\","
                    "\"properties\":{\"name\":\"urn:ogc:def:crs:EPSG::32633\"}},"
                    "\"features\":[{\"type\":\"Feature\",\"properties\":{},"
                    "\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[") +
            ring + "]}}]}"));
    for (const bool outlined : {false, true}) {
        SCOPED_TRACE(outlined);
        std::vector<std::string> args = {"points=" + dir + "/pts.csv", "points_crs=EPSG:32633",
                                         "--overwrite"};
        if (outlined)
            args.push_back("unstable=" + dir + "/glacier.geojson");
        const support::child_result r = elevshift(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const json rec = record();
        if (!outlined) {
            EXPECT_GT(fabs(rec["transform"]["dz"].get<double>() - H), 1.0) << rec["transform"];
            continue;
        }
        EXPECT_EQ(rec["points"]["left_out"]["masked"].get<long long>(), inside)
            << rec["points"].dump();
        expect_planted_in_intervals(rec);
    }
}

// The transform and its intervals are the same to the last bit on one
// thread and on several.
TEST_F(Points, TheTransformDoesNotDependOnTheThreads)
{
    ASSERT_TRUE(write_utm_csv(dir + "/pts.csv", tracks(0.05)));
    std::string written[2], intervals[2];
    const char *threads[] = {"threads=1", "threads=3"};
    for (int i = 0; i < 2; i++) {
        const support::child_result r =
            elevshift({"points=" + dir + "/pts.csv", "points_crs=EPSG:32633", threads[i],
                       "transform_output=" + dir + "/t.txt", "--overwrite"});
        ASSERT_EQ(r.status, 0) << r.err;
        written[i] = support::read_file(dir + "/t.txt");
        intervals[i] = record()["uncertainty"].dump();
    }
    EXPECT_FALSE(written[0].empty());
    EXPECT_EQ(written[0], written[1]);
    EXPECT_EQ(intervals[0], intervals[1]);
}

// Horn's predictors (p, q: minus the gradient east and north) of the cell
// at (r, c) of the ROWS x COLS values z.
void horn_at(const std::vector<double> &z, int r, int c, double *p, double *q)
{
    auto at = [&](int dr, int dc) { return z[(size_t)(r + dr) * COLS + c + dc]; };
    *p = -((at(-1, 1) + 2 * at(0, 1) + at(1, 1)) - (at(-1, -1) + 2 * at(0, -1) + at(1, -1))) /
         (8 * RES);
    *q = -((at(-1, -1) + 2 * at(-1, 0) + at(-1, 1)) - (at(1, -1) + 2 * at(1, 0) + at(1, 1))) /
         (8 * RES);
}

// The fit's predictors at map position (x, y) of the moving surface z: the
// four cells' about it, blended bilinearly.
void predictors_at(const std::vector<double> &z, double x, double y, double *p, double *q)
{
    const double fc = (x - WEST) / RES - 0.5, fr = (NORTH - y) / RES - 0.5;
    const int c = (int)floor(fc), r = (int)floor(fr);
    const double tx = fc - c, ty = fr - r, w[4] = {(1 - tx) * (1 - ty), tx * (1 - ty),
                                                   (1 - tx) * ty, tx * ty};
    *p = *q = 0.0;
    for (int i = 0; i < 4; i++) {
        double pi, qi;
        horn_at(z, r + i / 2, c + i % 2, &pi, &qi);
        *p += w[i] * pi;
        *q += w[i] * qi;
    }
}

// The slope of the least-squares line of a on b (both centred): the share
// of a predictor with noise that its noise-free part makes up.
double share_of(const std::vector<double> &a, const std::vector<double> &b)
{
    double ma = 0, mb = 0, ab = 0, bb = 0;
    for (size_t i = 0; i < a.size(); i++) {
        ma += a[i] / a.size();
        mb += b[i] / b.size();
    }
    for (size_t i = 0; i < a.size(); i++) {
        ab += (a[i] - ma) * (b[i] - mb);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / bb;
}

// A plane rising east and north, in local coordinates.
double plane(double x, double y) { return 300 + 0.2 * x + 0.1 * y; }

// Noise in every cell of the moving surface makes its slopes, the fit's
// predictors, the terrain's plus noise: each fit recovers only the share of
// the shift that the terrain's part makes up, which the record gives as
// the attenuation of dx and dy (here worked out from the fixture's own
// noise-free and noisy predictors at the points), and the interval widens
// by its predictor_noise part. Clean cells recover all of it; over a plane
// the slopes vary by noise alone, nothing of the shift can be told.
TEST_F(Points, TheShareEachFitRecoversFollowsTheNoiseOfTheMovingCells)
{
    const struct {
        const char *what;
        double (*surface)(double, double);
        double sigma;
    } cases[] = {{"clean terrain", support::terrain, 0.0},
                 {"noisy terrain", support::terrain, 4.0},
                 {"noisy plane", plane, 1.0}};
    const support::tif_spec g = support::tif_grid(ROWS, COLS, WEST, NORTH, RES);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<point> pts = tracks(0.05);
        for (point &pt : pts) {
            const double x = pt.x - WEST, y = pt.y - NORTH;
            pt.z += c.surface(x, y) - support::terrain(x, y);
        }
        ASSERT_TRUE(write_utm_csv(dir + "/pts.csv", pts));
        std::vector<double> clean((size_t)ROWS * COLS), noisy(clean.size());
        unsigned state = 777;
        for (int r = 0; r < ROWS; r++)
            for (int col = 0; col < COLS; col++) {
                const size_t k = (size_t)r * COLS + col;
                clean[k] = c.surface((col + 0.5) * RES - U, -(r + 0.5) * RES - V) + H;
                state = state * 1103515245u + 12345u;
                noisy[k] = clean[k] + c.sigma * 3.46 * (((state >> 8) & 0xffff) / 65535.0 - 0.5);
            }
        ASSERT_TRUE(support::write_map(dir, "mov", support::tif_typed(g, GDT_Float32, true, NAN),
                                       noisy));
        std::vector<double> p[2], q[2];
        for (const point &pt : pts) {
            const double x = pt.x + U, y = pt.y + V;
            if (x < WEST + 3 * RES || x > WEST + (COLS - 3) * RES || y > NORTH - 3 * RES ||
                y < NORTH - (ROWS - 3) * RES)
                continue;
            double pi, qi;
            predictors_at(clean, x, y, &pi, &qi);
            p[0].push_back(pi);
            q[0].push_back(qi);
            predictors_at(noisy, x, y, &pi, &qi);
            p[1].push_back(pi);
            q[1].push_back(qi);
        }
        const double expected[2] = {share_of(p[0], p[1]), share_of(q[0], q[1])};
        const support::child_result r = elevshift(
            {"points=" + dir + "/pts.csv", "points_crs=EPSG:32633", "--overwrite"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json rec = record();
        const char *names[2] = {"dx", "dy"};
        for (int i = 0; i < 2; i++) {
            const json &u = rec["uncertainty"][names[i]];
            EXPECT_NEAR(u["attenuation"].get<double>(), expected[i], 0.08) << u.dump();
            EXPECT_EQ(u["told"].get<bool>(), expected[i] >= 0.1) << u.dump();
            if (c.sigma > 0 && expected[i] >= 0.1) {
                EXPECT_GT(u["half_width"]["predictor_noise"].get<double>(),
                          0.2 * u["half_width"]["sampling"].get<double>())
                    << u.dump();
            }
        }
        if (expected[0] >= 0.1 && expected[1] >= 0.1)
            expect_planted_in_intervals(rec);
    }
}

// Every way of giving no usable point ends the run with a message that
// names the file, and writes no map.
TEST_F(Points, AFileWithoutAUsablePointIsAClearError)
{
    struct bad {
        const char *what, *text, *crs, *message;
    } cases[] = {
        {"empty heights", "x,y,z\n500010,3999990,\n500020,3999980,\n", "EPSG:32633",
         "holds no usable point"},
        {"no system", "x,y,z\n500010,3999990,300\n", NULL, "has no coordinate system"},
        {"no columns", "a,b,c\n1,2,3\n", "EPSG:32633", "no columns x,y,z"},
    };
    for (const bad &c : cases) {
        const std::string path = dir + "/bad.csv";
        ASSERT_TRUE(support::write_file(path, c.text));
        std::vector<std::string> args = {"points=" + path};
        if (c.crs)
            args.push_back(std::string("points_crs=") + c.crs);
        const support::child_result r = elevshift(args);
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(path), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(support::file_exists(dir + "/out.tif")) << c.what;
    }
}

TEST_F(Points, ExactlyOneReferenceIsRequired)
{
    ASSERT_TRUE(write_utm_csv(dir + "/pts.csv", tracks(0.05)));
    const support::child_result both = elevshift({"lidar=ref", "points=" + dir + "/pts.csv"});
    EXPECT_NE(both.status, 0);
    EXPECT_NE(both.err.find("not both"), std::string::npos) << both.err;
    const support::child_result none = elevshift({});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("points="), std::string::npos) << none.err;
}

// Check points held out of the fit are reported before and after, by
// elevshift fitted to the reference map or to points, and by elevalign.
TEST_F(Points, CheckPointsAreReportedBeforeAndAfter)
{
    ASSERT_TRUE(write_utm_csv(dir + "/check.csv", tracks(0.0)));
    ASSERT_TRUE(write_utm_csv(dir + "/pts.csv", tracks(0.05)));
    ASSERT_EQ(support::set_region(REGION_TOOL, dir, {"raster=ref"}).status, 0);
    const std::string check = "check_points=" + dir + "/check.csv";
    const std::string crs = "points_crs=EPSG:32633", rec = "report=" + dir + "/run.json";
    const std::vector<std::string> runs[] = {
        {ELEVSHIFT_BIN, "sfm=mov", "stable_mask=mask", "output=out", "lidar=ref", check, crs, rec},
        {ELEVSHIFT_BIN, "sfm=mov", "stable_mask=mask", "output=out2", "points=" + dir + "/pts.csv",
         check, crs, rec},
        {ELEVALIGN_BIN, "reference=ref", "source=mov", "output=out3", check, crs, rec}};
    for (const std::vector<std::string> &argv : runs) {
        support::child_options opt;
        opt.mapset = dir;
        opt.merge_output = true;
        const support::child_result r = support::run_child(argv, opt);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Check points before:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Check points after :"), std::string::npos) << r.err;
        const json part = record()["check_points"];
        const long long n = part["before"]["count"].get<long long>();
        EXPECT_GT(n, 1000) << part.dump();
        EXPECT_EQ(part["after"]["count"].get<long long>(), n);
        EXPECT_LT(part["after"]["rmse"].get<double>(), 0.25) << part.dump();
        EXPECT_GT(part["before"]["rmse"].get<double>(), 1.0) << part.dump();
        EXPECT_EQ(part["source"], dir + "/check.csv");
    }
}

// The figure of a run on points: a PNG of the page's size, ended whole.
TEST_F(Points, TheFigureIsDrawn)
{
    ASSERT_TRUE(write_utm_csv(dir + "/pts.csv", tracks(0.05)));
    const support::child_result r = elevshift(
        {"points=" + dir + "/pts.csv", "points_crs=EPSG:32633", "plot=" + dir + "/run.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = support::read_file(dir + "/run.png");
    int width = 0, height = 0;
    ASSERT_TRUE(support::png_size(png, &width, &height));
    EXPECT_EQ(width, 1800);
    EXPECT_EQ(height, 1200);
    const std::string end_chunk("IEND\xae\x42\x60\x82", 8);
    EXPECT_EQ(png.substr(png.size() - end_chunk.size()), end_chunk);
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    GDALAllRegister();
    return RUN_ALL_TESTS();
}
