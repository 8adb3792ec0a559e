// elevalign on generated rigid pairs: recovery of a known motion and
// reproducibility across runs and thread counts, through the real binary.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

const std::string ELEVALIGN = ELEVALIGN_BIN;
const std::string REGION = REGION_BIN;
const std::string SAMPLEPAIR = SAMPLEPAIR_BIN;
const double PI = 3.141592653589793;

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
        dir = new std::string(fixture::make_temp_dir());
        const fixture::run_result r =
            fixture::run(*dir, SAMPLEPAIR,
                         "dir=" + *dir + " prefix=p rows=400 cols=400 res=10 seed=7 dx=6.5 dy=-4.2 "
                         "dz=1.75 yaw=0.35");
        ASSERT_EQ(r.status, 0) << r.err;
        fixture::set_region(*dir, REGION, "raster=p_ref");
    }
    static void TearDownTestSuite()
    {
        fixture::remove_dir(*dir);
        delete dir;
    }
    static fixture::run_result align(const std::string &tag, int threads)
    {
        return fixture::run(*dir, ELEVALIGN,
                            "reference=p_ref source=p_mov output=out_" + tag + " transform_out=t_" +
                                tag + ".txt stats_out=s_" + tag + ".txt threads=" +
                                std::to_string(threads) + " --overwrite");
    }
    static std::string *dir;
};
std::string *RigidPair::dir = nullptr;

TEST_F(RigidPair, RecoversAKnownFourDofMotion)
{
    const fixture::run_result r = align("rec", 2);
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

TEST_F(RigidPair, SameThreadCountGivesIdenticalBitsAndOneThreadAgrees)
{
    ASSERT_EQ(align("a", 2).status, 0);
    ASSERT_EQ(align("b", 2).status, 0);
    ASSERT_EQ(align("one", 1).status, 0);
    EXPECT_EQ(fixture::read_file(*dir + "/t_a.txt"), fixture::read_file(*dir + "/t_b.txt"));
    EXPECT_EQ(fixture::read_file(*dir + "/s_a.txt"), fixture::read_file(*dir + "/s_b.txt"));
    EXPECT_NE(fixture::read_file(*dir + "/s_a.txt"), "");
    int rows, cols;
    const std::vector<double> a = fixture::read_geotiff(*dir, "out_a", &rows, &cols);
    const std::vector<double> b = fixture::read_geotiff(*dir, "out_b", &rows, &cols);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);

    std::map<std::string, double> two = read_keys(*dir + "/t_a.txt");
    std::map<std::string, double> one = read_keys(*dir + "/t_one.txt");
    for (const char *k : {"tx", "ty", "tz"})
        EXPECT_NEAR(one[k], two[k], 1e-6) << k;
    EXPECT_NEAR(one["yaw"], two["yaw"], 1e-9);
}

}  // namespace
