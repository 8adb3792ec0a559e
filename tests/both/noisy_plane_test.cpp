// A tilted plane with noise of its own in each map tells no horizontal
// shift: noise in the reference's slopes looks like relief to a fit that
// takes them as they are. Both programs say they cannot tell the shift,
// and elevshift holds it at 0 and gives dz an interval that holds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using ordered_json = nlohmann::ordered_json;

const double RAISE = 0.5; // of the moving map; the true shift is 0

// 120 x 120 cells of 2 m, rising 3 % towards east and 2 % towards north,
// with independent noise of 0.1 m in each map: enough for the slopes of the
// reference to vary by more than a degree in every direction.
bool write_noisy_plane(const std::string &dir, const std::string &moving)
{
    const support::tif_spec g = support::tif_grid(120, 120, 500000, 4000000, 2.0);
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> ref((size_t)g.rows * g.cols), mov(ref.size());
    for (int r = 0; r < g.rows; r++)
        for (int c = 0; c < g.cols; c++) {
            const double plane = 300.0 + 0.03 * 2.0 * c - 0.02 * 2.0 * r;
            ref[(size_t)r * g.cols + c] = plane + noise(rng);
            mov[(size_t)r * g.cols + c] = plane + RAISE + noise(rng);
        }
    const support::tif_spec heights = support::tif_typed(g, GDT_Float32, true, NAN);
    return support::write_map(dir, "ref", heights, ref) &&
           support::write_map(dir, moving, heights, mov) &&
           support::write_map(dir, "mask", support::tif_typed(g, GDT_Byte, true, 255),
                              std::vector<double>(ref.size(), 1.0)) &&
           support::set_region(REGION_BIN, dir, {"raster=ref"}).status == 0;
}

struct program {
    std::string what, bin, inputs;
    std::vector<std::string> shift; // the values of the horizontal shift
    std::string vertical;           // and the vertical offset
    double planted;                 // its true value, in the program's sign
    std::string says;               // what the run says of the shift
};

void PrintTo(const program &p, std::ostream *os) { *os << p.what; }

const program PROGRAMS[] = {
    {"elevshift", ELEVSHIFT_BIN, "sfm=mov lidar=ref stable_mask=mask output=out", {"dx", "dy"},
     "dz", RAISE,
     "WARNING: The terrain cannot tell the horizontal shift against the noise of the "
     "reference's slopes"},
    {"elevalign", ELEVALIGN_BIN, "reference=ref source=mov mask=mask output=out",
     {"tx", "ty"}, "tz", -RAISE, "(the data cannot tell it: the noise of the slopes"},
};

class NoisyPlane : public testing::TestWithParam<program> {};

TEST_P(NoisyPlane, TheShiftIsSaidToBeUntoldAndTheVerticalOffsetHolds)
{
    const program &p = GetParam();
    const std::string dir = support::make_temp_dir("noisy-plane");
    ASSERT_TRUE(write_noisy_plane(dir, "mov"));
    const support::child_result run =
        support::run_line(dir, p.bin, p.inputs + " report=" + dir + "/r.json threads=2");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(p.says), std::string::npos) << run.err;
    const ordered_json doc = ordered_json::parse(support::read_file(dir + "/r.json"));
    for (const std::string &name : p.shift) {
        const ordered_json &u = doc["uncertainty"][name];
        EXPECT_EQ(u["told"], false) << name << " " << u.dump();
        EXPECT_TRUE(u["ci95"].is_null()) << name << " " << u.dump();
    }
    if (p.what == "elevshift") {
        for (const std::string &name : p.shift)
            EXPECT_EQ(doc["transform"][name].get<double>(), 0.0) << name << " is held";
    }
    const ordered_json &v = doc["uncertainty"][p.vertical];
    if (v["told"] == true) {
        ASSERT_TRUE(v["ci95"].is_array()) << v.dump();
        EXPECT_LE(v["ci95"][0].get<double>(), p.planted) << v.dump();
        EXPECT_GE(v["ci95"][1].get<double>(), p.planted) << v.dump();
    }
    else {
        EXPECT_TRUE(v["ci95"].is_null()) << v.dump();
    }
    support::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(, NoisyPlane, testing::ValuesIn(PROGRAMS),
                         [](const testing::TestParamInfo<program> &param) {
                             return param.param.what;
                         });

} // namespace
