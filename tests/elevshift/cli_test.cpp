// elevshift through its real binary, in a temporary mapset of small
// GeoTIFFs written here with GDAL.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <nlohmann/json.hpp>
#include <random>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const double kNaN = NAN;

struct map_grid {
    int rows, cols;
    double west, north, res;
};

typedef support::band map_data; // values: NaN = null
using ordered_json = nlohmann::ordered_json;

// A fresh mapset for each test, removed with everything in it.
class Cli : public testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = support::make_temp_dir("elevshift-test"); }
    void TearDown() override { support::remove_tree(dir); }
    std::string path_of(const std::string &name) const { return dir + "/" + name; }

    // Float maps take NaN as nodata, byte maps 255 (where NaN is written).
    void write_map(const std::string &name, const map_grid &g,
                   const std::vector<double> &values, GDALDataType type = GDT_Float32) const
    {
        support::tif_spec s = support::tif_grid(g.rows, g.cols, g.west, g.north, g.res);
        s.type = type;
        s.has_nodata = true;
        s.nodata = type == GDT_Byte ? 255 : kNaN;
        std::vector<double> cells(values);
        if (type == GDT_Byte)
            for (double &v : cells)
                v = isnan(v) ? 255 : v;
        ASSERT_TRUE(support::write_map(dir, name, s, cells)) << name;
    }

    map_data read_map(const std::string &name) const
    {
        map_data m;
        EXPECT_TRUE(support::read_band(path_of(name + ".tif"), &m)) << name;
        for (double &v : m.values)
            if (m.has_nodata && (v == m.nodata || (isnan(m.nodata) && isnan(v))))
                v = kNaN;
        return m;
    }

    bool map_exists(const std::string &name) const { return fs::exists(path_of(name + ".tif")); }

    std::set<std::string> files() const { return support::dir_entries(dir); }

    // The program's stdout and stderr both go to err, as written.
    support::child_result run(const std::string &program,
                              const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        support::child_options opt;
        opt.mapset = dir;
        opt.merge_output = true;
        return support::run_child(argv, opt);
    }

    support::child_result elevshift(const std::vector<std::string> &args) const
    {
        return run(ELEVSHIFT_BIN, args);
    }

    // Reference terrain, the moving surface shifted by (u, v) and raised by
    // h, and a mask of ones, named ref, mov and mask.
    void write_pair(const map_grid &g, double u, double v, double h) const
    {
        ASSERT_TRUE(support::write_shifted_pair(
            dir, support::tif_grid(g.rows, g.cols, g.west, g.north, g.res), u, v, h));
    }
};

const map_grid small_grid = {30, 34, 500000, 4000000, 2.0};

std::vector<std::string> base_args(const std::string &mask = "mask")
{
    return {"sfm=mov", "lidar=ref", "stable_mask=" + mask, "output=out"};
}

std::vector<std::string> with(std::vector<std::string> args,
                              const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

int count_of(const std::string &text, const std::string &what)
{
    return (int)support::count_of(text, what);
}

#ifdef SAMPLEPAIR_BIN
// A generated pair with a known sub-cell shift, noise-free.
TEST_F(Cli, RecoversAKnownShift)
{
    const double res = 2.0;
    const support::child_result gen = run(SAMPLEPAIR_BIN,
                               {"dir=" + dir, "prefix=p", "rows=400", "cols=400", "res=2",
                                "seed=7", "dx=0.74", "dy=-0.46", "dz=1.8", "noise=0",
                                "unstable=0", "holes=0"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    std::map<std::string, double> truth, found;
    support::parse_keys(support::read_file(path_of("p_truth.txt")), &truth);

    const support::child_result r = elevshift({"sfm=p_mov", "lidar=p_ref", "stable_mask=p_mask",
                                    "output=out", "transform_output=" + path_of("t.txt"), "-k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Converged transform: dz="), std::string::npos) << r.err;
    support::parse_keys(support::read_file(path_of("t.txt")), &found);

    const double ex = found["dx"] - truth["dx"], ey = found["dy"] - truth["dy"],
                 ez = found["dz"] - truth["dz"];
    printf("recovered dz=%.6f dx=%.6f dy=%.6f; truth dz=%.6f dx=%.6f dy=%.6f; "
           "errors dz=%.6f m dx=%.6f dy=%.6f cells\n",
           found["dz"], found["dx"], found["dy"], truth["dz"], truth["dx"], truth["dy"], ez,
           ex / res, ey / res);
    RecordProperty("error_dz_m", std::to_string(ez));
    RecordProperty("error_dx_cells", std::to_string(ex / res));
    RecordProperty("error_dy_cells", std::to_string(ey / res));
    EXPECT_LT(fabs(ex), 0.05 * res);
    EXPECT_LT(fabs(ey), 0.05 * res);
    EXPECT_LT(fabs(ez), 0.02);

    // The co-registered surface matches the reference on stable cells.
    const map_data resid = read_map("out_resid");
    std::vector<double> abs_resid;
    for (double v : resid.values)
        if (!isnan(v))
            abs_resid.push_back(fabs(v));
    ASSERT_GT(abs_resid.size(), 100000u);
    std::nth_element(abs_resid.begin(), abs_resid.begin() + abs_resid.size() / 2,
                     abs_resid.end());
    EXPECT_LT(abs_resid[abs_resid.size() / 2], 0.05);

    // The intermediate maps agree with the residual map: residuals only on
    // mask cells, mask cells only within the slope bounds and with an aspect.
    const map_data mask = read_map("out_mask"), slope = read_map("out_slope"),
                   aspect = read_map("out_aspect"), input_mask = read_map("p_mask");
    size_t stable = 0;
    for (size_t i = 0; i < mask.values.size(); i++) {
        if (!isnan(resid.values[i])) {
            ASSERT_EQ(mask.values[i], 1.0) << i;
        }
        if (isnan(mask.values[i]))
            continue;
        stable++;
        ASSERT_EQ(input_mask.values[i], 1.0) << i;
        ASSERT_GE(slope.values[i], 2.0f) << i;
        ASSERT_LE(slope.values[i], 85.0f) << i;
        ASSERT_FALSE(isnan(aspect.values[i])) << i;
    }
    EXPECT_GE(stable, abs_resid.size());
}
// A pair that differs also by a rotation of 0.1 degrees about the grid's
// centre, which a fit of one shift leaves out, with 1 m of independent
// noise in each map. The fit finds the shift where its terrain tells most,
// here more than a metre from the shift at the centre, and its bootstrap
// takes what the rotation leaves in the residuals for noise. The quarters
// of the map ask for shifts that differ by about a metre: the run says
// that one transform does not fit the whole map, and the intervals of dx
// and dy take the difference. A pair without the rotation gets no such
// line and no such part.
TEST_F(Cli, ARotationTheShiftLeavesOutIsToldAndWidensTheIntervals)
{
    for (const char *yaw : {"yaw=0.1", "yaw=0"}) {
        SCOPED_TRACE(yaw);
        const support::child_result gen =
            run(SAMPLEPAIR_BIN, {"dir=" + dir, "prefix=p", "rows=256", "cols=256", "res=10",
                                 "seed=11", "dx=3.7", "dy=0", "dz=0.5", yaw, "noise=1",
                                 "unstable=0", "holes=0"});
        ASSERT_EQ(gen.status, 0) << gen.err;
        map_data ref = read_map("p_ref");
        std::mt19937_64 rng(5);
        std::normal_distribution<double> noise(0.0, 1.0);
        for (double &v : ref.values)
            v += noise(rng);
        write_map("p_ref", {ref.rows, ref.cols, ref.gt[0], ref.gt[3], ref.gt[1]}, ref.values);
        const support::child_result r =
            elevshift({"sfm=p_mov", "lidar=p_ref", "stable_mask=p_mask", "output=out",
                       "report=" + path_of("run.json"), "--overwrite"});
        ASSERT_EQ(r.status, 0) << r.err;
        const bool rotated = std::string(yaw) != "yaw=0";
        EXPECT_EQ(r.err.find("one transform does not fit the whole map") != std::string::npos,
                  rotated)
            << r.err;
        const ordered_json doc = ordered_json::parse(support::read_file(path_of("run.json")));
        EXPECT_EQ(support::interval_problems(doc, {"dz", "dx", "dy"}, {}), "");
        std::map<std::string, double> truth;
        support::parse_keys(support::read_file(path_of("p_truth.txt")), &truth);
        double largest = 0.0;
        for (const char *name : {"dx", "dy"}) {
            const ordered_json &u = doc["uncertainty"][name];
            const double variation = u["half_width"]["map_variation"].get<double>();
            largest = std::max(largest, variation);
            if (!rotated) {
                EXPECT_EQ(variation, 0.0) << name;
            }
        }
        const double miss = hypot(doc["transform"]["dx"].get<double>() - truth["dx"],
                                  doc["transform"]["dy"].get<double>() - truth["dy"]);
        if (rotated) {
            EXPECT_GT(miss, 1.0) << "the fit's shift lies away from the centre's";
            EXPECT_GT(largest, 1.0);
        }
    }
}

// A planted shift of more than a cell in both directions, with noise:
// each sampler recovers it within the interval it reports, with the sign
// of each component. The nearest cell moves the surface by whole cells
// only; passes that re-warped with it never saw their own sub-cell
// correction and added it again each time (dx 3.96, dy -2.04 after 20
// passes, with an interval of a millimetre). The surface written is still
// the sampler's: with nearest, each cell is the moving map's cell under
// the shifted centre, lowered by dz.
TEST_F(Cli, EverySamplerRecoversAPlantedShiftWithinItsInterval)
{
    const double res = 2.0;
    const support::child_result gen = run(SAMPLEPAIR_BIN,
                               {"dir=" + dir, "prefix=p", "rows=120", "cols=120", "res=2",
                                "seed=7", "dx=3.7", "dy=-2.2", "dz=1.0", "noise=0.1"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    std::map<std::string, double> truth;
    support::parse_keys(support::read_file(path_of("p_truth.txt")), &truth);
    const map_data mov = read_map("p_mov");
    const struct {
        const char *what;
        int sign_dz, sign_dx, sign_dy;
    } cases[] = {{"nearest", 1, 1, -1}, {"bilinear", 1, 1, -1}, {"bicubic", 1, 1, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = std::string("o_") + c.what;
        const std::string record = path_of(out + ".json");
        const support::child_result r =
            elevshift({"sfm=p_mov", "lidar=p_ref", "stable_mask=p_mask", "output=" + out,
                       std::string("interp=") + c.what, "report=" + record});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Converged transform: dz="), std::string::npos) << r.err;
        const ordered_json doc = ordered_json::parse(support::read_file(record));
        ASSERT_EQ(support::interval_problems(doc, {"dz", "dx", "dy"}), "");
        const std::pair<const char *, int> components[] = {
            {"dz", c.sign_dz}, {"dx", c.sign_dx}, {"dy", c.sign_dy}};
        for (const auto &[key, sign] : components) {
            const double found = doc["transform"][key];
            const double lo = doc["uncertainty"][key]["ci95"][0];
            const double hi = doc["uncertainty"][key]["ci95"][1];
            EXPECT_EQ(found > 0 ? 1 : -1, sign) << key << " = " << found;
            EXPECT_LE(lo, truth[key]) << key << " = " << found << ", interval " << lo << " to "
                                      << hi;
            EXPECT_GE(hi, truth[key]) << key << " = " << found << ", interval " << lo << " to "
                                      << hi;
        }
        if (std::string(c.what) != "nearest")
            continue;
        const double dz = doc["transform"]["dz"], dx = doc["transform"]["dx"],
                     dy = doc["transform"]["dy"];
        const map_data written = read_map(out);
        int compared = 0;
        for (int row = 0; row < written.rows; row++)
            for (int col = 0; col < written.cols; col++) {
                const double v = written.values[row * written.cols + col];
                const int from_col = (int)floor(col + dx / res + 0.5);
                const int from_row = (int)floor(row - dy / res + 0.5);
                if (isnan(v) || from_col < 0 || from_row < 0 || from_col >= mov.cols ||
                    from_row >= mov.rows)
                    continue;
                ASSERT_NEAR(v, mov.values[from_row * mov.cols + from_col] - dz, 1e-3)
                    << row << "," << col;
                compared++;
            }
        EXPECT_GT(compared, 100 * 100);
    }
}

#endif

// A saved transform is applied even where no cell is stable; the current
// region plays no part, and the file written holds the values read.
TEST_F(Cli, AppliesASavedTransformWithAnAllNullMask)
{
    const map_grid g = small_grid;
    write_pair(g, 0, 0, 0);
    write_map("nullmask", g, std::vector<double>(g.rows * g.cols, kNaN));
    // One cell east and one cell south, lowered by 0.5: whole cells, so
    // bilinear sampling returns stored values exactly. A long comment must
    // not set anything with its tail.
    std::ofstream(path_of("saved.txt")) << "# saved by hand\ndz=0.5\n"
                                        << "#" << std::string(254, '-') << "dz=99\n"
                                        << "dx=2\ndy=-2 map units\n";
    const support::child_result region = run(REGION_TOOL, {"north=4000010", "south=3999970",
                                                "east=500030", "west=499990", "res=5"});
    ASSERT_EQ(region.status, 0) << region.err;

    const support::child_result r = elevshift(with(base_args("nullmask"),
                                        {"apply_transform=" + path_of("saved.txt"),
                                         "transform_output=" + path_of("written.txt"), "-k"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Applying saved transform: dz=0.500000 dx=2.000000 dy=-2.000000"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Outer pass"), std::string::npos);
    EXPECT_NE(r.err.find("Done. Output raster map <out>.\nResidual raster map <out_resid>."),
              std::string::npos) << r.err;
    EXPECT_EQ(support::read_file(path_of("written.txt")),
              "# elevshift transform\ndz=0.5000000000\ndx=2.0000000000\ndy=-2.0000000000\n");

    const map_data mov = read_map("mov"), out = read_map("out"), resid = read_map("out_resid"),
                   mask = read_map("out_mask"), slope = read_map("out_slope");
    ASSERT_EQ(out.rows, g.rows);
    ASSERT_EQ(out.cols, g.cols);
    EXPECT_EQ(out.gt[0], g.west);
    EXPECT_EQ(out.gt[3], g.north);
    EXPECT_EQ(out.gt[1], g.res);
    EXPECT_EQ(out.history_module, "elevshift");
    EXPECT_EQ(resid.history_module, "elevshift");
    for (int row = 0; row < g.rows; row++)
        for (int col = 0; col < g.cols; col++) {
            const int i = row * g.cols + col;
            if (row >= g.rows - 2 || col >= g.cols - 2)
                EXPECT_TRUE(isnan(out.values[i])) << row << "," << col;
            else
                EXPECT_EQ(out.values[i], (double)(float)(mov.values[i + g.cols + 1] - 0.5))
                    << row << "," << col;
            EXPECT_TRUE(isnan(resid.values[i]));
            EXPECT_TRUE(isnan(mask.values[i]));
            const bool border = row == 0 || col == 0 || row == g.rows - 1 || col == g.cols - 1;
            EXPECT_EQ(isnan(slope.values[i]), border) << row << "," << col;
        }
}

// The run's grid is the reference map's; other inputs are read into it.
TEST_F(Cli, OtherInputGridsAreReadIntoTheReferenceGrid)
{
    const map_grid g = small_grid;
    write_pair(g, 0.5, 0.3, 1.0);
    const map_grid coarse = {g.rows / 2 + 3, g.cols / 2 + 3, g.west - 6, g.north + 6, 4.0};
    write_map("coarsemask", coarse, std::vector<double>(coarse.rows * coarse.cols, 2.0));
    const support::child_result r = elevshift(base_args("coarsemask"));
    ASSERT_EQ(r.status, 0) << r.err;
    const map_data out = read_map("out_resid");
    EXPECT_EQ(out.rows, g.rows);
    EXPECT_EQ(out.cols, g.cols);
    EXPECT_EQ(out.gt[0], g.west);
}

// Clamped option values and the number of clip lines and passes.
TEST_F(Cli, ClipIterationsAndPasses)
{
    write_pair(small_grid, 0.7, -0.5, 2.0);
    const struct {
        const char *iters, *max_iter;
        int passes, clip_lines;
    } cases[] = {
        {"0", "3", 3, 0},
        {"-3", "2", 2, 0},
        {"1", "2", 2, 2},
        {"2", "0", 1, 2},
        {"3", "1", 1, 3},
    };
    for (const auto &c : cases) {
        const support::child_result r = elevshift(with(base_args(),
                                            {std::string("iters=") + c.iters,
                                             std::string("max_iter=") + c.max_iter, "tol=0",
                                             "--overwrite", "--verbose"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.err, "Outer pass "), c.passes) << c.iters << " " << r.err;
        EXPECT_EQ(count_of(r.err, "  Clip threshold "), c.clip_lines) << c.iters << " " << r.err;
        EXPECT_NE(r.err.find("WARNING: Did not converge within " + std::to_string(c.passes)
                             + " passes; using last estimate: dz="),
                  std::string::npos) << r.err;
    }
}

// In a system measured in US survey feet (EPSG:2263) every value is in
// feet: the summary lines, the transform and the record say so; the unit
// warning comes once for the run, and once more for a map in metres only.
TEST_F(Cli, ValuesAreLabelledInTheUnitOfTheRun)
{
    const map_grid feet = {30, 34, 990000, 210000, 6.0};
    write_pair(feet, 0, 0, 2.0);
    for (const char *name : {"ref", "mov", "mask"}) {
        GDALDatasetH ds = GDALOpen(path_of(std::string(name) + ".tif").c_str(), GA_Update);
        ASSERT_NE(ds, nullptr);
        OGRSpatialReferenceH srs = OSRNewSpatialReference(NULL);
        OSRImportFromEPSG(srs, 2263);
        char *wkt = NULL;
        OSRExportToWkt(srs, &wkt);
        GDALSetProjection(ds, wkt);
        CPLFree(wkt);
        OSRDestroySpatialReference(srs);
        GDALClose(ds);
    }
    const support::child_result r =
        elevshift(with(base_args(), {"report=" + path_of("run.json"), "--overwrite"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "not metres"), 1) << r.err;
    EXPECT_NE(r.err.find("dz = 2.000 US ft +/- "), std::string::npos) << r.err;
    for (const char *line : {"Stable terrain before: ", "Stable terrain after:  "}) {
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string text = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_EQ(count_of(text, " US ft"), 3) << text;
        EXPECT_EQ(count_of(text, " m,"), 0) << text;
    }
    const ordered_json doc = ordered_json::parse(support::read_file(path_of("run.json")));
    EXPECT_EQ(doc["unit"], "US ft");

    // The moving map again in metres (UTM zone 18 north) over the same
    // ground: it is warped onto the run's grid, its heights are not
    // converted.
    OGRSpatialReferenceH from = OSRNewSpatialReference(NULL), to = OSRNewSpatialReference(NULL);
    OSRImportFromEPSG(from, 2263);
    OSRImportFromEPSG(to, 32618);
    OSRSetAxisMappingStrategy(from, OAMS_TRADITIONAL_GIS_ORDER);
    OSRSetAxisMappingStrategy(to, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH ct = OCTNewCoordinateTransformation(from, to);
    double x = feet.west, y = feet.north;
    ASSERT_TRUE(OCTTransform(ct, 1, &x, &y, NULL));
    OCTDestroyCoordinateTransformation(ct);
    OSRDestroySpatialReference(from);
    OSRDestroySpatialReference(to);
    support::tif_spec metres = support::tif_grid(80, 80, x - 20, y + 20, 1.0);
    metres.epsg = 32618;
    ASSERT_TRUE(support::write_map(dir, "mov_m", metres, std::vector<double>(80 * 80, 300.0)));
    const support::child_result mixed =
        elevshift({"sfm=mov_m", "lidar=ref", "stable_mask=mask", "output=mixed", "--overwrite"});
    EXPECT_EQ(count_of(mixed.err, "not metres"), 1) << mixed.err;
    EXPECT_EQ(count_of(mixed.err, "WARNING: Raster map <mov_m>: its coordinate system measures "
                                  "cell sizes in metre (1 m), the run's in US survey foot"),
              1)
        << mixed.err;
    EXPECT_EQ(count_of(mixed.err, "WARNING: Raster map <ref>"), 1) << mixed.err;
}

TEST_F(Cli, ExistingDerivedMaps)
{
    write_pair(small_grid, 0, 0, 0);
    std::ofstream(path_of("zero.txt")) << "dz=0\n";
    enum outcome { REFUSED, KEPT, REPLACED };
    const struct {
        const char *existing;
        std::vector<std::string> extra;
        outcome expected;
    } cases[] = {
        {"out_resid", {}, REFUSED},
        {"out_resid", {"-k"}, REFUSED},
        {"out_slope", {}, KEPT}, // not written without -k
        {"out_slope", {"-k"}, REFUSED},
        {"out_aspect", {"-k"}, REFUSED},
        {"out_mask", {"-k"}, REFUSED},
        {"out_resid", {"--overwrite"}, REPLACED},
    };
    for (const auto &c : cases) {
        for (const std::string &f : files())
            if (f.rfind("out", 0) == 0)
                fs::remove(path_of(f));
        write_map(c.existing, small_grid, std::vector<double>(30 * 34, 7.0));
        const support::child_result r = elevshift(
            with(with(base_args(), {"apply_transform=" + path_of("zero.txt")}), c.extra));
        const std::string refusal = std::string("ERROR: Raster map <") + c.existing
                                    + "> already exists. To overwrite, use the --overwrite flag";
        EXPECT_EQ(r.status, c.expected == REFUSED ? 1 : 0) << c.existing << "\n" << r.err;
        EXPECT_EQ(r.err.find(refusal) != std::string::npos, c.expected == REFUSED) << r.err;
        EXPECT_EQ(map_exists("out"), c.expected != REFUSED) << c.existing;
        EXPECT_EQ(read_map(c.existing).values[0] == 7.0, c.expected != REPLACED) << c.existing;
    }
}

// Every fatal error exits with status 1 and leaves no output map and no
// temporary file behind.
TEST_F(Cli, FatalErrorsLeaveNoOutput)
{
    const map_grid g = small_grid;
    write_pair(g, 0.4, 0.2, 1.0);
    std::vector<double> three(g.rows * g.cols, 0.0);
    three[5 * g.cols + 5] = three[10 * g.cols + 12] = three[20 * g.cols + 7] = 1;
    write_map("threemask", g, three, GDT_Byte);
    std::ofstream(path_of("nan.txt")) << "dz=0.5\ndx=nan\n";
    std::ofstream(path_of("inf.txt")) << "dy=-inf\n";

    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {base_args("threemask"),
         "ERROR: Not enough valid pixels in mask to estimate coefficients."},
        {with(base_args(), {"iters=1", "sigma=-1"}),
         "ERROR: Not enough valid pixels in mask to estimate coefficients."},
        {with(base_args(), {"apply_transform=" + path_of("missing.txt")}),
         "ERROR: Unable to read transform file <" + path_of("missing.txt") + ">."},
        {with(base_args(), {"apply_transform=" + path_of("nan.txt")}),
         "ERROR: Value of <dx> in file <" + path_of("nan.txt") + "> is not a finite number."},
        {with(base_args(), {"apply_transform=" + path_of("inf.txt")}),
         "ERROR: Value of <dy> in file <" + path_of("inf.txt") + "> is not a finite number."},
        {{"sfm=nosuchmap", "lidar=ref", "stable_mask=mask", "output=out"}, "ERROR: "},
        {with(base_args(), {"interp=cubic"}), ""},
        {{"sfm=mov", "lidar=ref", "output=out"}, ""},
    };
    const std::set<std::string> before = files();
    for (const auto &c : cases) {
        const support::child_result r = elevshift(c.args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(files(), before) << c.message;
    }
}

// Stable terrain that cannot tell the horizontal shift (four cells of one
// plane, a plane, ridges that all face east or west): a warning with the
// reason, dz alone in one pass and its check, dx and dy held at 0 in the
// transform file, the lines and the record.
TEST_F(Cli, TerrainThatCannotTellTheShiftIsSolvedForDzAlone)
{
    const map_grid g = small_grid;
    const struct {
        const char *what;
        double (*height)(double x, double y);
        bool four_cells;
        const char *warning;
    } cases[] = {
        {"four cells of a plane", [](double x, double y) { return 3.0 * x - 2.0 * y; }, true,
         "WARNING: Only 4 stable cells: too few to tell the horizontal shift."},
        {"a plane", [](double x, double y) { return 0.2 * x + 0.1 * y; }, false,
         "WARNING: The stable terrain is too flat to tell the horizontal shift"},
        {"ridges facing east and west", [](double x, double) { return 8 * sin(x / 5.0) + 0.3 * x; },
         false, "WARNING: The stable terrain faces one way: along azimuth 0 degrees"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> ref(g.rows * g.cols), mov(g.rows * g.cols), mask(g.rows * g.cols, 1);
        for (int r = 0; r < g.rows; r++)
            for (int col = 0; col < g.cols; col++) {
                const double x = (col + 0.5) * g.res, y = -(r + 0.5) * g.res;
                ref[r * g.cols + col] = c.height(x, y);
                mov[r * g.cols + col] = c.height(x, y) + 0.75;
                if (c.four_cells)
                    mask[r * g.cols + col] = (r == 5 || r == 20) && (col == 5 || col == 12);
            }
        write_map("ref", g, ref);
        write_map("mov", g, mov);
        write_map("mask", g, mask, GDT_Byte);
        const support::child_result r =
            elevshift(with(base_args(), {"transform_output=" + path_of("t.txt"),
                                         "report=" + path_of("run.json"), "--overwrite"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.err, "WARNING"), 1) << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Solving dz alone (dx = dy = 0)."), std::string::npos) << r.err;
        EXPECT_LE(count_of(r.err, "Outer pass "), 2) << r.err;
        std::map<std::string, double> t;
        support::parse_keys(support::read_file(path_of("t.txt")), &t);
        EXPECT_NEAR(t["dz"], 0.75, 1e-9);
        EXPECT_EQ(t["dx"], 0.0);
        EXPECT_EQ(t["dy"], 0.0);
        for (const char *k : {"dx", "dy"})
            EXPECT_NE(
                r.err.find(std::string(k) + " = 0.000 m (held fixed: the terrain cannot tell it)"),
                std::string::npos)
                << r.err;
        const ordered_json doc = ordered_json::parse(support::read_file(path_of("run.json")));
        for (const char *k : {"dx", "dy"})
            EXPECT_TRUE(doc["uncertainty"][k]["se"].is_null()) << doc["uncertainty"];
        EXPECT_TRUE(doc["uncertainty"]["dz"]["ci95"].is_array()) << doc["uncertainty"];
    }
}

// Noise far larger than the terrain's relief over a cell: the interval of
// the shift is wider than a cell, and the summary says so; a noise-free
// pair (the record test below) gets no such line.
TEST_F(Cli, ShiftWiderThanACellIsNotSignificant)
{
    const map_grid g = small_grid;
    write_pair(g, 0.4, -0.2, 1.0);
    map_data mov = read_map("mov");
    for (size_t i = 0; i < mov.values.size(); i++)
        for (int k = 1; k <= 6; k++)
            mov.values[i] += 14.0 * sin(12.9898 * k * (double)i + 0.7 * k);
    write_map("mov", g, mov.values);
    const support::child_result r = elevshift(base_args());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("The horizontal shift is not significant at this resolution: the 95 % "
                         "interval of d"),
              std::string::npos) << r.err;
}

// ---------------------------------------------------------------- report

// The stable cells found from the maps as the record describes them: the
// mask set, both surfaces with a value, and the reference slope (Horn's,
// in degrees, on a full 3 x 3 window with a gradient) within the bounds;
// with slopes, the slope of every stable cell. No slope may lie so near a
// bound, or the bound of a slope class, that rounding could decide.
std::vector<bool> stable_cells_of(const map_data &mov, const map_data &ref, const map_data &mask,
                                  double res, double slope_min, double slope_max,
                                  std::vector<double> *slopes = nullptr)
{
    const int rows = ref.rows, cols = ref.cols;
    std::vector<bool> stable((size_t)rows * cols, false);
    if (slopes)
        slopes->assign(stable.size(), kNaN);
    for (int r = 1; r < rows - 1; r++)
        for (int c = 1; c < cols - 1; c++) {
            const int i = r * cols + c;
            auto z = [&](int dr, int dc) { return ref.values[(r + dr) * cols + c + dc]; };
            bool window = true;
            for (int dr = -1; dr <= 1; dr++)
                for (int dc = -1; dc <= 1; dc++)
                    window = window && !isnan(z(dr, dc));
            if (!window || isnan(mov.values[i]) || isnan(mask.values[i]) || mask.values[i] == 0)
                continue;
            const double gx = (2 * z(0, 1) + z(-1, 1) + z(1, 1) - 2 * z(0, -1) - z(-1, -1) -
                               z(1, -1)) / (8 * res);
            const double gy = (2 * z(-1, 0) + z(-1, -1) + z(-1, 1) - 2 * z(1, 0) - z(1, -1) -
                               z(1, 1)) / (8 * res);
            if (gx == 0 && gy == 0)
                continue;
            const double slope = atan(sqrt(gx * gx + gy * gy)) * 180.0 / M_PI;
            EXPECT_GT(fabs(slope - slope_min), 1e-9) << r << "," << c;
            EXPECT_GT(fabs(slope - slope_max), 1e-9) << r << "," << c;
            for (double bound : support::slope_class_bounds)
                EXPECT_GT(fabs(slope - bound), 1e-9) << r << "," << c;
            stable[i] = slope >= slope_min && slope <= slope_max;
            if (slopes)
                (*slopes)[i] = slope;
        }
    return stable;
}

// moving - reference on the stable cells where moving has a value; with
// slopes (of every cell), the slope of each value.
std::vector<double> dh_on(const std::vector<bool> &stable, const map_data &moving,
                          const map_data &ref, const std::vector<double> *slopes = nullptr,
                          std::vector<double> *slope_of_dh = nullptr)
{
    std::vector<double> dh;
    for (size_t i = 0; i < stable.size(); i++)
        if (stable[i] && !isnan(moving.values[i])) {
            dh.push_back(moving.values[i] - ref.values[i]);
            if (slopes)
                slope_of_dh->push_back((*slopes)[i]);
        }
    return dh;
}

// The record of a run against figures computed here from the maps read
// back, and the summary lines (the record's layout is in tests/both).
TEST_F(Cli, RecordAndSummaryAgreeWithFiguresOfTheWrittenMaps)
{
    const map_grid g = {36, 44, 500000, 4000000, 2.0};
    write_pair(g, 0.7, -0.5, 1.5);
    map_data ref = read_map("ref"), mov = read_map("mov");
    // A flat patch of the reference (below slope_min), nulls in both
    // surfaces, a band of the mask at zero and mask cells without data.
    for (int r = 2; r < 10; r++)
        for (int c = 2; c < 12; c++)
            ref.values[r * g.cols + c] = 300.0;
    ref.values[5 * g.cols + 30] = kNaN;
    for (int c = 10; c < 15; c++)
        mov.values[30 * g.cols + c] = kNaN;
    std::vector<double> mask(g.rows * g.cols, 1.0);
    for (int r = 0; r < g.rows; r++)
        for (int c = 20; c < 23; c++)
            mask[r * g.cols + c] = 0.0;
    mask[12 * g.cols + 5] = mask[25 * g.cols + 35] = kNaN;
    write_map("ref", g, ref.values);
    write_map("mov", g, mov.values);
    write_map("mask", g, mask, GDT_Byte);

    const support::child_result r = elevshift(
        with(base_args(), {"transform_output=" + path_of("t.txt"), "report=" + path_of("run.json"),
                           "plot=" + path_of("run.png"), "threads=2", "-k"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const ordered_json doc = ordered_json::parse(support::read_file(path_of("run.json")));

    EXPECT_EQ(doc["memory"]["path"], "memory") << doc["memory"];
    EXPECT_EQ(support::interval_problems(doc, {"dz", "dx", "dy"}), "");
    EXPECT_EQ(r.err.find("not significant"), std::string::npos) << r.err;
    for (const char *k : {"dz", "dx", "dy"}) {
        char line[64];
        snprintf(line, sizeof line, "%s = %.3f m +/- ", k, doc["transform"][k].get<double>());
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_EQ(doc["program"], "elevshift");
    EXPECT_FALSE(doc["version"].get<std::string>().empty());
    EXPECT_EQ(doc["command"].get<std::string>().rfind("elevshift sfm=mov lidar=ref ", 0), 0u)
        << doc["command"];
    EXPECT_EQ(doc["threads"], 2);
    EXPECT_EQ(support::input_problems(doc["inputs"], dir,
                                      {{"sfm", "mov"}, {"lidar", "ref"}, {"stable_mask", "mask"}},
                                      support::tif_grid(g.rows, g.cols, g.west, g.north, g.res)),
              "");
    EXPECT_EQ(doc["options"]["slope_min"], 2.0);
    EXPECT_EQ(doc["options"]["memory"], nullptr);
    EXPECT_EQ(doc["options"]["apply_transform"], nullptr);
    EXPECT_EQ(doc["options"]["-k"], true);

    std::map<std::string, double> file;
    support::parse_keys(support::read_file(path_of("t.txt")), &file);
    for (const char *k : {"dz", "dx", "dy"})
        EXPECT_NEAR(doc["transform"][k].get<double>(), file[k], 1e-9) << k;
    EXPECT_EQ(doc["converged"], true);
    EXPECT_EQ(doc["passes"], count_of(r.err, "Outer pass "));

    std::vector<double> slopes;
    const std::vector<bool> stable =
        stable_cells_of(mov, ref, read_map("mask"), g.res, 2.0, 85.0, &slopes);
    const map_data out = read_map("out"), kept = read_map("out_mask");
    long long kept_cells = 0;
    for (double v : kept.values)
        kept_cells += !isnan(v);
    const ordered_json &terrain = doc["stable_terrain"];
    EXPECT_NE(terrain["cells"].get<std::string>().find("[2, 85] degrees"), std::string::npos);
    const support::figures before = support::sorted_figures(dh_on(stable, mov, ref));
    const support::figures after = support::sorted_figures(dh_on(stable, out, ref));
    EXPECT_EQ(before.count, kept_cells);
    EXPECT_LT(after.count, before.count) << "the fixture leaves some output cells null";
    EXPECT_EQ(support::compare_figures(support::figures_of(terrain["before"]), before, 1e-9), "");
    EXPECT_EQ(support::compare_figures(support::figures_of(terrain["after"]), after, 1e-9), "");
    // By the reference's slope: every class but 0-5 holds cells (the flat
    // patch is below slope_min), most of them over 45 degrees.
    for (const auto &[phase, moved] :
         std::vector<std::pair<std::string, map_data>>{{"before", mov}, {"after", out}}) {
        std::vector<double> slope_of_dh;
        const std::vector<double> dh = dh_on(stable, moved, ref, &slopes, &slope_of_dh);
        const std::vector<support::figures> want =
            support::sorted_figures_by_slope(dh, slope_of_dh);
        EXPECT_EQ(support::compare_by_slope(terrain["by_slope"], phase, want, 1e-9), "");
    }

    for (const auto &[line, f] : std::vector<std::pair<std::string, support::figures>>{
             {"Stable terrain before: ", before}, {"Stable terrain after:  ", after}}) {
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(std::stoll(r.err.substr(at + line.size())), f.count) << line;
    }
    EXPECT_EQ(r.err.find("worse"), std::string::npos) << r.err;
}

// A saved transform that moves the moving surface by two whole cells east
// (nearest cell) onto a pair built so that the height difference after is
// the one before on every stable column but the last (the border has no
// slope), which held values near the median and now has none: the NMAD
// after is 3 % above the one before, a rise that the sampling spread of the
// NMAD of some 900 cells cannot tell from a tie. No verdict of worse, and
// the summary lines are still there.
TEST_F(Cli, ATieOfTheSpreadIsNotReportedAsWorse)
{
    const map_grid g = small_grid;
    std::vector<double> ref(g.rows * g.cols), mov(g.rows * g.cols);
    for (int r = 0; r < g.rows; r++)
        for (int c = 0; c < g.cols; c++) {
            const int i = r * g.cols + c;
            const double noise =
                c == g.cols - 2 ? 0.01 * sin(r) : 1.5 * sin(12.9898 * i) * cos(78.233 * i);
            mov[i] = 300 + 3.0 * r;
            ref[i] = mov[i] - noise;
        }
    write_map("ref", g, ref);
    write_map("mov", g, mov);
    write_map("mask", g, std::vector<double>(g.rows * g.cols, 1.0), GDT_Byte);
    std::ofstream(path_of("cells.txt")) << "dz=0\ndx=" << 2 * g.res << "\ndy=0\n";
    const support::child_result r =
        elevshift(with(base_args(), {"apply_transform=" + path_of("cells.txt"), "interp=nearest",
                                     "report=" + path_of("run.json")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const ordered_json doc = ordered_json::parse(support::read_file(path_of("run.json")));
    const double before = doc["stable_terrain"]["before"]["nmad"];
    const double after = doc["stable_terrain"]["after"]["nmad"];
    printf("NMAD before %.6f m, after %.6f m\n", before, after);
    ASSERT_GT(after, before);
    ASSERT_LT(after - before, 0.05 * before);
    EXPECT_EQ(r.err.find("worse"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Stable terrain after:  "), std::string::npos) << r.err;
}

TEST_F(Cli, HelpDescribesTheInterface)
{
    const support::child_result r = elevshift({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *text :
         {"Co-register an SfM DSM to a LiDAR DSM using a Nuth & Kaab-style model.",
          "Sigma threshold for residual clipping (|resid| <= sigma * stddev)",
          "nearest,bilinear,bicubic", "Keep intermediate rasters", "apply_transform",
          "transform_output", "max_iter"})
        EXPECT_NE(r.err.find(text), std::string::npos) << text;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    GDALAllRegister();
    return RUN_ALL_TESTS();
}
