// elevalign on generated rigid pairs: recovery of a known motion,
// reproducibility across runs and thread counts, and a start from
// elevshift's estimate, through the real binaries.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace {

const std::string ELEVALIGN = ELEVALIGN_BIN;
const std::string ELEVSHIFT = ELEVSHIFT_BIN;
const std::string REGION = REGION_BIN;
const std::string SAMPLEPAIR = SAMPLEPAIR_BIN;
const double PI = 3.141592653589793;

// Band 1 of map NAME of mapset dir; a failure when it cannot be read.
support::band band_of(const std::string &dir, const std::string &name)
{
    support::band b;
    EXPECT_TRUE(support::read_band(support::map_path(dir, name), &b)) << name;
    return b;
}

// key=value lines of a transform or truth file.
std::map<std::string, double> read_keys(const std::string &path)
{
    std::map<std::string, double> keys;
    if (!support::read_keys(path, &keys))
        ADD_FAILURE() << "cannot read " << path;
    return keys;
}

// A generated rigid pair: the source is the reference terrain moved by a
// known rigid motion, evaluated exactly (no resampling, no noise).

class RigidPair : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new std::string(support::make_temp_dir("elevalign"));
        const support::child_result r =
            support::run_line(*dir, SAMPLEPAIR,
                         "dir=" + *dir + " prefix=p rows=400 cols=400 res=10 seed=7 dx=6.5 dy=-4.2 "
                         "dz=1.75 yaw=0.35");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(support::set_region(REGION, *dir, support::words("raster=p_ref")).status, 0);
    }
    static void TearDownTestSuite()
    {
        EXPECT_TRUE(support::remove_tree(*dir)) << "cannot remove " << *dir;
        delete dir;
    }
    static support::child_result align(const std::string &tag, int threads)
    {
        return support::run_line(*dir, ELEVALIGN,
                            "reference=p_ref source=p_mov output=out_" + tag + " transform_out=t_" +
                                tag + ".txt stats_out=s_" + tag + ".txt threads=" +
                                std::to_string(threads) + " --overwrite");
    }
    static std::string *dir;
};
std::string *RigidPair::dir = nullptr;

TEST_F(RigidPair, RecoversAKnownFourDofMotion)
{
    const support::child_result r = align("rec", 2);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, double> truth = read_keys(*dir + "/p_truth.txt");
    std::map<std::string, double> got = read_keys(*dir + "/t_rec.txt");
    const double res = 10.0;
    const double ex = fabs(got["tx"] - truth["tx"]), ey = fabs(got["ty"] - truth["ty"]);
    const double ez = fabs(got["tz"] - truth["tz"]);
    const double eyaw = fabs(got["yaw"] * 180.0 / PI - truth["yaw"]);
    printf("recovery errors: tx %.3g m (%.3g cell), ty %.3g m (%.3g cell), tz %.3g m, "
           "yaw %.3g deg\n",
           ex, ex / res, ey, ey / res, ez, eyaw);
    RecordProperty("error_tx_cells", std::to_string(ex / res));
    RecordProperty("error_ty_cells", std::to_string(ey / res));
    RecordProperty("error_tz_m", std::to_string(ez));
    RecordProperty("error_yaw_deg", std::to_string(eyaw));
    EXPECT_LT(ex, 0.05 * res);
    EXPECT_LT(ey, 0.05 * res);
    EXPECT_LT(ez, 0.02);
    EXPECT_LT(eyaw, 0.001);
    EXPECT_EQ(got["roll"], 0.0);
    EXPECT_EQ(got["pitch"], 0.0);
}

TEST_F(RigidPair, RepeatedRunsAndThreadCountsGiveIdenticalBits)
{
    ASSERT_EQ(align("a", 2).status, 0);
    ASSERT_EQ(align("b", 2).status, 0);
    ASSERT_EQ(align("one", 1).status, 0);
    EXPECT_EQ(support::read_file(*dir + "/t_a.txt"), support::read_file(*dir + "/t_b.txt"));
    EXPECT_EQ(support::read_file(*dir + "/s_a.txt"), support::read_file(*dir + "/s_b.txt"));
    EXPECT_NE(support::read_file(*dir + "/s_a.txt"), "");
    const std::vector<double> a = band_of(*dir, "out_a").values;
    const std::vector<double> b = band_of(*dir, "out_b").values;
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);

    EXPECT_EQ(support::read_file(*dir + "/t_one.txt"), support::read_file(*dir + "/t_a.txt"));
    EXPECT_EQ(support::read_file(*dir + "/s_one.txt"), support::read_file(*dir + "/s_a.txt"));
    const std::vector<double> one = band_of(*dir, "out_one").values;
    ASSERT_EQ(one.size(), a.size());
    EXPECT_EQ(memcmp(one.data(), a.data(), a.size() * sizeof(double)), 0);
}

// A shift of 25 by 18 cells is beyond the reach of point-to-plane ICP from
// zero, which is local; elevshift finds it, and elevalign started from
// elevshift's transform file converges on it.
class ChainedPair : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new std::string(support::make_temp_dir("elevalign"));
        const support::child_result r =
            support::run_line(*dir, SAMPLEPAIR,
                         "dir=" + *dir + " prefix=p rows=300 cols=300 res=10 seed=3 dx=250 dy=-180 "
                         "dz=2");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(support::set_region(REGION, *dir, support::words("raster=p_ref")).status, 0);
        const support::child_result s =
            support::run_line(*dir, ELEVSHIFT,
                         "sfm=p_mov lidar=p_ref stable_mask=p_mask output=shifted "
                         "transform_output=shift.txt");
        ASSERT_EQ(s.status, 0) << s.err;
    }
    static void TearDownTestSuite()
    {
        EXPECT_TRUE(support::remove_tree(*dir)) << "cannot remove " << *dir;
        delete dir;
    }
    static support::child_result align(const std::string &args)
    {
        return support::run_line(*dir, ELEVALIGN,
                            "reference=p_ref source=p_mov threads=2 --overwrite " + args);
    }
    // Largest horizontal error against the truth, in cells.
    static double cells_off(const std::string &transform)
    {
        std::map<std::string, double> truth = read_keys(*dir + "/p_truth.txt");
        std::map<std::string, double> got = read_keys(*dir + "/" + transform);
        return std::max(fabs(got["tx"] - truth["tx"]), fabs(got["ty"] - truth["ty"])) / 10.0;
    }
    static std::string *dir;
};
std::string *ChainedPair::dir = nullptr;

TEST_F(ChainedPair, DefaultsFailChainedFromElevshiftConverges)
{
    ASSERT_EQ(align("output=alone transform_out=alone.txt").status, 0);
    const support::child_result r = align("output=chained transform_out=chained.txt "
                                        "init_transform=shift.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    printf("horizontal error: defaults %.3g cells, chained %.3g cells\n", cells_off("alone.txt"),
           cells_off("chained.txt"));
    EXPECT_GT(cells_off("alone.txt"), 5.0) << "the pair does not show the local minimum";
    EXPECT_LT(cells_off("chained.txt"), 0.05);
    std::map<std::string, double> truth = read_keys(*dir + "/p_truth.txt");
    EXPECT_NEAR(read_keys(*dir + "/chained.txt")["tz"], truth["tz"], 0.02);
}

// With no iteration, elevshift's transform read by elevalign moves the
// source exactly as elevshift moved it: the signs mean the same motion.
TEST_F(ChainedPair, ElevshiftTransformAppliedByElevalignGivesElevshiftsSurface)
{
    const support::child_result r =
        align("output=applied max_iterations=0 init_transform=shift.txt transform_out=applied.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, double> shift = read_keys(*dir + "/shift.txt");
    std::map<std::string, double> applied = read_keys(*dir + "/applied.txt");
    EXPECT_EQ(applied["tx"], -shift["dx"]);
    EXPECT_EQ(applied["ty"], -shift["dy"]);
    EXPECT_EQ(applied["tz"], -shift["dz"]);
    EXPECT_EQ(applied["yaw"], 0.0);

    const support::band applied_map = band_of(*dir, "applied"), shifted = band_of(*dir, "shifted");
    ASSERT_EQ(applied_map.rows, shifted.rows);
    ASSERT_EQ(applied_map.cols, shifted.cols);
    const std::vector<double> &a = applied_map.values, &s = shifted.values;
    size_t compared = 0, off = 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (isnan(a[i]) || isnan(s[i]))
            continue;
        compared++;
        off += fabs(a[i] - s[i]) > 1e-3;
    }
    EXPECT_GT(compared, a.size() / 2);
    EXPECT_EQ(off, 0u);
}

// elevalign's own file restores all six values: a run that applies it
// writes the same file again, and the same surface as the run that made it.
TEST_F(ChainedPair, OwnTransformFileAppliedToTheSourceAgain)
{
    ASSERT_EQ(align("output=first transform_out=first.txt init_transform=shift.txt").status, 0);
    const support::child_result r =
        align("output=again max_iterations=0 init_transform=first.txt transform_out=again.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(support::read_file(*dir + "/again.txt"), support::read_file(*dir + "/first.txt"));
    const std::vector<double> first = band_of(*dir, "first").values;
    const std::vector<double> again = band_of(*dir, "again").values;
    ASSERT_EQ(first.size(), again.size());
    for (size_t i = 0; i < first.size(); i++) {
        ASSERT_EQ(isnan(first[i]), isnan(again[i])) << i;
        if (!isnan(first[i])) {
            ASSERT_NEAR(first[i], again[i], 1e-4) << i;
        }
    }
}

// A moving surface on a grid of its own, shifted by many cells and a
// fraction: on a finer grid offset by a third of a cell, and in geographic
// coordinates against a UTM reference. The maps are read onto the
// reference's grid by bilinear interpolation (warped from the geographic
// system); elevshift recovers the shift, and elevalign started from its
// estimate refines it, each to a hundredth of a cell.
struct other_grid_case {
    const char *what;
    const char *moving_grid; // samplepair's options for the moving map
    const char *said;        // how the moving map is read, in the run's messages
};

void PrintTo(const other_grid_case &c, std::ostream *os) { *os << c.what; }

class MovingOnAnotherGrid : public ::testing::TestWithParam<other_grid_case> {};

TEST_P(MovingOnAnotherGrid, BothProgramsRecoverTheShiftToAHundredthOfACell)
{
    const other_grid_case &c = GetParam();
    const std::string dir = support::make_temp_dir("elevalign");
    support::child_result r = support::run_line(
        dir, SAMPLEPAIR,
        "dir=" + dir + " prefix=p rows=300 cols=300 res=10 seed=3 dx=253.3 dy=-181.7 dz=2 " +
            c.moving_grid);
    ASSERT_EQ(r.status, 0) << r.err;
    r = support::run_line(dir, ELEVSHIFT,
                     "sfm=p_mov lidar=p_ref stable_mask=p_mask output=shifted "
                     "transform_output=shift.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(support::count_of(r.err, c.said), 1u) << r.err;
    EXPECT_EQ(support::count_of(r.err, "WARNING"), 0u) << r.err;
    EXPECT_EQ(support::set_region(REGION, dir, support::words("raster=p_ref")).status, 0);
    r = support::run_line(dir, ELEVALIGN,
                     "reference=p_ref source=p_mov mask=p_mask output=aligned threads=2 "
                     "init_transform=shift.txt transform_out=rigid.txt");
    ASSERT_EQ(r.status, 0) << r.err;

    std::map<std::string, double> truth = read_keys(dir + "/p_truth.txt");
    std::map<std::string, double> shift = read_keys(dir + "/shift.txt");
    std::map<std::string, double> rigid = read_keys(dir + "/rigid.txt");
    const double res = 10.0;
    const double shift_off = std::max(fabs(shift["dx"] - truth["dx"]), fabs(shift["dy"] - truth["dy"])) / res;
    const double rigid_off = std::max(fabs(rigid["tx"] - truth["tx"]), fabs(rigid["ty"] - truth["ty"])) / res;
    printf("%s: elevshift %.4f cell, elevalign %.4f cell off\n", c.what, shift_off, rigid_off);
    EXPECT_LT(shift_off, 0.01);
    EXPECT_LT(rigid_off, 0.01);
    EXPECT_NEAR(shift["dz"], truth["dz"], 0.05);
    EXPECT_NEAR(rigid["tz"], truth["tz"], 0.05);
    EXPECT_TRUE(support::remove_tree(dir)) << "cannot remove " << dir;
}

INSTANTIATE_TEST_SUITE_P(
    Grids, MovingOnAnotherGrid,
    ::testing::Values(
        other_grid_case{"finer grid a third of a cell off", "mov_res=6 mov_offset=0.3333333333",
                        "Raster map <p_mov> is read onto the grid of the run by bilinear "
                        "interpolation: its cells are 6 x 6"},
        // cells of about 7.6 x 11.1 m
        other_grid_case{"geographic against UTM", "mov_epsg=4326 mov_res=0.0001",
                        "Raster map <p_mov> is warped from its coordinate system (WGS 84, cells "
                        "of 0.0001 x 0.0001 degree) onto the grid of the run (WGS 84 / UTM zone "
                        "33N, cells of 10 x 10 metre) by bilinear interpolation"}),
    support::case_namer());

}  // namespace
