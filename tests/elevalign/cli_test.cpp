// elevalign through its real binary, in temporary mapsets whose region is
// set with the host's region tool.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

const std::string ELEVALIGN = ELEVALIGN_BIN;
const std::string REGION = REGION_BIN;
const double PI = 3.141592653589793;

std::string warning_too_few(int level)
{
    return "WARNING: Too few correspondences at level " + std::to_string(level) + ", iter 0";
}

// ---------------------------------------------------------------------------
// A 64 x 64 grid of 1 m cells with west 0 and north 64: cell centres and all
// sample positions are exact in binary, so with identical reference and
// source every residual is exactly 0 and the statistics lines are known.

const fixture::grid_spec GRID64 = {64, 64, 0.0, 64.0, 1.0};

std::vector<double> curved_surface()
{
    std::vector<double> z(64 * 64);
    for (int r = 0; r < 64; r++)
        for (int c = 0; c < 64; c++)
            z[r * 64 + c] = 100.0 + 0.05 * (c - 20) * (c - 20) + 0.03 * (r - 40) * (r - 40) +
                            0.01 * c * r;
    return z;
}

std::vector<double> plane(bool along_cols)
{
    std::vector<double> z(64 * 64);
    for (int r = 0; r < 64; r++)
        for (int c = 0; c < 64; c++)
            z[r * 64 + c] = along_cols ? c : r;
    return z;
}

class Grid64 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new std::string(fixture::make_temp_dir());
        fixture::write_geotiff(*dir, "curved", GRID64, curved_surface());
        fixture::write_geotiff(*dir, "flat", GRID64, std::vector<double>(64 * 64, 250.0));
        fixture::write_geotiff(*dir, "flat_up", GRID64, std::vector<double>(64 * 64, 250.5));
        fixture::write_geotiff(*dir, "zc", GRID64, plane(true));
        fixture::write_geotiff(*dir, "zr", GRID64, plane(false));
        std::vector<double> hole = plane(true);
        hole[10 * 64 + 10] = NAN;
        fixture::write_geotiff(*dir, "zc_hole", GRID64, hole);
        fixture::write_geotiff(*dir, "nomask", GRID64, std::vector<double>(64 * 64, 0.0),
                               GDT_Byte);
    }
    static void TearDownTestSuite()
    {
        fixture::remove_dir(*dir);
        delete dir;
    }
    void SetUp() override { fixture::set_region(*dir, REGION, "raster=curved"); }
    fixture::run_result elevalign(const std::string &args)
    {
        return fixture::run(*dir, ELEVALIGN, args + " --overwrite");
    }
    std::vector<double> output(const std::string &name, int *rows, int *cols)
    {
        return fixture::read_geotiff(*dir, name, rows, cols);
    }
    static std::string *dir;
};
std::string *Grid64::dir = nullptr;

struct stats_case {
    const char *region; // region tool arguments
    const char *args;
    std::string stats;  // exact file contents
    std::vector<int> too_few_levels;
};

TEST_F(Grid64, StatisticsFileBytesAndLevelExits)
{
    std::vector<int> all_levels;
    for (int l = 31; l >= 0; l--)
        all_levels.push_back(l);
    const std::string L2 = "level=2 iter=0 rmse=0.000000 delta=0 inliers=64\n";
    const std::string L1 = "level=1 iter=0 rmse=0.000000 delta=0 inliers=256\n";
    const std::string L0 = "level=0 iter=0 rmse=0.000000 delta=0 inliers=1024\n";
    const std::string defaults = L2 + L1 + L0;
    const std::string every_cell_1 = "level=1 iter=0 rmse=0.000000 delta=0 inliers=3969\n";
    const std::string every_cell_0 = "level=0 iter=0 rmse=0.000000 delta=0 inliers=3969\n";
    const stats_case cases[] = {
        {"raster=curved", "", defaults, {}},
        {"raster=curved", "threads=1 trim=1", defaults, {}},
        {"raster=curved", "levels=0", L0, {}},
        {"raster=curved", "levels=-4", L0, {}},
        {"raster=curved", "levels=1 stride=0", every_cell_0, {}},
        {"raster=curved", "levels=2 stride=-3", every_cell_1 + every_cell_0, {}},
        // strides 128, 64, 32 and 16 sample 1, 1, 4 and 16 cells
        {"raster=curved", "levels=7", defaults, {6, 5, 4, 3}},
        {"raster=curved", "levels=2147483647 stride=2147483647", "", all_levels},
        {"raster=curved", "levels=40 stride=1073741824", "", all_levels},
        {"raster=curved", "max_iterations=0", "", {}},
        {"raster=curved", "max_iterations=-1 levels=5", "", {}},
        // 40 x 40 region: level 2 samples 5 x 5 cells, too few.
        {"north=64 south=24 east=40 west=0 res=1", "",
         "level=1 iter=0 rmse=0.000000 delta=0 inliers=100\n"
         "level=0 iter=0 rmse=0.000000 delta=0 inliers=400\n",
         {2}},
    };
    for (const stats_case &c : cases) {
        SCOPED_TRACE(std::string(c.region) + " | " + c.args);
        fixture::set_region(*dir, REGION, c.region);
        const fixture::run_result r =
            elevalign(std::string("reference=curved source=curved output=out stats_out=s.txt ") + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fixture::read_file(*dir + "/s.txt"), c.stats);
        for (int level : c.too_few_levels)
            EXPECT_EQ(fixture::count_of(r.err, warning_too_few(level) + "\n"), 1u) << level;
        EXPECT_EQ(fixture::count_of(r.err, "WARNING:"), c.too_few_levels.size()) << r.err;
        int rows, cols;
        output("out", &rows, &cols);
        EXPECT_EQ(rows, strcmp(c.region, "raster=curved") == 0 ? 64 : 40);
        EXPECT_EQ(cols, rows);
    }
}

// With an all-zero transform the output is the source at the cell centres;
// the last row and column have no bilinear block.
TEST_F(Grid64, ZeroTransformReproducesTheSourceAndWritesZeros)
{
    const fixture::run_result r =
        elevalign("reference=curved source=curved output=same transform_out=t.txt threads=2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fixture::read_file(*dir + "/t.txt"),
              "# elevalign transform (dof=4)\n"
              "tx=0.0000000000\nty=0.0000000000\ntz=0.0000000000\n"
              "yaw=0.0000000000\nroll=0.0000000000\npitch=0.0000000000\n");
    const std::vector<double> src = curved_surface();
    int rows, cols;
    const std::vector<double> out = output("same", &rows, &cols);
    ASSERT_EQ(out.size(), src.size());
    for (int i = 0; i < 64 * 64; i++) {
        if (i / 64 == 63 || i % 64 == 63)
            EXPECT_TRUE(isnan(out[i])) << i;
        else
            EXPECT_EQ(out[i], (double)(float)src[i]) << i;
    }
}

// A flat reference gives no grip on tx, ty and yaw: every level ends in its
// first iteration, the transform keeps the initial values, angles unwrapped.
TEST_F(Grid64, FlatReferenceEndsEveryLevelAsSingular)
{
    const fixture::run_result r = elevalign(
        "reference=flat source=flat_up output=out transform_out=t.txt stats_out=s.txt "
        "init_dx=1.5 init_dy=-2 init_dz=0.25 init_yaw=400 init_roll=-30");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int level = 2; level >= 0; level--)
        EXPECT_EQ(fixture::count_of(r.err, "WARNING: Singular normal equations at level " +
                                               std::to_string(level) + " iter 0\n"),
                  1u)
            << r.err;
    EXPECT_EQ(fixture::count_of(r.err, "WARNING:"), 3u) << r.err;
    EXPECT_EQ(fixture::read_file(*dir + "/s.txt"), "");
    EXPECT_EQ(fixture::read_file(*dir + "/t.txt"),
              "# elevalign transform (dof=4)\n"
              "tx=1.5000000000\nty=-2.0000000000\ntz=0.2500000000\n"
              "yaw=6.9813170080\nroll=-0.5235987756\npitch=0.0000000000\n");
}

// Over the flat pair every residual is exactly 0.5 and every slope 0, so the
// gates decide between "too few" (all rejected) and "singular" (all kept).
TEST_F(Grid64, DistanceAndSlopeGates)
{
    struct {
        const char *args;
        bool kept;
    } const cases[] = {
        {"", true},
        {"distance_max=0.5", true}, // equal passes
        {"distance_max=0.4999", false},
        {"distance_max=0", true},   // 0 or less: no gate
        {"distance_max=-1", true},
        {"slope_max=0", true},      // equal passes
        {"slope_max=-1", false},
        {"slope_max=1000", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const fixture::run_result r =
            elevalign(std::string("reference=flat source=flat_up output=out levels=1 ") + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string singular = "WARNING: Singular normal equations at level 0 iter 0\n";
        EXPECT_EQ(fixture::count_of(r.err, c.kept ? singular : warning_too_few(0) + "\n"), 1u)
            << r.err;
    }
}

TEST_F(Grid64, MaskWithoutStableCellsLeavesTooFewEverywhere)
{
    const fixture::run_result r =
        elevalign("reference=curved source=curved mask=nomask output=out stats_out=s.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int level = 2; level >= 0; level--)
        EXPECT_EQ(fixture::count_of(r.err, warning_too_few(level)), 1u) << r.err;
    EXPECT_EQ(fixture::read_file(*dir + "/s.txt"), "");
}

// max_iterations=0 leaves the initial transform, so these check the final
// resampling alone. expected(row, col) gives NaN for a null output cell.
TEST_F(Grid64, ResamplingWithFixedTransforms)
{
    const double p = 10.0 * PI / 180.0;
    auto valid = [](double f) { return f >= 0.0 && f < 63.0; };
    struct resample_case {
        const char *args;
        std::function<double(int, int)> expected;
    };
    const resample_case cases[] = {
        {"source=zc init_dx=1", [](int r, int c) { return r < 63 && c >= 1 ? c - 1.0 : NAN; }},
        {"source=zc init_dz=2.5", [](int r, int c) { return r < 63 && c < 63 ? c + 2.5 : NAN; }},
        {"source=zc init_roll=10 init_pitch=10",
         [](int r, int c) { return r < 63 && c < 63 ? (double)c : NAN; }},
        {"source=zc_hole", [](int r, int c) {
             const bool hole = (r == 9 || r == 10) && (c == 9 || c == 10);
             return r < 63 && c < 63 && !hole ? (double)c : NAN;
         }},
        {"source=zc dof=6 init_pitch=10", [&](int r, int c) {
             const double u = (c + 0.5) - 32.0;
             const double f = (32.0 + cos(p) * u) - 0.5;
             return r < 63 && valid(f) ? f + sin(p) * u : NAN;
         }},
        {"source=zr dof=6 init_roll=10", [&](int r, int c) {
             const double v = (64.0 - (r + 0.5)) - 32.0;
             const double f = (64.0 - (32.0 + cos(p) * v)) - 0.5;
             return c < 63 && valid(f) ? f - sin(p) * v : NAN;
         }},
    };
    for (const resample_case &c : cases) {
        SCOPED_TRACE(c.args);
        const fixture::run_result r =
            elevalign(std::string("reference=curved output=moved max_iterations=0 ") + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        int rows, cols;
        const std::vector<double> out = output("moved", &rows, &cols);
        ASSERT_EQ(rows, 64);
        int mismatches = 0;
        for (int i = 0; i < 64; i++) {
            for (int j = 0; j < 64; j++) {
                const double want = c.expected(i, j), got = out[i * 64 + j];
                const bool ok = isnan(want) ? isnan(got) : fabs(got - want) < 1e-4;
                if (!ok && mismatches++ < 5)
                    ADD_FAILURE() << "(" << i << "," << j << ") got " << got << " want " << want;
            }
        }
    }
}

TEST_F(Grid64, ValidationStopsBeforeAnyMapIsRead)
{
    const std::string dof6 =
        "WARNING: dof=6 (roll/pitch) is experimental: the rigid rotation is ill-conditioned for "
        "height-field DEMs and the 6-DoF resample is approximate. Use dof=4 and remove any "
        "residual horizontal shift and vertical offset with elevshift.\n";
    struct {
        const char *args;
        int status;
        std::string err; // expected on stderr, empty: only the status is checked
    } const cases[] = {
        {"trim=0", 1, "ERROR: trim must be (0,1]\n"},
        {"trim=-0.5", 1, "ERROR: trim must be (0,1]\n"},
        {"trim=1.01", 1, "ERROR: trim must be (0,1]\n"},
        {"dof=6 trim=0", 1, dof6 + "ERROR: trim must be (0,1]\n"},
        {"dof=5", 1, ""},
        {"trim=nan", 1, ""},
        {"levels=two", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // The maps do not exist: reaching the loaders would give another error.
        const fixture::run_result r =
            elevalign(std::string("reference=nothere source=nothere output=out2 ") + c.args);
        EXPECT_EQ(r.status, c.status);
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_FALSE(fixture::file_exists(*dir + "/out2.tif"));
    }
    const fixture::run_result missing = elevalign("reference=nothere source=curved output=out2");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("ERROR:"), std::string::npos);

    const fixture::run_result six = elevalign("reference=curved source=curved output=out2 dof=6");
    EXPECT_EQ(six.status, 0) << six.err;
    EXPECT_EQ(fixture::count_of(six.err, dof6), 1u) << six.err;
    EXPECT_EQ(fixture::count_of(six.err, "WARNING:"), 1u) << six.err;
}

// The file gives the initial values; an init option given on the command
// line wins, even when it repeats the option's default. With no iteration
// the transform file holds the initial transform.
TEST_F(Grid64, InitialTransformFromAFileAndExplicitOptions)
{
    const std::string rigid = "# elevalign transform (dof=4)\ntx=1.25\nty=2\ntz=3\nyaw=0.1\n"
                              "roll=0.2\npitch=-0.3\n";
    const struct {
        const char *file, *args, *written;
    } cases[] = {
        {"rigid", "",
         "tx=1.2500000000\nty=2.0000000000\ntz=3.0000000000\nyaw=0.1000000000\n"
         "roll=0.2000000000\npitch=-0.3000000000\n"},
        {"rigid", "init_dz=5 init_roll=0 init_yaw=90",
         "tx=1.2500000000\nty=2.0000000000\ntz=5.0000000000\nyaw=1.5707963268\n"
         "roll=0.0000000000\npitch=-0.3000000000\n"},
        {"shift", "init_dy=7",
         "tx=-1.0000000000\nty=7.0000000000\ntz=-0.5000000000\nyaw=0.0000000000\n"
         "roll=0.0000000000\npitch=0.0000000000\n"},
        {"zero_shift", "",
         "tx=0.0000000000\nty=0.0000000000\ntz=0.0000000000\nyaw=0.0000000000\n"
         "roll=0.0000000000\npitch=0.0000000000\n"},
    };
    fixture::write_file(*dir + "/rigid.txt", rigid);
    fixture::write_file(*dir + "/shift.txt", "# elevshift transform\ndz=0.5\ndx=1\n");
    fixture::write_file(*dir + "/zero_shift.txt", "dz=0\ndx=0\ndy=0\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.args);
        const fixture::run_result r =
            elevalign(std::string("reference=curved source=curved output=out max_iterations=0 "
                                  "transform_out=t.txt init_transform=") +
                      c.file + ".txt " + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fixture::read_file(*dir + "/t.txt"),
                  std::string("# elevalign transform (dof=4)\n") + c.written);
    }
}

// A text output that cannot be written stops the run before any map is
// read, so that a typo costs a second and not the whole run.
TEST_F(Grid64, OptionalFilesOnlyWhenAskedAndUnwritableOnesStopTheRunEarly)
{
    const std::string cwd = *dir + "/cwd";
    ASSERT_EQ(system(("mkdir -p '" + cwd + "'").c_str()), 0);
    fixture::run_result r = fixture::run(
        *dir, ELEVALIGN, "reference=curved source=curved output=plain --overwrite", cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(system(("test -z \"$(ls -A '" + cwd + "')\"").c_str()), 0)
        << "no text file may appear without transform_out or stats_out";

    const struct {
        const char *args, *err;
    } cases[] = {
        {"stats_out=/nonexistent/s.txt transform_out=t_ok.txt",
         "ERROR: Cannot write </nonexistent/s.txt> (option <stats_out>): directory "
         "</nonexistent> does not exist\n"},
        {"transform_out=/nonexistent/t.txt",
         "ERROR: Cannot write </nonexistent/t.txt> (option <transform_out>): directory "
         "</nonexistent> does not exist\n"},
    };
    for (const auto &c : cases) {
        r = elevalign(std::string("reference=curved source=curved output=plain2 ") + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fixture::file_exists(*dir + "/t_ok.txt"));
    EXPECT_FALSE(fixture::file_exists(*dir + "/plain2.tif"));
}

// The output is computed and written some rows at a time; on a map of many
// short rows, shifted one row north and raised, every row must hold the
// source row below it, across the edges of those groups of rows.
TEST(TallMap, ResampledRowsKeepTheirPlace)
{
    const int rows = 203, cols = 3;
    const std::string dir = fixture::make_temp_dir();
    std::vector<double> z((size_t)rows * cols);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            z[(size_t)r * cols + c] = 1000.0 * r + c;
    fixture::write_geotiff(dir, "tall", {rows, cols, 0.0, (double)rows, 1.0}, z);
    fixture::set_region(dir, REGION, "raster=tall");
    for (const char *threads : {"threads=1", "threads=3"}) {
        SCOPED_TRACE(threads);
        const fixture::run_result r = fixture::run(
            dir, ELEVALIGN,
            std::string("reference=tall source=tall output=moved max_iterations=0 init_dy=1 "
                        "init_dz=0.5 --overwrite ") + threads);
        ASSERT_EQ(r.status, 0) << r.err;
        int out_rows, out_cols;
        const std::vector<double> out = fixture::read_geotiff(dir, "moved", &out_rows, &out_cols);
        ASSERT_EQ(out_rows, rows);
        ASSERT_EQ(out_cols, cols);
        int mismatches = 0;
        for (int i = 0; i < rows; i++) {
            for (int j = 0; j < cols; j++) {
                const double want = i + 2 < rows && j + 1 < cols ? 1000.0 * (i + 1) + j + 0.5 : NAN;
                const double got = out[(size_t)i * cols + j];
                if (!(isnan(want) ? isnan(got) : got == want) && mismatches++ < 5)
                    ADD_FAILURE() << "(" << i << "," << j << ") got " << got << " want " << want;
            }
        }
    }
    fixture::remove_dir(dir);
}

}  // namespace
