// elevalign through its real binary, in temporary mapsets whose region is
// set with the host's region tool.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

// Runs the elevalign binary as a child process on small synthetic maps and judges it by its exit
// status, its stderr and the files it leaves behind. Grid64 shares one set of 64 x 64 maps among
// its tests and compares texts and cells with values known beforehand. Report builds a shifted
// pair anew for each test and recomputes the reported figures from the maps themselves. TallMap
// runs on a grid of many short rows. A run depends on the region of its mapset, so the region is
// set before the program starts.
const std::string ELEVALIGN = ELEVALIGN_BIN;
const std::string REGION = REGION_BIN;
const double PI = 3.141592653589793;

// The comma after the level is part of the message; the singular warning has none there. The text
// stops before the line end, so callers that want the whole line matched add the newline
// themselves.
std::string warning_too_few(int level)
{
    return "WARNING: Too few correspondences at level " + std::to_string(level) + ", iter 0";
}

// Band 1 of map NAME of mapset dir; a failure when it cannot be read.
support::band band_of(const std::string &dir, const std::string &name)
{
    support::band b;
    EXPECT_TRUE(support::read_band(support::map_path(dir, name), &b)) << name;
    return b;
}

// ---------------------------------------------------------------------------
// A 64 x 64 grid of 1 m cells with west 0 and north 64: cell centres and all
// sample positions are exact in binary, so with identical reference and
// source every residual is exactly 0 and the statistics lines are known.

const support::tif_spec GRID64 = support::grid64();

// The value of a cell is its own column or row index, so a resampled value tells directly which
// source position it was taken from: 7.25 in the column plane means a quarter of the way from
// column 7 to column 8.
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
        dir = new std::string(support::make_temp_dir("elevalign"));
        EXPECT_TRUE(support::write_map(*dir, "curved", GRID64, support::curved_surface()))
            << "curved";
        EXPECT_TRUE(support::write_map(*dir, "flat", GRID64, std::vector<double>(64 * 64, 250.0)))
            << "flat";
        EXPECT_TRUE(
            support::write_map(*dir, "flat_up", GRID64, std::vector<double>(64 * 64, 250.5)))
            << "flat_up";
        EXPECT_TRUE(support::write_map(*dir, "zc", GRID64, plane(true))) << "zc";
        EXPECT_TRUE(support::write_map(*dir, "zr", GRID64, plane(false))) << "zr";
        std::vector<double> hole = plane(true);
        hole[10 * 64 + 10] = NAN;
        EXPECT_TRUE(support::write_map(*dir, "zc_hole", GRID64, hole)) << "zc_hole";
    }
    static void TearDownTestSuite()
    {
        EXPECT_TRUE(support::remove_tree(*dir)) << "cannot remove " << *dir;
        delete dir;
    }
    void SetUp() override
    {
        EXPECT_EQ(support::set_region(REGION, *dir, support::words("raster=curved")).status, 0);
    }
    support::child_result elevalign(const std::string &args)
    {
        return support::run_line(*dir, ELEVALIGN, args + " --overwrite");
    }
    std::vector<double> output(const std::string &name, int *rows, int *cols)
    {
        const support::band b = band_of(*dir, name);
        *rows = b.rows;
        *cols = b.cols;
        return b.values;
    }
    static std::string *dir;
};
std::string *Grid64::dir = nullptr;

struct stats_case {
    const char *region; // region tool arguments
    const char *args;
    std::string stats;  // exact file contents
    std::vector<int> too_few_levels;
    bool solves = true; // else the run fails and leaves the earlier files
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
        // strides 128, 64, 32 and 16 sample 1, 1, 4 and 16 cells
        {"raster=curved", "levels=7", defaults, {6, 5, 4, 3}},
        {"raster=curved", "levels=2147483647 stride=2147483647", "", all_levels, false},
        {"raster=curved", "levels=40 stride=1073741824", "", all_levels, false},
        {"raster=curved", "max_iterations=0", "", {}},
        // 40 x 40 region: level 2 samples 5 x 5 cells, too few.
        {"north=64 south=24 east=40 west=0 res=1", "",
         "level=1 iter=0 rmse=0.000000 delta=0 inliers=100\n"
         "level=0 iter=0 rmse=0.000000 delta=0 inliers=400\n",
         {2}},
    };
    for (const stats_case &c : cases) {
        SCOPED_TRACE(std::string(c.region) + " | " + c.args);
        EXPECT_EQ(support::set_region(REGION, *dir, support::words(c.region)).status, 0);
        const std::string stats_before = support::read_file(*dir + "/s.txt");
        const std::string out_before = support::read_file(*dir + "/out.tif");
        const support::child_result r =
            elevalign(std::string("reference=curved source=curved output=out stats_out=s.txt ") + c.args);
        if (c.solves) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(support::read_file(*dir + "/s.txt"), c.stats);
        }
        else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("ERROR: Too few correspondences at the finest level"),
                      std::string::npos) << r.err;
            EXPECT_EQ(support::read_file(*dir + "/s.txt"), stats_before);
            EXPECT_EQ(support::read_file(*dir + "/out.tif"), out_before);
        }
        for (int level : c.too_few_levels)
            EXPECT_EQ(support::count_of(r.err, warning_too_few(level) + "\n"), 1u) << level;
        EXPECT_EQ(support::count_of(r.err, "WARNING:"), c.too_few_levels.size()) << r.err;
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
    const support::child_result r =
        elevalign("reference=curved source=curved output=same transform_out=t.txt threads=2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(support::read_file(*dir + "/t.txt"),
              "# elevalign transform (dof=4)\n"
              "tx=0.0000000000\nty=0.0000000000\ntz=0.0000000000\n"
              "yaw=0.0000000000\nroll=0.0000000000\npitch=0.0000000000\n");
    const std::vector<double> src = support::curved_surface();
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
// first iteration, and the run, having solved nothing, fails and writes
// nothing.
TEST_F(Grid64, FlatReferenceEndsEveryLevelAsSingularAndTheRunFails)
{
    const support::child_result r = elevalign(
        "reference=flat source=flat_up output=flat_out transform_out=flat_t.txt "
        "stats_out=flat_s.txt init_dx=1.5 init_dy=-2 init_dz=0.25 init_yaw=400 init_roll=-30");
    EXPECT_EQ(r.status, 1) << r.err;
    for (int level = 2; level >= 0; level--)
        EXPECT_EQ(support::count_of(r.err, "WARNING: Singular normal equations at level " +
                                               std::to_string(level) + " iter 0\n"),
                  1u)
            << r.err;
    EXPECT_EQ(support::count_of(r.err, "WARNING:"), 3u) << r.err;
    EXPECT_NE(r.err.find("ERROR: The ICP solved no update: the normal equations were singular "
                         "at every iteration."),
              std::string::npos)
        << r.err;
    for (const char *f : {"flat_out.tif", "flat_t.txt", "flat_s.txt"})
        EXPECT_FALSE(support::file_exists(*dir + "/" + f)) << f;
}

// Over the flat pair every residual is exactly 0.5 and every slope 0, so the
// gates decide between "too few" (all rejected) and "singular" (all kept);
// either way the run fails. The distance gate rejects a height difference
// that is the whole offset, so the ICP starts from it and finds the
// correspondences singular again.
TEST_F(Grid64, DistanceAndSlopeGates)
{
    const std::string singular = "WARNING: Singular normal equations at level 0 iter 0\n";
    const std::string started = "the ICP starts from tz=-0.500 m.\n";
    struct {
        const char *args;
        std::string shown, not_shown;
    } const cases[] = {
        {"", singular, started},
        {"distance_max=0.5", singular, started}, // equal passes
        {"distance_max=0.4999", started + singular, warning_too_few(0)},
        {"distance_max=0", singular, started},   // 0: no gate
        {"slope_max=0", singular, started},      // equal passes
        {"slope_max=1000", singular, started},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const support::child_result r =
            elevalign(std::string("reference=flat source=flat_up output=out levels=1 ") + c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.not_shown), std::string::npos) << r.err;
    }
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
        const support::child_result r =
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
        const support::child_result r =
            elevalign(std::string("reference=nothere source=nothere output=out2 ") + c.args);
        EXPECT_EQ(r.status, c.status);
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_FALSE(support::file_exists(*dir + "/out2.tif"));
    }
    const support::child_result missing = elevalign("reference=nothere source=curved output=out2");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("ERROR:"), std::string::npos);

    const support::child_result six = elevalign("reference=curved source=curved output=out2 dof=6");
    EXPECT_EQ(six.status, 0) << six.err;
    EXPECT_EQ(support::count_of(six.err, dof6), 1u) << six.err;
    EXPECT_EQ(support::count_of(six.err, "WARNING:"), 1u) << six.err;
}

// Values no run can use are refused by the parser, naming the option and
// its range, before any map is read; the least of each range runs, and 0
// keeps the meaning its description gives it.
TEST_F(Grid64, ImpossibleOptionValuesAreRefusedNamingTheirRange)
{
    const struct {
        const char *key, *value, *range;
    } refused[] = {
        {"levels", "0", "at least 1"},         {"levels", "-4", "at least 1"},
        {"stride", "0", "at least 1"},         {"stride", "-3", "at least 1"},
        {"max_iterations", "-1", "at least 0"}, {"huber", "-1", "at least 0"},
        {"tolerance", "-1", "at least 0"},     {"distance_max", "-5", "at least 0"},
        {"slope_max", "-1", "at least 0"},
    };
    for (const auto &c : refused) {
        const std::string arg = std::string(c.key) + "=" + c.value;
        SCOPED_TRACE(arg);
        const support::child_result r =
            elevalign("reference=nothere source=nothere output=out2 " + arg);
        EXPECT_EQ(r.status, 1);
        const std::string message = "ERROR: Option <" + std::string(c.key) + ">: " + c.value +
                                    " is out of range: it must be " + c.range + "\nUsage: ";
        EXPECT_EQ(r.err.substr(0, message.size()), message) << r.err;
        EXPECT_FALSE(support::file_exists(*dir + "/out2.tif"));
    }
    for (const char *least : {"levels=1 stride=1 max_iterations=0", "huber=0 tolerance=0",
                              "distance_max=0"}) {
        SCOPED_TRACE(least);
        const support::child_result r =
            elevalign(std::string("reference=curved source=curved output=out2 ") + least);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // slope_max=0 is taken, and on a surface without a flat cell it leaves
    // the ICP nothing to fit.
    const support::child_result flat_only =
        elevalign("reference=curved source=curved output=out2 slope_max=0");
    EXPECT_EQ(flat_only.status, 1);
    EXPECT_NE(flat_only.err.find("slope_max=0 leaves 0 of the"), std::string::npos) << flat_only.err;
    const support::child_result help = support::run_line(*dir, ELEVALIGN, "--help");
    for (const char *meaning : {"0 applies the initial transform without estimating",
                                "0 never ends a level on it", "(m); 0 disables", "90 disables",
                                "range: at least 1", "range: at least 0"})
        EXPECT_NE(help.out.find(meaning), std::string::npos) << meaning;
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
    support::write_file(*dir + "/rigid.txt", rigid);
    support::write_file(*dir + "/shift.txt", "# elevshift transform\ndz=0.5\ndx=1\n");
    support::write_file(*dir + "/zero_shift.txt", "dz=0\ndx=0\ndy=0\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.args);
        const support::child_result r =
            elevalign(std::string("reference=curved source=curved output=out max_iterations=0 "
                                  "transform_out=t.txt init_transform=") +
                      c.file + ".txt " + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(support::read_file(*dir + "/t.txt"),
                  std::string("# elevalign transform (dof=4)\n") + c.written);
    }
}

// A text output that cannot be written stops the run before any map is
// read, so that a typo costs a second and not the whole run.
TEST_F(Grid64, OptionalFilesOnlyWhenAskedAndUnwritableOnesStopTheRunEarly)
{
    const std::string cwd = *dir + "/cwd";
    ASSERT_EQ(system(("mkdir -p '" + cwd + "'").c_str()), 0);
    support::child_result r = support::run_line(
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
    EXPECT_FALSE(support::file_exists(*dir + "/t_ok.txt"));
    EXPECT_FALSE(support::file_exists(*dir + "/plain2.tif"));
}

// ---------------------------------------------------------------------------
// The record, the summary and the progress of a run on a shifted pair of
// 60 x 70 cells of 2 m with nulls in both surfaces and a mask with a band
// of zeros and cells without data.

using ordered_json = nlohmann::ordered_json;

const support::tif_spec PAIR = support::hills_pair_grid();


// The statistics lines of each level, coarsest first.
std::vector<std::vector<std::map<std::string, double>>> lines_per_level(const std::string &stats)
{
    std::vector<std::vector<std::map<std::string, double>>> levels;
    int level = -1;
    size_t start = 0;
    while (start < stats.size()) {
        const size_t end = stats.find('\n', start);
        std::map<std::string, double> line;
        // parse_keys reads lines of the form key=value, so each word of a statistics line is
        // handed over as a line of its own and they gather in one map.
        for (const std::string &word : support::words(stats.substr(start, end - start)))
            support::parse_keys(word + "\n", &line);
        // A change of level opens a new group. Starting from -1 makes the first line open one even
        // if it belongs to level 0. A level without any line gets no group, so an index here is a
        // position and not a level number.
        if ((int)line["level"] != level) {
            level = (int)line["level"];
            levels.emplace_back();
        }
        levels.back().push_back(line);
        start = end + 1;
    }
    return levels;
}

class Report : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = support::make_temp_dir("elevalign");
        EXPECT_TRUE(support::write_hills_pair(dir));
        EXPECT_EQ(support::set_region(REGION, dir, support::words("raster=ref")).status, 0);
    }
    void TearDown() override { EXPECT_TRUE(support::remove_tree(dir)) << "cannot remove " << dir; }
    support::child_result elevalign(const std::string &args)
    {
        return support::run_line(dir, ELEVALIGN, "reference=ref source=src output=out " + args +
                                                " --overwrite");
    }
    support::band band_of(const std::string &name) { return ::band_of(dir, name); }
    ordered_json record() { return ordered_json::parse(support::read_file(dir + "/r.json")); }
    std::string dir;
};

// dh on the stable cells (mask set, both maps with a value) where moved has
// a value: moved - reference; with slopes (of every cell), the slope of
// each value.
std::vector<double> dh_on(const support::band &moved, const support::band &ref,
                          const support::band &src, const support::band *mask,
                          const std::vector<double> *slopes = nullptr,
                          std::vector<double> *slope_of_dh = nullptr)
{
    std::vector<double> dh;
    // The source must have a value even when the aligned map is measured, so the figures before
    // and after rest on the same choice of stable cells. Cells the resampling leaves null drop out
    // of the second set only.
    for (size_t i = 0; i < ref.values.size(); i++) {
        const bool masked =
            mask && (mask->values[i] == mask->nodata || mask->values[i] == 0.0);
        if (!masked && !isnan(ref.values[i]) && !isnan(src.values[i]) &&
            !isnan(moved.values[i])) {
            dh.push_back(moved.values[i] - ref.values[i]);
            // Filled in step with dh, so entry k of both lists belongs to the same cell. Passing
            // slopes therefore requires a list for the result too.
            if (slopes)
                slope_of_dh->push_back((*slopes)[i]);
        }
    }
    return dh;
}

// The reference's slope in degrees as its normals give it: central
// differences, a null neighbour or one beyond the edge taken as the
// centre. No slope may lie so near the bound of a slope class that
// rounding could decide.
std::vector<double> slopes_of(const support::band &ref, double res)
{
    const int rows = ref.rows, cols = ref.cols;
    std::vector<double> slopes(ref.values.size(), NAN);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            const double centre = ref.values[(size_t)r * cols + c];
            // Clamping makes a neighbour beyond the edge the centre itself. The divisor stays at
            // two cells, so a border slope comes out at half the one-sided difference: with cells
            // of 2 m, a step of 1 m gives 1 / 4 and not 1 / 2.
            auto z = [&](int rr, int cc) {
                rr = std::min(std::max(rr, 0), rows - 1);
                cc = std::min(std::max(cc, 0), cols - 1);
                const double v = ref.values[(size_t)rr * cols + cc];
                return isnan(v) ? centre : v;
            };
            const double gx = (z(r, c + 1) - z(r, c - 1)) / (2 * res);
            const double gy = (z(r - 1, c) - z(r + 1, c)) / (2 * res);
            const double slope = atan(sqrt(gx * gx + gy * gy)) * 180.0 / M_PI;
            // A cell too close to a class bound could be sorted differently by the program and by
            // this check. Failing here points to the fixture rather than to the program.
            for (double bound : support::slope_class_bounds)
                EXPECT_GT(fabs(slope - bound), 1e-4) << r << "," << c;
            slopes[(size_t)r * cols + c] = slope;
        }
    return slopes;
}

TEST_F(Report, RecordLevelLinesAndSummaryAgreeWithTheWrittenMapsAndFiles)
{
    const support::child_result r = elevalign(
        "mask=mask threads=2 stats_out=s.txt transform_out=t.txt report=r.json plot=p.png");
    ASSERT_EQ(r.status, 0) << r.err;
    const ordered_json doc = record();
    EXPECT_EQ(
        support::keys_of(doc),
        (std::vector<std::string>{"program", "version", "command", "started", "threads", "inputs",
                                  "options", "unit", "transform", "converged", "iterations",
                                  "uncertainty", "stable_terrain", "seconds", "memory"}));
    EXPECT_EQ(doc["memory"]["path"], "memory") << doc["memory"];
    EXPECT_EQ(support::interval_problems(doc, {"tx", "ty", "tz", "yaw"}), "");
    for (const char *k : {"tx", "ty", "tz"}) {
        char line[64];
        snprintf(line, sizeof line, "%s = %.3f m +/- ", k, doc["transform"][k].get<double>());
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("yaw = "), std::string::npos) << r.err;
    EXPECT_EQ(doc["program"], "elevalign");
    EXPECT_EQ(doc["threads"], 2);
    EXPECT_EQ(support::input_problems(doc["inputs"], dir,
                                      {{"reference", "ref"}, {"source", "src"}, {"mask", "mask"}},
                                      PAIR),
              "");
    EXPECT_EQ(support::keys_of(doc["options"]),
              (std::vector<std::string>{
                  "reference", "source", "output", "mask", "dof", "levels", "stride",
                  "max_iterations", "trim", "huber", "tolerance", "distance_max", "slope_max",
                  "init_dx", "init_dy", "init_dz", "init_yaw", "init_roll", "init_pitch",
                  "transform_out", "stats_out", "threads", "memory", "init_transform", "report",
                  "plot", "check_points", "points_columns", "points_crs"}));
    EXPECT_EQ(doc["options"]["levels"], 3);
    EXPECT_EQ(doc["options"]["init_transform"], nullptr);

    std::map<std::string, double> file;
    support::parse_keys(support::read_file(dir + "/t.txt"), &file);
    EXPECT_EQ(support::keys_of(doc["transform"]),
              (std::vector<std::string>{"tx", "ty", "tz", "roll", "pitch", "yaw", "dof"}));
    for (const char *k : {"tx", "ty", "tz", "roll", "pitch", "yaw"})
        EXPECT_NEAR(doc["transform"][k].get<double>(), file[k], 1e-9) << k;
    EXPECT_EQ(doc["transform"]["dof"], 4);
    EXPECT_EQ(doc["converged"], true);

    // One count and one line per level, coarsest first, from its last
    // statistics line.
    const auto levels = lines_per_level(support::read_file(dir + "/s.txt"));
    ASSERT_EQ(levels.size(), 3u);
    std::vector<int> counts;
    for (size_t k = 0; k < levels.size(); k++) {
        const auto &last = levels[k].back();
        counts.push_back((int)levels[k].size());
        const std::string line = "Level " + std::to_string((int)last.at("level")) + ": " +
                                 std::to_string(levels[k].size()) + " iterations, final RMSE ";
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << r.err;
        double rmse = 0;
        long long inliers = 0;
        ASSERT_EQ(sscanf(r.err.c_str() + at + line.size(), "%lf m, %lld inliers", &rmse, &inliers),
                  2);
        EXPECT_NEAR(rmse, last.at("rmse"), 0.00005 + 5e-7);
        EXPECT_EQ(inliers, (long long)last.at("inliers"));
    }
    EXPECT_EQ(doc["iterations"], ordered_json(counts));

    const support::band ref = band_of("ref"), src = band_of("src"), mask = band_of("mask"),
                        out = band_of("out");
    const support::figures before = support::sorted_figures(dh_on(src, ref, src, &mask));
    const support::figures after = support::sorted_figures(dh_on(out, ref, src, &mask));
    EXPECT_LT(after.count, before.count) << "the fixture leaves some output cells null";
    const ordered_json &terrain = doc["stable_terrain"];
    EXPECT_EQ(support::keys_of(terrain),
              (std::vector<std::string>{"cells", "before", "after", "by_slope"}));
    EXPECT_EQ(support::compare_figures(support::figures_of(terrain["before"]), before, 1e-9), "");
    EXPECT_EQ(support::compare_figures(support::figures_of(terrain["after"]), after, 1e-9), "");
    EXPECT_LT(after.nmad, before.nmad);
    // By the reference's slope: the hills put cells into every class.
    const std::vector<double> slopes = slopes_of(ref, PAIR.ew_res);
    for (const auto &[phase, moved] :
         std::vector<std::pair<std::string, const support::band *>>{{"before", &src},
                                                                    {"after", &out}}) {
        std::vector<double> slope_of_dh;
        const std::vector<double> dh = dh_on(*moved, ref, src, &mask, &slopes, &slope_of_dh);
        const std::vector<support::figures> want =
            support::sorted_figures_by_slope(dh, slope_of_dh);
        EXPECT_EQ(support::compare_by_slope(terrain["by_slope"], phase, want, 1e-9), "");
    }
    EXPECT_EQ(support::keys_of(doc["seconds"]),
              (std::vector<std::string>{"read", "compute", "write", "total"}));

    int width = 0, height = 0;
    EXPECT_TRUE(support::png_size(support::read_file(dir + "/p.png"), &width, &height));
    EXPECT_EQ(width, 1800);
    EXPECT_EQ(height, 1200);
    const size_t at = r.err.find("Stable terrain before: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(std::stoll(r.err.substr(at + 23)), before.count);
    EXPECT_NE(r.err.find("Stable terrain after:  "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;

    // Without a mask every cell where both maps have a value is stable.
    ASSERT_EQ(elevalign("report=r.json").status, 0);
    const ordered_json unmasked = record();
    EXPECT_EQ(unmasked["inputs"]["mask"], nullptr);
    EXPECT_NE(unmasked["stable_terrain"]["cells"].get<std::string>().find("no mask"),
              std::string::npos);
    EXPECT_EQ(unmasked["stable_terrain"]["before"]["count"],
              (long long)dh_on(src, ref, src, nullptr).size());
}

// converged: the finest level ended on the tolerance or on an RMSE that no
// longer moves, not on the iteration limit; a saved transform applied with
// no iteration converged nowhere, and one far off made things worse.
TEST_F(Report, ConvergedIterationsAndTheWarningOfAWorseResult)
{
    const struct {
        const char *args;
        bool converged;
        std::vector<int> iterations; // empty: not checked
        bool worse;
    } cases[] = {
        {"", true, {}, false},
        {"max_iterations=1", false, {1, 1, 1}, false},
        {"max_iterations=0 init_dx=-1.3 init_dy=0.9 init_dz=-0.6", false, {0, 0, 0}, false},
        {"max_iterations=0 init_dx=7 init_dy=-5", false, {0, 0, 0}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const support::child_result r = elevalign(std::string("report=r.json ") + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const ordered_json doc = record();
        EXPECT_EQ(doc["converged"], c.converged);
        if (!c.iterations.empty()) {
            EXPECT_EQ(doc["iterations"], ordered_json(c.iterations));
        }
        const bool none = c.iterations == std::vector<int>{0, 0, 0};
        EXPECT_EQ(support::count_of(r.err, ": no iteration updated the transform\n"),
                  none ? 3u : 0u)
            << r.err;
        const double before = doc["stable_terrain"]["before"]["nmad"];
        const double after = doc["stable_terrain"]["after"]["nmad"];
        EXPECT_EQ(after > before, c.worse) << before << " " << after;
        EXPECT_EQ(r.err.find("WARNING: The alignment made the agreement on stable terrain worse")
                      != std::string::npos,
                  c.worse)
            << r.err;
    }
}

// The source of the pair, raised by dz, in map srcNAME; or with heights
// in feet.
void write_source(const std::string &dir, const std::string &name, double dz,
                  double scale = 1.0)
{
    std::vector<double> src;
    for (int r = 0; r < PAIR.rows; r++)
        for (int c = 0; c < PAIR.cols; c++) {
            const double x = (c + 0.5) * PAIR.ew_res, y = -(r + 0.5) * PAIR.ew_res;
            src.push_back(scale * (support::hills(x - 1.3, y + 0.9) + 0.6 + dz));
        }
    support::tif_spec spec =
        support::tif_grid(PAIR.rows, PAIR.cols, PAIR.west, PAIR.north, PAIR.ew_res);
    ASSERT_TRUE(support::write_map(dir, name, spec, src)) << name;
}

// A run that finds no correspondence to solve from fails, naming the cause,
// and leaves every earlier output (map, transform, statistics, record and
// figure) as it was, --overwrite or not.
TEST_F(Report, ARunThatSolvesNothingFailsAndLeavesTheEarlierOutputs)
{
    const std::string outputs = "transform_out=t.txt stats_out=s.txt report=r.json plot=p.png";
    ASSERT_EQ(elevalign(outputs).status, 0);
    write_source(dir, "feet", 0.0, 3.28084);
    EXPECT_TRUE(
        support::write_map(dir, "nulls", PAIR, std::vector<double>(PAIR.rows * PAIR.cols, NAN)))
        << "nulls";
    EXPECT_TRUE(support::write_map(dir, "zeros", support::tif_typed(PAIR, GDT_Byte),
                                   std::vector<double>(PAIR.rows * PAIR.cols, 0.0)))
        << "zeros";
    const support::snapshot before = support::take_snapshot(dir);
    const struct {
        const char *what, *region, *args, *cause;
    } cases[] = {
        {"all-null source", "raster=ref", "source=nulls",
         "the source <nulls> has a height in 0 of the 1050 cells"},
        {"mask without a stable cell", "raster=ref", "source=src mask=zeros",
         "the mask <zeros> is set in 0 of the"},
        {"heights in feet", "raster=ref", "source=feet", "lie within distance_max=10 m of it"},
        {"slope_max=0.001", "raster=ref", "source=src slope_max=0.001", "slope_max=0.001 leaves 0 of the"},
        {"init_dx=1e300", "raster=ref", "source=src init_dx=1e300",
         "moves it off. Nothing was written."},
        {"a region of one row", "north=4600000 south=4599998 east=500140 west=500000 res=2",
         "source=src",
         "land among 2 x 2 reference cells with heights (the region has 1 x 70 cells)"},
        {"a region of one cell", "north=4600000 south=4599998 east=500002 west=500000 res=2",
         "source=src",
         "it samples 1 cells of the 1 x 1 cells of the region at stride 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(support::set_region(REGION, dir, support::words(c.region)).status, 0);
        const support::child_result r = support::run_line(
            dir, ELEVALIGN, "reference=ref output=out --overwrite " + outputs + " " + c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("ERROR: Too few correspondences at the finest level to solve the "
                             "transform: "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
        EXPECT_EQ(support::set_region(REGION, dir, support::words("raster=ref")).status, 0);
        EXPECT_TRUE(support::take_snapshot(dir) == before) << "a failed run changed the mapset";
    }
}

// Heights above two vertical references differ by more than distance_max:
// the ICP starts from the median height difference, and so it does from an
// init_dz of the wrong sign. An offset within reach of some level's
// correspondences keeps its start, even when the coarsest finds too few.
TEST_F(Report, AVerticalOffsetBeyondDistanceMaxStartsFromTheMedian)
{
    const struct {
        const char *what;
        double dz;
        const char *args;
        bool started;
        std::string warnings;
    } cases[] = {
        {"50 m above", 50.0, "", true, ""},
        {"45 m below", -45.0, "", true, ""},
        {"init_dz of the wrong sign", 30.0, "init_dz=30", true, ""},
        {"an offset some cells reach", 0.0, "distance_max=0.5", false, warning_too_few(2) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_source(dir, "raised", c.dz);
        const support::child_result r = support::run_line(
            dir, ELEVALIGN,
            std::string("reference=ref source=raised output=out transform_out=t.txt "
                        "report=r.json --overwrite ") + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(support::count_of(r.err, "the ICP starts from tz="), c.started ? 1u : 0u)
            << r.err;
        EXPECT_EQ(support::count_of(r.err, "WARNING"), c.warnings.empty() ? 0u : 1u) << r.err;
        if (!c.warnings.empty()) {
            EXPECT_EQ(support::count_of(r.err, c.warnings), 1u) << r.err;
        }
        std::map<std::string, double> t;
        ASSERT_TRUE(support::read_keys(dir + "/t.txt", &t));
        EXPECT_NEAR(t["tz"], -0.6 - c.dz, 0.05);
        const ordered_json doc = record();
        EXPECT_EQ(doc["converged"], true);
        EXPECT_LT(doc["stable_terrain"]["after"]["nmad"].get<double>(), 0.1);
    }
}

// The output is computed and written some rows at a time; on a map of many
// short rows, shifted one row north and raised, every row must hold the
// source row below it, across the edges of those groups of rows.
TEST(TallMap, ResampledRowsKeepTheirPlace)
{
    const int rows = 203, cols = 3;
    const std::string dir = support::make_temp_dir("elevalign");
    std::vector<double> z((size_t)rows * cols);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            z[(size_t)r * cols + c] = 1000.0 * r + c;
    EXPECT_TRUE(
        support::write_map(dir, "tall", support::tif_grid(rows, cols, 0.0, (double)rows, 1.0), z))
        << "tall";
    EXPECT_EQ(support::set_region(REGION, dir, support::words("raster=tall")).status, 0);
    for (const char *threads : {"threads=1", "threads=3"}) {
        SCOPED_TRACE(threads);
        const support::child_result r = support::run_line(
            dir, ELEVALIGN,
            std::string("reference=tall source=tall output=moved max_iterations=0 init_dy=1 "
                        "init_dz=0.5 --overwrite ") + threads);
        ASSERT_EQ(r.status, 0) << r.err;
        const support::band moved = band_of(dir, "moved");
        ASSERT_EQ(moved.rows, rows);
        ASSERT_EQ(moved.cols, cols);
        const std::vector<double> &out = moved.values;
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
    EXPECT_TRUE(support::remove_tree(dir)) << "cannot remove " << dir;
}

}  // namespace
