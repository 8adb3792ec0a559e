/* Raster access in-process: round trips, resampling into the region (by
 * the nearest cell, bilinear, from another coordinate system, against
 * gdalwarp), nulls, refusals, atomic replacement and history. */
#include <math.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <cpl_conv.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include "mapset_main.h"
#include "support.h"
#include "gis.h"
#include "internal.h"
#include "raster.h"
#include "hg_memory.h"
#include "hg_maps.h"
#include "hg_load.h"

namespace {

struct Cell_head grid(double west, double north, double res, int rows, int cols, int crs = 0)
{
    struct Cell_head w = {};
    w.west = west;
    w.north = north;
    w.ns_res = w.ew_res = res;
    w.rows = rows;
    w.cols = cols;
    w.east = west + res * cols;
    w.south = north - res * rows;
    w.crs = crs;
    return w;
}

std::string map_path(const char *name) { return support::test_mapset() + "/" + name + ".tif"; }

std::vector<double> read_all_d(const char *name, int values = HG_BY_CELL_TYPE)
{
    int fd = hg_open_old_as(name, "", values);
    std::vector<double> all;
    double *row = Rast_allocate_d_buf();
    for (int r = 0; r < Rast_window_rows(); r++) {
        Rast_get_d_row(fd, row, r);
        all.insert(all.end(), row, row + Rast_window_cols());
    }
    Rast_close(fd);
    G_free(row);
    return all;
}

/* 4 x 4 map of 10-unit cells at (0, 40), value = 10 * row + col, of the
 * given cell type; with a hole, cell (3, 3) is null. */
void write_numbered_map(const char *name, int epsg = 32633, GDALDataType type = GDT_Float32,
                        bool hole = false)
{
    std::vector<double> v;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            v.push_back(hole && r == 3 && c == 3 ? -9999 : 10 * r + c);
    EXPECT_TRUE(
        support::write_tif(map_path(name), {4, 4, 0, 40, 10, 10, epsg, type, hole, -9999}, v))
        << map_path(name);
}

void use_map_region(const char *name)
{
    struct Cell_head hd;
    Rast_get_cellhd(name, "", &hd);
    Rast_set_window(&hd);
}

TEST(RasterRoundTrip, FloatAndIntegerMapsKeepValuesNullsAndGrid)
{
    struct Cell_head w = grid(1000, 2000, 2.5, 3, 4);
    Rast_set_window(&w);
    const float fvals[12] = {1.5f, -2.25f, 0, NAN, 1e30f, -0.0f, 7, 8, 9, 10, NAN, 12};
    const int32_t ivals[12] = {1, -2, 0, RASTER_INT32_NULL, 2147483647, -2147483647, 7, 8, 9, 10, RASTER_INT32_NULL, 12};
    int ff = Rast_open_new("rt_float", RASTER_FLOAT32);
    int fi = Rast_open_new("rt_int", RASTER_INT32);
    for (int r = 0; r < 3; r++) {
        Rast_put_row(ff, fvals + 4 * r, RASTER_FLOAT32);
        Rast_put_row(fi, ivals + 4 * r, RASTER_INT32);
    }
    Rast_close(ff);
    Rast_close(fi);

    std::vector<double> f = read_all_d("rt_float");
    std::vector<double> i = read_all_d("rt_int");
    for (int k = 0; k < 12; k++) {
        if (isnan(fvals[k]))
            EXPECT_TRUE(isnan(f[k])) << k;
        else
            EXPECT_EQ(f[k], (double)fvals[k]) << k;
        if (ivals[k] == RASTER_INT32_NULL)
            EXPECT_TRUE(isnan(i[k])) << k;
        else
            EXPECT_EQ(i[k], (double)ivals[k]) << k;
    }

    GDALDatasetH ds = GDALOpen(map_path("rt_int").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    double gt[6];
    GDALGetGeoTransform(ds, gt);
    EXPECT_EQ(gt[0], 1000);
    EXPECT_EQ(gt[3], 2000);
    EXPECT_EQ(gt[1], 2.5);
    EXPECT_EQ(gt[5], -2.5);
    GDALRasterBandH b = GDALGetRasterBand(ds, 1);
    EXPECT_EQ(GDALGetRasterDataType(b), GDT_Int32);
    int has = 0;
    EXPECT_EQ(GDALGetRasterNoDataValue(b, &has), -2147483648.0);
    EXPECT_TRUE(has);
    GDALClose(ds);
}

TEST(RasterRead, IntegerRowsTruncateTowardZeroAndNullWhatDoesNotFit)
{
    std::vector<double> v = {2.7, -2.7, NAN, 3e9, -3e9, INFINITY, 2147483647.0, -0.5};
    EXPECT_TRUE(
        support::write_tif(map_path("trunc"), {1, 8, 0, 1, 1, 1, 0, GDT_Float64, false, 0}, v))
        << map_path("trunc");
    use_map_region("trunc");
    int fd = Rast_open_old("trunc", "");
    int32_t *row = Rast_allocate_c_buf();
    Rast_get_c_row(fd, row, 0);
    Rast_close(fd);
    const int32_t want[8] = {2, -2, RASTER_INT32_NULL, RASTER_INT32_NULL, RASTER_INT32_NULL,
                             RASTER_INT32_NULL, 2147483647, 0};
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(row[k], want[k]) << k;
    G_free(row);
}

TEST(RasterRead, NodataValueMaskAndNaNAreNull)
{
    /* Int16 with nodata -9999; Float32 where the nodata collides with a
     * float rounding of the stored value. */
    EXPECT_TRUE(support::write_tif(map_path("nd16"), {1, 3, 0, 1, 1, 1, 0, GDT_Int16, true, -9999},
                                   {5, -9999, 0}))
        << map_path("nd16");
    EXPECT_TRUE(support::write_tif(
        map_path("nd32"), {1, 3, 0, 1, 1, 1, 0, GDT_Float32, true, 3.4e38}, {3.4e38, NAN, 1.0}))
        << map_path("nd32");
    use_map_region("nd16");
    std::vector<double> a = read_all_d("nd16");
    EXPECT_EQ(a[0], 5);
    EXPECT_TRUE(isnan(a[1]));
    EXPECT_EQ(a[2], 0);
    std::vector<double> b = read_all_d("nd32");
    EXPECT_TRUE(isnan(b[0]));
    EXPECT_TRUE(isnan(b[1]));
    EXPECT_EQ(b[2], 1.0);

    /* A per-dataset mask band marks the middle cell invalid. */
    EXPECT_TRUE(support::write_tif(map_path("masked"), {1, 3, 0, 1, 1, 1, 0, GDT_Float32, false, 0},
                                   {1, 2, 3}))
        << map_path("masked");
    GDALDatasetH ds = GDALOpen(map_path("masked").c_str(), GA_Update);
    ASSERT_EQ(GDALCreateDatasetMaskBand(ds, GMF_PER_DATASET), CE_None);
    GDALRasterBandH m = GDALGetMaskBand(GDALGetRasterBand(ds, 1));
    unsigned char mv[3] = {255, 0, 255};
    ASSERT_EQ(GDALRasterIO(m, GF_Write, 0, 0, 3, 1, mv, 3, 1, GDT_Byte, 0, 0), CE_None);
    GDALClose(ds);
    std::vector<double> c = read_all_d("masked");
    EXPECT_EQ(c[0], 1);
    EXPECT_TRUE(isnan(c[1]));
    EXPECT_EQ(c[2], 3);
}

/* Region cells against the numbered map (-1 = null). */
struct resample_case {
    const char *what;
    double west, north, res;
    int rows, cols;
    std::vector<double> want; /* -1 = null */
};

void PrintTo(const resample_case &c, std::ostream *os) { *os << c.what; }

class NearestNeighbour : public ::testing::TestWithParam<resample_case> {};

void expect_cells(const resample_case &c, const std::vector<double> &got)
{
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t k = 0; k < got.size(); k++) {
        if (c.want[k] < 0)
            EXPECT_TRUE(isnan(got[k])) << c.what << " cell " << k << ": " << got[k];
        else
            EXPECT_NEAR(got[k], c.want[k], 1e-12) << c.what << " cell " << k;
    }
}

void use_grid(const char *map, const resample_case &c)
{
    struct Cell_head hd;
    Rast_get_cellhd(map, "", &hd);
    struct Cell_head w = grid(c.west, c.north, c.res, c.rows, c.cols, hd.crs);
    Rast_set_window(&w);
}

/* Categories: each region cell takes the map cell that contains its
 * centre. */
TEST_P(NearestNeighbour, RegionCellsTakeTheMapCellUnderTheirCentre)
{
    const resample_case &c = GetParam();
    write_numbered_map("numbered");
    use_grid("numbered", c);
    expect_cells(c, read_all_d("numbered", HG_CATEGORICAL));
}

INSTANTIATE_TEST_SUITE_P(
    Regions, NearestNeighbour,
    ::testing::Values(
        resample_case{"same grid", 0, 40, 10, 2, 2, {0, 1, 10, 11}},
        /* centres at 10 and 30 fall in map columns 1 and 3 */
        resample_case{"coarser", 0, 40, 20, 2, 2, {11, 13, 31, 33}},
        resample_case{"finer", 0, 40, 5, 2, 4, {0, 0, 1, 1, 0, 0, 1, 1}},
        /* shifted 4 units east and 6 south: centres at 9, 19 and 29, 19 */
        resample_case{"offset", 4, 34, 10, 2, 2, {10, 11, 20, 21}},
        resample_case{"partly outside", -20, 50, 10, 2, 4, {-1, -1, -1, -1, -1, -1, 0, 1}}),
    support::case_namer());

/* Continuous values: each region cell takes the bilinear interpolation
 * of the four map cells around its centre. The numbered map is linear,
 * so a cell's value tells where its centre fell: 10 * frow + fcol. Its
 * cell (3, 3) is null. */
class Bilinear : public ::testing::TestWithParam<resample_case> {};

TEST_P(Bilinear, RegionCellsInterpolateTheFourMapCellsAroundTheirCentre)
{
    const resample_case &c = GetParam();
    write_numbered_map("holed", 32633, GDT_Float32, true);
    use_grid("holed", c);
    expect_cells(c, read_all_d("holed", HG_CONTINUOUS));
}

const double THIRD = 10.0 / 3;

INSTANTIATE_TEST_SUITE_P(
    Regions, Bilinear,
    ::testing::Values(
        /* centres a third of a cell east and south of the map's; the
         * last one needs the null cell */
        resample_case{"a third of a cell off",
                      THIRD,
                      40 - THIRD,
                      10,
                      3,
                      3,
                      {11. / 3, 14. / 3, 17. / 3, 41. / 3, 44. / 3, 47. / 3, 71. / 3, 74. / 3, -1}},
        /* centres at fractional columns and rows -0.25, 0.25, 0.75, 1.25:
         * less than half a map cell from the edge is null */
        resample_case{"finer", 0, 40, 5, 2, 4, {-1, -1, -1, -1, -1, 2.75, 3.25, 3.75}},
        resample_case{"coarser", 0, 40, 20, 2, 2, {5.5, 7.5, 25.5, -1}},
        /* on the map's grid lines the cells are read as they are: the
         * null cell does not spread */
        resample_case{"whole cells away", 20, 20, 10, 2, 2, {22, 23, 32, -1}},
        resample_case{"partly outside", -5, 40, 10, 1, 3, {-1, 0.5, 1.5}}),
    support::case_namer());

/* A map read as the program says (heights continuous, masks categorical)
 * or, when it does not, by its cell type. */
TEST(RasterRead, WhatAMapHoldsDecidesHowItIsResampled)
{
    write_numbered_map("as_float", 32633, GDT_Float32);
    write_numbered_map("as_int16", 32633, GDT_Int16);
    std::vector<double> stripe;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            stripe.push_back(c == 1);
    EXPECT_TRUE(support::write_tif(map_path("stripe"),
                                   {4, 4, 0, 40, 10, 10, 32633, GDT_Float32, false, 0}, stripe))
        << map_path("stripe");
    const resample_case third = {"third", THIRD, 40 - THIRD, 10, 1, 3, {}};
    use_grid("as_float", third);
    const std::vector<double> nearest = {0, 1, 2};
    const std::vector<double> bilinear = {11. / 3, 14. / 3, 17. / 3};
    for (const char *map : {"as_float", "as_int16"}) {
        expect_cells({map, 0, 0, 0, 1, 3, nearest}, read_all_d(map, HG_CATEGORICAL));
        expect_cells({map, 0, 0, 0, 1, 3, bilinear}, read_all_d(map, HG_CONTINUOUS));
        double *heights = hg_load_map_d(map);
        expect_cells({map, 0, 0, 0, 1, 3, bilinear}, std::vector<double>(heights, heights + 3));
        G_free(heights);
    }
    expect_cells({"float by type", 0, 0, 0, 1, 3, bilinear}, read_all_d("as_float"));
    expect_cells({"integer by type", 0, 0, 0, 1, 3, nearest}, read_all_d("as_int16"));
    /* Blending would set the mask beside the stripe. */
    unsigned char *mask = hg_load_mask("stripe");
    EXPECT_EQ(mask[0], 0);
    EXPECT_EQ(mask[1], 1);
    EXPECT_EQ(mask[2], 0);
    G_free(mask);
}

/* ---- against gdalwarp ---- */

/* Smooth heights that are not linear in either direction. */
double terrain(double x, double y)
{
    return 300 + 80 * sin(x / 700) * cos(y / 500) + 30 * sin((x + 2 * y) / 230);
}

/* A Float32 map of `terrain` at the centres of its cells, in the units of
 * its system; geographic maps take the terrain at their UTM 33N
 * coordinates. */
void write_terrain_map(const char *name, const support::tif_spec &spec)
{
    OGRSpatialReferenceH from = OSRNewSpatialReference(NULL), to = OSRNewSpatialReference(NULL);
    OSRImportFromEPSG(from, spec.epsg);
    OSRImportFromEPSG(to, 32633);
    OSRSetAxisMappingStrategy(from, OAMS_TRADITIONAL_GIS_ORDER);
    OSRSetAxisMappingStrategy(to, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH ct = OCTNewCoordinateTransformation(from, to);
    std::vector<double> v;
    for (int r = 0; r < spec.rows; r++)
        for (int c = 0; c < spec.cols; c++) {
            double x = spec.west + (c + 0.5) * spec.ew_res, y = spec.north - (r + 0.5) * spec.ns_res;
            OCTTransform(ct, 1, &x, &y, NULL);
            v.push_back(terrain(x, y));
        }
    OCTDestroyCoordinateTransformation(ct);
    OSRDestroySpatialReference(from);
    OSRDestroySpatialReference(to);
    EXPECT_TRUE(support::write_tif(map_path(name), spec, v)) << map_path(name);
}

/* gdalwarp of map NAME onto the region in force, with exact transforms
 * and double-precision arithmetic; NaN where it gives no value. */
std::vector<double> gdalwarp_onto_region(const char *name, const char *method)
{
    const struct Cell_head *w = hostgis_current_window();
    char te[4][32], ts[2][16];
    snprintf(te[0], sizeof te[0], "%.17g", w->west);
    snprintf(te[1], sizeof te[1], "%.17g", w->south);
    snprintf(te[2], sizeof te[2], "%.17g", w->east);
    snprintf(te[3], sizeof te[3], "%.17g", w->north);
    snprintf(ts[0], sizeof ts[0], "%d", w->cols);
    snprintf(ts[1], sizeof ts[1], "%d", w->rows);
    const char *argv[] = {"-of", "MEM", "-r", method, "-et", "0", "-wt", "Float64", "-ot",
                          "Float64", "-dstnodata", "nan", "-t_srs", hg_crs_wkt(w->crs), "-te",
                          te[0], te[1], te[2], te[3], "-ts", ts[0], ts[1], NULL};
    GDALWarpAppOptions *options = GDALWarpAppOptionsNew((char **)argv, NULL);
    GDALDatasetH src = GDALOpen(map_path(name).c_str(), GA_ReadOnly);
    int failed = 0;
    GDALDatasetH out = GDALWarp("", NULL, 1, &src, options, &failed);
    GDALWarpAppOptionsFree(options);
    std::vector<double> v((size_t)w->rows * w->cols, NAN);
    EXPECT_TRUE(out && !failed);
    if (out) {
        EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(out, 1), GF_Read, 0, 0, w->cols, w->rows, v.data(),
                               w->cols, w->rows, GDT_Float64, 0, 0),
                  CE_None);
    }
    GDALClose(out);
    GDALClose(src);
    return v;
}

/* The host's handle of the system of an EPSG code. */
int crs_of_epsg(int epsg)
{
    OGRSpatialReferenceH srs = OSRNewSpatialReference(NULL);
    OSRImportFromEPSG(srs, epsg);
    char *wkt = NULL;
    OSRExportToWkt(srs, &wkt);
    const int crs = hostgis_intern_crs(wkt);
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    return crs;
}

struct Cell_head region_of(double west, double north, double ew, double ns, int rows, int cols,
                           int epsg)
{
    struct Cell_head w = grid(west, north, ew, rows, cols, crs_of_epsg(epsg));
    w.ns_res = ns;
    w.south = north - ns * rows;
    return w;
}

struct warp_case {
    const char *what;
    support::tif_spec map;
    struct Cell_head region;
    double tolerance; /* of a value */
    double flips;     /* share of nearest cells that may differ: a centre
                       * within the tolerance of positions from the edge
                       * of a map cell */
};

void PrintTo(const warp_case &c, std::ostream *os) { *os << c.what; }

class AgainstGdalwarp : public ::testing::TestWithParam<warp_case> {};

/* Wherever the four map cells around a region cell's centre lie inside
 * the map (which gdalwarp renormalises over, at its edges), bilinear
 * reading is gdalwarp's bilinear, up to the interpolation of positions
 * along the rows of a map in another system; categories are gdalwarp's
 * nearest. (gdalwarp widens its kernel where the map is finer than the
 * region: the cases are not finer.) */
TEST_P(AgainstGdalwarp, BilinearAndNearestReadingAsGdalwarpResamples)
{
    const warp_case &c = GetParam();
    write_terrain_map("terrain", c.map);
    support::tif_spec numbered_spec = c.map;
    numbered_spec.type = GDT_Int32;
    std::vector<double> numbers;
    for (int k = 0; k < c.map.rows * c.map.cols; k++)
        numbers.push_back(k);
    EXPECT_TRUE(support::write_tif(map_path("cells"), numbered_spec, numbers)) << map_path("cells");
    struct Cell_head w = c.region;
    Rast_set_window(&w);

    const std::vector<double> ours = read_all_d("terrain", HG_CONTINUOUS);
    const std::vector<double> theirs = gdalwarp_onto_region("terrain", "bilinear");
    size_t compared = 0;
    double worst = 0;
    for (size_t k = 0; k < ours.size(); k++) {
        if (isnan(ours[k]))
            continue;
        compared++;
        worst = fmax(worst, fabs(ours[k] - theirs[k]));
    }
    EXPECT_GT(compared, ours.size() / 2);
    EXPECT_LE(worst, c.tolerance);

    const std::vector<double> nearest = read_all_d("cells", HG_CATEGORICAL);
    const std::vector<double> gdal_nearest = gdalwarp_onto_region("cells", "near");
    size_t same = 0, both = 0;
    for (size_t k = 0; k < nearest.size(); k++) {
        if (isnan(nearest[k]) || isnan(gdal_nearest[k]))
            continue;
        both++;
        same += nearest[k] == gdal_nearest[k];
    }
    EXPECT_GT(both, nearest.size() / 2);
    EXPECT_GE(same, both - (size_t)(c.flips * both));
}

INSTANTIATE_TEST_SUITE_P(
    Maps, AgainstGdalwarp,
    ::testing::Values(
        warp_case{"same cells a fraction off",
                  {40, 40, 500000, 4600000, 30, 30, 32633, GDT_Float32, false, 0},
                  region_of(500000 + 10, 4600000 - 12, 30, 30, 38, 38, 32633),
                  1e-9,
                  0},
        warp_case{"coarser map, other cells each way",
                  {40, 40, 500000, 4600000, 30, 40, 32633, GDT_Float32, false, 0},
                  region_of(500007, 4599995, 11, 17, 90, 100, 32633),
                  1e-9,
                  0},
        /* cells of about 77 x 111 m in longitude and latitude against
         * 30 m cells of UTM 33N */
        warp_case{"geographic map, UTM region",
                  {40, 40, 14.9, 46.03, 0.001, 0.001, 4326, GDT_Float32, false, 0},
                  region_of(492600, 5096800, 30, 30, 80, 80, 32633),
                  0.005,
                  0.001}),
    support::case_namer());

/* The rows held while a map is read stay within what the memory check
 * counts for it: a map far finer than the region, and one whose rows
 * slant across the region's. */
TEST(RasterRead, RowsHeldWithinWhatTheMemoryCheckCounts)
{
    const struct {
        const char *what;
        support::tif_spec map;
        struct Cell_head region;
    } cases[] = {
        {"finer", {600, 900, 500000, 4600000, 1, 1, 32633, GDT_Float64, false, 0},
         region_of(500000.3, 4599999.7, 9, 9, 60, 90, 32633)},
        /* three degrees east of the zone's meridian: its rows slant by
         * two degrees across the region's */
        {"geographic", {300, 400, 17.9, 46.03, 0.0002, 0.0001, 4326, GDT_Float32, false, 0},
         region_of(725500, 5101000, 10, 10, 250, 250, 32633)},
    };
    for (const auto &c : cases) {
        write_terrain_map("held", c.map);
        struct Cell_head w = c.region;
        Rast_set_window(&w);
        const int fd = hg_open_old_as("held", "", HG_CONTINUOUS);
        const int64_t counted = hostgis_map_read_bytes(fd);
        double *row = Rast_allocate_d_buf();
        size_t most = 0;
        for (int r = 0; r < w.rows; r++) {
            Rast_get_d_row(fd, row, r);
            const map_slot &s = hostgis_slot(fd);
            most = std::max(most, s.chunk_f.size() * 4 + s.chunk_d.size() * 8 + s.chunk_mask.size());
        }
        G_free(row);
        Rast_close(fd);
        EXPECT_LE((int64_t)most, counted) << c.what;
        EXPECT_GT(most, 0u) << c.what;
    }
}

/* Whole maps: every null cell is the one quiet NaN, whatever NaN the map
 * held or whatever its nodata value; a mask cell is set where the value,
 * read as a double, is neither null nor zero. */
TEST(RasterLoad, NullsAreTheOneQuietNaNAndMasksTakeEveryNonZeroValue)
{
    uint64_t payload = 0xFFF0000000000123ULL; /* a negative signalling NaN */
    double odd;
    memcpy(&odd, &payload, sizeof odd);
    EXPECT_TRUE(support::write_tif(map_path("whole"), {1, 6, 0, 1, 1, 1, 0, GDT_Float64, true, 1.0},
                                   {0.0, -3.25, odd, 1.0, 0.5, 3e9}))
        << map_path("whole");
    use_map_region("whole");
    double *v = hg_load_map_d("whole");
    EXPECT_EQ(v[0], 0.0);
    EXPECT_FALSE(signbit(v[0]));
    EXPECT_EQ(v[1], -3.25);
    for (int i : {2, 3}) {
        uint64_t bits;
        memcpy(&bits, &v[i], sizeof bits);
        EXPECT_EQ(bits, 0x7FF8000000000000ULL) << i;
    }
    EXPECT_EQ(v[4], 0.5);
    EXPECT_EQ(v[5], 3e9);
    G_free(v);

    /* 0.5 and 3e9 are set: read as integers they would be 0 and out of
     * range. */
    const unsigned char set[6] = {0, 1, 0, 0, 1, 1};
    unsigned char *m = hg_load_mask("whole");
    EXPECT_EQ(memcmp(m, set, sizeof set), 0);
    G_free(m);
}

/* A whole map in memory holds the cells its rows give, nulls as the one
 * quiet NaN, and a mask read as doubles is set where they are neither null
 * nor zero, whether the map is read straight from GDAL in requests of many
 * rows (a map on the grid without a mask band) or row by row. */
TEST(RasterLoad, WholeMapsHoldWhatTheirRowsGive)
{
    EXPECT_TRUE(support::write_tif(map_path("int16"), {1, 3, 0, 1, 1, 1, 0, GDT_Int16, true, -9999},
                                   {5, -9999, 0}))
        << map_path("int16");
    EXPECT_TRUE(support::write_tif(
        map_path("float32"), {1, 3, 0, 1, 1, 1, 0, GDT_Float32, true, 3.4e38}, {3.4e38, NAN, 1.0}))
        << map_path("float32");
    EXPECT_TRUE(support::write_tif(map_path("masked"), {1, 3, 0, 1, 1, 1, 0, GDT_Float32, false, 0},
                                   {1, 2, 3}))
        << map_path("masked");
    GDALDatasetH ds = GDALOpen(map_path("masked").c_str(), GA_Update);
    ASSERT_EQ(GDALCreateDatasetMaskBand(ds, GMF_PER_DATASET), CE_None);
    unsigned char invalid_middle[3] = {255, 0, 255};
    ASSERT_EQ(GDALRasterIO(GDALGetMaskBand(GDALGetRasterBand(ds, 1)), GF_Write, 0, 0, 3, 1,
                           invalid_middle, 3, 1, GDT_Byte, 0, 0),
              CE_None);
    GDALClose(ds);
    /* Rows of 160 000 bytes as doubles: more than one request of rows. */
    const int rows = 430, cols = 20000;
    std::vector<double> tall((size_t)rows * cols);
    for (size_t k = 0; k < tall.size(); k++)
        tall[k] = k % 97 == 1 ? -9999 : (double)(k % 1000) + 0.25;
    EXPECT_TRUE(support::write_tif(
        map_path("tall"), {rows, cols, 0, (double)rows, 1, 1, 0, GDT_Float32, true, -9999}, tall))
        << map_path("tall");

    for (const char *map : {"int16", "float32", "masked", "tall"}) {
        use_map_region(map);
        std::vector<double> by_rows = read_all_d(map, HG_CONTINUOUS);
        double *whole = hg_load_map_d(map);
        size_t differ = 0;
        for (size_t k = 0; k < by_rows.size(); k++) {
            uint64_t bits;
            memcpy(&bits, &whole[k], sizeof bits);
            const bool same = isnan(by_rows[k]) ? bits == 0x7FF8000000000000ULL
                                                : whole[k] == by_rows[k];
            differ += !same;
        }
        EXPECT_EQ(differ, 0u) << map;
        EXPECT_TRUE(isnan(whole[1])) << map;
        G_free(whole);
        unsigned char *mask = hg_load_mask(map);
        size_t wrong = 0;
        for (size_t k = 0; k < by_rows.size(); k++)
            wrong += mask[k] != (!isnan(by_rows[k]) && by_rows[k] != 0.0);
        EXPECT_EQ(wrong, 0u) << map;
        G_free(mask);
    }
}

TEST(RasterRefusals, UntransformableCrsRotationAndMissingMapsAreFatalNamingTheMap)
{
    write_numbered_map("utm", 32633);
    write_numbered_map("local", 0);
    GDALDatasetH local = GDALOpen(map_path("local").c_str(), GA_Update);
    GDALSetProjection(local, "LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]");
    GDALClose(local);
    use_map_region("utm");
    EXPECT_EXIT(Rast_open_old("local", ""), ::testing::ExitedWithCode(1),
                "ERROR: Raster map <local> is in a coordinate reference system that cannot be "
                "transformed into the region's");

    write_numbered_map("rotated");
    GDALDatasetH ds = GDALOpen(map_path("rotated").c_str(), GA_Update);
    double gt[6] = {0, 10, 1, 40, 1, -10};
    GDALSetGeoTransform(ds, gt);
    GDALClose(ds);
    EXPECT_EXIT(Rast_open_old("rotated", ""), ::testing::ExitedWithCode(1),
                "ERROR: Raster map <rotated> has a rotated or sheared grid");

    EXPECT_EXIT(Rast_open_old("no_such_map", ""), ::testing::ExitedWithCode(1),
                "ERROR: Raster map <no_such_map> not found");
    EXPECT_EXIT(Rast_open_new("../escape", RASTER_FLOAT32), ::testing::ExitedWithCode(1),
                "Illegal raster map name <../escape>");

    FILE *f = fopen(map_path("not_a_tiff").c_str(), "w");
    fputs("hello", f);
    fclose(f);
    EXPECT_EXIT(Rast_open_old("not_a_tiff", ""), ::testing::ExitedWithCode(1),
                "ERROR: Cannot open raster map <not_a_tiff>");
}

TEST(RasterSearchPath, CurrentMapsetFirstThenOrvanePath)
{
    std::string other = support::make_temp_dir("hostgis_test");
    EXPECT_TRUE(support::write_tif(other + "/elsewhere.tif",
                                   {1, 1, 0, 1, 1, 1, 0, GDT_Float32, false, 0}, {5}))
        << other + "/elsewhere.tif";
    setenv("ORVANE_PATH", ("/nonexistent:" + other).c_str(), 1);
    EXPECT_STREQ(G_find_raster2("elsewhere", ""), other.c_str());
    EXPECT_EQ(G_find_raster2("elsewhere", G_mapset()), nullptr);
    EXPECT_TRUE(support::write_tif(map_path("elsewhere"),
                                   {1, 1, 0, 1, 1, 1, 0, GDT_Float32, false, 0}, {6}))
        << map_path("elsewhere");
    EXPECT_STREQ(G_find_raster2("elsewhere", ""), G_mapset());
    unsetenv("ORVANE_PATH");
    EXPECT_EQ(system(("rm -rf '" + other + "'").c_str()), 0);
}

void write_rows(const char *name, int rows_to_write, float value)
{
    int fd = Rast_open_new(name, RASTER_FLOAT32);
    float *row = Rast_allocate_f_buf();
    for (int c = 0; c < Rast_window_cols(); c++)
        row[c] = value;
    for (int r = 0; r < rows_to_write; r++)
        Rast_put_row(fd, row, RASTER_FLOAT32);
    Rast_close(fd);
    G_free(row);
}

int count_temp_files(const std::string &mapset, const char *name)
{
    std::string cmd = "ls -a '" + mapset + "' | grep -c '^\\." + name + "\\.tif\\.tmp-'";
    FILE *p = popen(cmd.c_str(), "r");
    int n = 0;
    if (fscanf(p, "%d", &n) != 1)
        n = -1;
    pclose(p);
    return n;
}

TEST(RasterReplacement, AFailedOrKilledWriterLeavesTheOldMapIntact)
{
    std::string mapset = support::make_temp_dir("hostgis_test");
    ASSERT_EQ(support::run_in(mapset,
                              {REGION_TOOL, "north=100", "south=0", "east=100", "west=0", "res=1"})
                  .status,
              0);
    ASSERT_EQ(support::run_in(mapset, {PROBE_MODULE, "need=x", "out=precious", "x=1"}).status, 0);
    std::string path = mapset + "/precious.tif";
    std::string before = support::read_file(path);

    support::child_result shortmap = support::run_in(
        mapset, {PROBE_MODULE, "need=x", "out=precious", "x=2", "rows=50", "--overwrite"});
    EXPECT_EQ(shortmap.status, 1);
    EXPECT_NE(shortmap.err.find("ERROR: Raster map <precious>: 50 of 100 rows written"), std::string::npos) << shortmap.err;
    EXPECT_EQ(support::read_file(path), before);
    EXPECT_EQ(count_temp_files(mapset, "precious"), 0);

    support::child_result killed = support::run_in(
        mapset, {PROBE_MODULE, "need=x", "out=precious", "x=3", "-d", "--overwrite"});
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_EQ(support::read_file(path), before);
    EXPECT_EQ(count_temp_files(mapset, "precious"), 1);
    support::child_result listed =
        support::run_in(mapset, {PROBE_MODULE, "need=x", "in=.precious.tif"});
    EXPECT_EQ(listed.status, 1) << "a temporary file must never be usable as a map";

    ASSERT_EQ(
        support::run_in(mapset, {PROBE_MODULE, "need=x", "out=precious", "x=4", "--overwrite"})
            .status,
        0);
    EXPECT_EQ(count_temp_files(mapset, "precious"), 0);
    EXPECT_NE(support::read_file(path), before);
    EXPECT_EQ(system(("rm -rf '" + mapset + "'").c_str()), 0);
}

TEST(RasterReplacement, AFullDiskIsFatalWithGdalsReasonAndKeepsTheOldMap)
{
    std::string mapset = support::make_temp_dir("hostgis_test");
    if (geteuid() != 0 || system(("mount -t tmpfs -o size=300k tmpfs '" + mapset + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    ASSERT_EQ(support::run_in(
                  mapset, {REGION_TOOL, "north=1000", "south=0", "east=1000", "west=0", "res=1"})
                  .status,
              0);
    ASSERT_EQ(support::run_in(mapset, {PROBE_MODULE, "need=x", "out=full", "x=1"}).status, 0);
    std::string before = support::read_file(mapset + "/full.tif");
    support::child_result r =
        support::run_in(mapset, {PROBE_MODULE, "need=x", "out=full", "-r", "--overwrite"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Cannot write raster map <full>: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(support::read_file(mapset + "/full.tif"), before);
    EXPECT_EQ(count_temp_files(mapset, "full"), 0);
    EXPECT_EQ(system(("umount '" + mapset + "' && rmdir '" + mapset + "'").c_str()), 0);
}

/* The new map's data reach the disk before the rename makes them the map,
 * and the rename reaches it after: a power cut leaves the earlier map or
 * the whole new one, never an empty file under the name. Seen through the
 * system calls of a real run. */
TEST(RasterReplacement, SyncedBeforeTheRenameAndTheDirectoryAfter)
{
    std::string mapset = support::make_temp_dir("hostgis_test");
    ASSERT_EQ(support::run_in(mapset,
                              {REGION_TOOL, "north=300", "south=0", "east=300", "west=0", "res=1"})
                  .status,
              0);
    const std::string log = mapset + "/strace.log";
    /* Only the main thread, which opens, syncs and renames: no calls of
     * other threads interleave with its own. A leak checker cannot stop the
     * threads of a traced process, so under the sanitizers it is off. */
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string no_leak_check =
        std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
    support::child_result r =
        support::run_in(mapset, {"/usr/bin/strace", "-o", log, "-E", no_leak_check, "-e",
                                 "trace=openat,fsync,fdatasync,rename,renameat,renameat2",
                                 PROBE_MODULE, "need=x", "out=synced"});
    if (r.status != 0 && r.err.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "strace cannot trace here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> calls;
    std::istringstream in(support::read_file(log));
    for (std::string line; std::getline(in, line);)
        calls.push_back(line);
    auto result_of = [](const std::string &call) { return call.substr(call.rfind("= ") + 2); };
    size_t open = 0, rename = 0;
    while (open < calls.size() && (calls[open].find("/.synced.tif.tmp-") == std::string::npos ||
                                   calls[open].find("O_CREAT|O_EXCL") == std::string::npos))
        open++;
    while (rename < calls.size() && calls[rename].find("rename") != 0)
        rename++;
    ASSERT_LT(open, calls.size()) << "no exclusive temporary file";
    ASSERT_LT(rename, calls.size()) << "no rename";
    EXPECT_NE(calls[rename].find("/synced.tif\")"), std::string::npos) << calls[rename];
    const std::string file_sync = "fsync(" + result_of(calls[open]) + ")";
    bool file_synced = false;
    for (size_t k = open + 1; k < rename; k++)
        file_synced = file_synced || calls[k].find(file_sync) == 0;
    EXPECT_TRUE(file_synced) << "the new map is not synced before its rename";
    bool directory_synced = false;
    for (size_t k = rename + 1; k + 1 < calls.size(); k++)
        if (calls[k].find("\"" + mapset + "\", O_RDONLY") != std::string::npos &&
            calls[k].find("O_DIRECTORY") != std::string::npos)
            directory_synced = directory_synced || calls[k + 1].find("fsync(" + result_of(calls[k]) + ")") == 0;
    EXPECT_TRUE(directory_synced) << "the mapset is not synced after the rename";
    EXPECT_EQ(system(("rm -rf '" + mapset + "'").c_str()), 0);
}

/* New maps take the codec ORVANE_COMPRESS names, in any case, ZSTD when it
 * is unset or empty, and keep every value; anything else stops a program
 * at its start, before any work. */
TEST(RasterWrite, CodecOfNewMapsFromTheEnvironment)
{
    std::string mapset = support::make_temp_dir("hostgis_test");
    ASSERT_EQ(support::run_in(mapset,
                              {REGION_TOOL, "north=300", "south=0", "east=300", "west=0", "res=1"})
                  .status,
              0);
    const struct {
        const char *value;
        const char *compression; /* as GDAL reports it; NULL: none */
        const char *predictor;
    } codecs[] = {{NULL, "ZSTD", "3"},    {"", "ZSTD", "3"},     {"ZSTD", "ZSTD", "3"},
                  {"deflate", "DEFLATE", "3"}, {"LZW", "LZW", "3"}, {"NONE", NULL, NULL}};
    std::vector<double> first;
    for (const auto &c : codecs) {
        const std::string label = c.value ? c.value : "(unset)";
        std::vector<std::string> env;
        if (c.value)
            env.push_back(std::string("ORVANE_COMPRESS=") + c.value);
        support::child_result r = support::run_in(
            mapset, {PROBE_MODULE, "need=x", "out=coded", "-r", "--overwrite"}, env);
        ASSERT_EQ(r.status, 0) << label << r.err;
        GDALDatasetH ds = GDALOpen((mapset + "/coded.tif").c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr) << label;
        const char *compression = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
        const char *predictor = GDALGetMetadataItem(ds, "PREDICTOR", "IMAGE_STRUCTURE");
        EXPECT_STREQ(compression, c.compression) << label;
        EXPECT_STREQ(predictor, c.predictor) << label;
        std::vector<double> values(300 * 300);
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, 300, 300, values.data(), 300, 300, GDT_Float64, 0, 0), CE_None);
        GDALClose(ds);
        if (first.empty())
            first = values;
        EXPECT_TRUE(values == first) << label;
    }
    const std::string before = support::read_file(mapset + "/coded.tif");
    for (const char *bad : {"BROTLI", "zstd9", "ZSTD "}) {
        support::child_result r =
            support::run_in(mapset, {PROBE_MODULE, "need=x", "out=coded", "x=5", "--overwrite"},
                            {std::string("ORVANE_COMPRESS=") + bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find(std::string("ERROR: ORVANE_COMPRESS=") + bad +
                             " names no codec of new maps; choose ZSTD (the default), DEFLATE, LZW or NONE"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "") << "the run went on after the bad value";
        EXPECT_EQ(support::read_file(mapset + "/coded.tif"), before) << bad;
    }
    EXPECT_EQ(system(("rm -rf '" + mapset + "'").c_str()), 0);
}

TEST(RasterHistory, StoredInTheGeoTiffAndVisibleThroughGdal)
{
    std::string mapset = support::make_temp_dir("hostgis_test");
    ASSERT_EQ(
        support::run_in(mapset, {REGION_TOOL, "north=2", "south=0", "east=3", "west=0", "res=1"})
            .status,
        0);
    ASSERT_EQ(
        support::run_in(mapset, {PROBE_MODULE, "need=with blank", "out=hist", "x=1.5"}).status, 0);
    GDALDatasetH ds = GDALOpen((mapset + "/hist.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    EXPECT_STREQ(GDALGetMetadataItem(ds, "HISTORY_MODULE", nullptr), "hostgis_probe_module");
    EXPECT_STREQ(GDALGetMetadataItem(ds, "HISTORY_COMMAND", nullptr),
                 "hostgis_probe_module 'need=with blank' out=hist x=1.5");
    const char *date = GDALGetMetadataItem(ds, "HISTORY_DATE", nullptr);
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(strlen(date), strlen("2026-12-13 14:00:00 +0000"));
    GDALClose(ds);
    struct stat st;
    EXPECT_NE(stat((mapset + "/hist.tif.aux.xml").c_str(), &st), 0) << "history belongs inside the GeoTIFF";
    EXPECT_EQ(system(("rm -rf '" + mapset + "'").c_str()), 0);
}

TEST(RasterWrite, WrongRowUseIsFatal)
{
    struct Cell_head w = grid(0, 2, 1, 2, 2);
    Rast_set_window(&w);
    EXPECT_EXIT(write_rows("toomany", 3, 1.0f), ::testing::ExitedWithCode(1),
                "more rows written than the region has");
    EXPECT_EXIT(
        {
            int fd = Rast_open_new("wrongtype", RASTER_FLOAT32);
            int32_t *row = Rast_allocate_c_buf();
            Rast_put_row(fd, row, RASTER_INT32);
        },
        ::testing::ExitedWithCode(1), "row of cell type 0 written to a map of type 1");
    EXPECT_EQ(G_find_raster2("toomany", ""), nullptr);
}

/* Cell c of row r of wide map m: varied values, some null. */
double wide_cell(int m, int r, int c)
{
    const uint32_t h = ((uint32_t)r * 7919u + (uint32_t)c * 104729u + (uint32_t)m * 15485863u) * 2654435761u;
    if (h % 97 == 0)
        return NAN;
    return m == 0 ? (double)(int32_t)(h >> 8) - 8388608.0 : (double)(float)((double)h * 1e-6);
}

/* A row of 256 x 256 tiles of a map this wide is larger than GDAL's block
 * cache, and five maps are written at once, as elevshift -k writes them,
 * ending with a cut row of tiles: every cell reads back as written. */
TEST(RasterWrite, MapsWiderThanTheBlockCacheWrittenTogetherReadBackExactly)
{
    const int rows = 300, cols = 70001, maps = 5;
    struct Cell_head w = grid(0, rows, 1, rows, cols);
    Rast_set_window(&w);
    int fds[maps];
    for (int m = 0; m < maps; m++)
        fds[m] = Rast_open_new(("wide" + std::to_string(m)).c_str(),
                               m == 0 ? RASTER_INT32 : RASTER_FLOAT32);
    int32_t *irow = Rast_allocate_c_buf();
    float *frow = Rast_allocate_f_buf();
    for (int r = 0; r < rows; r++) {
        for (int m = 0; m < maps; m++) {
            for (int c = 0; c < cols; c++) {
                const double v = wide_cell(m, r, c);
                if (m == 0)
                    irow[c] = isnan(v) ? RASTER_INT32_NULL : (int32_t)v;
                else
                    frow[c] = (float)v;
            }
            Rast_put_row(fds[m], m == 0 ? (void *)irow : (void *)frow,
                         m == 0 ? RASTER_INT32 : RASTER_FLOAT32);
        }
    }
    for (int m = 0; m < maps; m++)
        Rast_close(fds[m]);
    G_free(irow);
    G_free(frow);

    /* Read back a row of tiles at a time: row by row, GDAL would decode
     * every tile of the row again for each row. */
    std::vector<double> rows_read((size_t)256 * cols);
    for (int m = 0; m < maps; m++) {
        const std::string name = "wide" + std::to_string(m);
        GDALDatasetH ds = GDALOpen(map_path(name.c_str()).c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr) << name;
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        int has_nodata = 0;
        const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
        long wrong = 0;
        for (int first = 0; first < rows; first += 256) {
            const int n = std::min(256, rows - first);
            ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, first, cols, n, rows_read.data(), cols, n,
                                   GDT_Float64, 0, 0),
                      CE_None);
            for (int r = first; r < first + n; r++) {
                for (int c = 0; c < cols; c++) {
                    const double v = rows_read[(size_t)(r - first) * cols + c];
                    const double got = (m == 0 && v == nodata) ? NAN : v;
                    const double want = wide_cell(m, r, c);
                    wrong += !(got == want || (isnan(got) && isnan(want)));
                }
            }
        }
        EXPECT_TRUE(has_nodata) << name;
        EXPECT_EQ(wrong, 0) << name;
        GDALClose(ds);
        unlink(map_path(name.c_str()).c_str());
    }
}

TEST(Allocator, FailureNamesTheSizeAndCaller)
{
    EXPECT_EXIT(G_malloc((size_t)1 << 62), ::testing::ExitedWithCode(1),
                "Out of memory: 4611686018427387904 bytes requested at .*raster_test.cpp:[0-9]+");
    EXPECT_EXIT(hg_malloc_cells((int64_t)1 << 59, 8), ::testing::ExitedWithCode(1),
                "Out of memory: 4611686018427387904 bytes requested at .*raster_test.cpp:[0-9]+");
    /* A size whose bytes do not fit in size_t must not wrap to a small block. */
    EXPECT_EXIT(
        hg_malloc_cells((int64_t)1 << 62, 8), ::testing::ExitedWithCode(1),
        "Out of memory: 4611686018427387904 x 8 bytes requested at .*raster_test.cpp:[0-9]+");
}

} // namespace
