// Both programs give the same bits whatever the thread count and the
// memory they are given, on generated pairs, through the real binaries.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

const std::string ELEVALIGN = ELEVALIGN_BIN;
const std::string ELEVSHIFT = ELEVSHIFT_BIN;
const std::string REGION = REGION_BIN;
const std::string SAMPLEPAIR = SAMPLEPAIR_BIN;

// One program of the identity tests, with the outputs that carry its
// numbers.
struct identity_case {
    std::string name;
    std::string program, args;
    std::vector<std::string> maps;  // suffixes of the output map's name
    std::vector<std::string> texts; // options of the text outputs
};

const std::vector<identity_case> IDENTITY_CASES = {
    {"elevshift", ELEVSHIFT, "sfm=p_mov lidar=p_ref stable_mask=p_mask -k",
     {"", "_resid", "_slope", "_aspect", "_mask"}, {"transform_output"}},
    {"elevalign", ELEVALIGN, "reference=p_ref source=p_mov mask=p_mask", {""},
     {"transform_out", "stats_out"}},
};

// The bytes of every output of a run that carries its numbers: the text
// files, the record's transform, interval and figures of stable terrain,
// and the cells of every map; err takes what the run said.
std::map<std::string, std::string> outputs_of_run(const std::string &dir, const identity_case &c,
                                                  const std::string &tag,
                                                  const std::string &more, std::string *err)
{
    std::string args = c.args + " output=" + tag + " report=" + tag + ".json " + more;
    for (const std::string &text : c.texts)
        args += " " + text + "=" + tag + "_" + text + ".txt";
    const support::child_result r = support::run_line(dir, c.program, args);
    EXPECT_EQ(r.status, 0) << r.err;
    *err = r.err;
    std::map<std::string, std::string> got;
    for (const std::string &text : c.texts)
        got[text] = support::read_file(dir + "/" + tag + "_" + text + ".txt");
    const nlohmann::json record =
        nlohmann::json::parse(support::read_file(dir + "/" + tag + ".json"));
    for (const char *key : {"transform", "converged", "passes", "iterations", "uncertainty",
                            "stable_terrain"})
        got[key] = record.contains(key) ? record[key].dump() : "";
    for (const std::string &suffix : c.maps) {
        support::band b;
        EXPECT_TRUE(support::read_band(support::map_path(dir, tag + suffix), &b)) << tag + suffix;
        got["map" + suffix] =
            std::string((const char *)b.values.data(), b.values.size() * sizeof(double));
    }
    return got;
}

// Every run of each case on the pair p of dir, with the options of each
// setting, gives the outputs of the first setting bit for bit; files lists
// the settings whose run must hold its arrays in work files.
void expect_same_bits(const std::string &dir, const std::vector<identity_case> &cases,
                      const std::vector<std::string> &settings, const std::vector<bool> &files)
{
    for (const identity_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> first;
        for (size_t i = 0; i < settings.size(); i++) {
            SCOPED_TRACE(settings[i]);
            std::string err;
            const std::map<std::string, std::string> got =
                outputs_of_run(dir, c, c.name + std::to_string(i), settings[i], &err);
            EXPECT_EQ(err.find("go to work files") != std::string::npos, (bool)files[i]) << err;
            if (i == 0) {
                first = got;
                continue;
            }
            for (const auto &output : got)
                EXPECT_TRUE(output.second == first.at(output.first)) << output.first;
        }
    }
}

// A new mapset holding samplepair's pair p, made with args, the region set
// to it.
std::string pair_mapset(const std::string &args)
{
    const std::string dir = support::make_temp_dir("both");
    const support::child_result r =
        support::run_line(dir, SAMPLEPAIR, "dir=" + dir + " prefix=p " + args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(support::set_region(REGION, dir, support::words("raster=p_ref")).status, 0);
    return dir;
}

// Both programs give the same bits for 1, 2 and 3 threads. 150 rows make
// several blocks of rows (elevshift's fit 10, elevalign's finest level, at
// stride 2, 5), which 3 threads cannot share out evenly.
TEST(ThreadCounts, EveryOutputCarriesTheSameBits)
{
    const std::string dir =
        pair_mapset("rows=150 cols=130 res=10 seed=5 dx=6.5 dy=-4.2 dz=1.75 yaw=0.2");
    expect_same_bits(dir, IDENTITY_CASES,
                     {"threads=1", "threads=2", "threads=3"}, {false, false, false});
    EXPECT_TRUE(support::remove_tree(dir)) << "cannot remove " << dir;
}

// Each program's own choices that change the arithmetic or the maps
// written: elevshift's sampler, with and without its derived maps (-k),
// elevalign's degrees of freedom.
std::vector<identity_case> variant_cases()
{
    std::vector<identity_case> cases;
    for (const char *interp : {"nearest", "bilinear", "bicubic"})
        for (bool keep : {false, true}) {
            identity_case c = {std::string(interp) + (keep ? "_k" : ""), ELEVSHIFT,
                               std::string("sfm=p_mov lidar=p_ref stable_mask=p_mask interp=") +
                                   interp + (keep ? " -k" : ""),
                               {"", "_resid"},
                               {"transform_output"}};
            if (keep)
                c.maps.insert(c.maps.end(), {"_slope", "_aspect", "_mask"});
            cases.push_back(c);
        }
    for (const char *dof : {"4", "6"})
        cases.push_back({std::string("dof") + dof, ELEVALIGN,
                         std::string("reference=p_ref source=p_mov mask=p_mask dof=") + dof,
                         {""},
                         {"transform_out", "stats_out"}});
    return cases;
}

// Thread counts share out rows only: each variant of each program gives
// the same bits for 1, 2 and 3 threads, on a noise-free pair with a
// sub-cell shift whose 150 rows make more than one block of work, with
// holes and unstable patches.
TEST(ThreadCounts, EveryVariantOfEachProgramCarriesTheSameBits)
{
    const std::string dir =
        pair_mapset("rows=150 cols=70 res=2 seed=11 dx=0.6 dy=-0.35 dz=1.2");
    expect_same_bits(dir, variant_cases(), {"threads=1", "threads=2", "threads=3"},
                     {false, false, false});
    EXPECT_TRUE(support::remove_tree(dir)) << "cannot remove " << dir;
}

// A run given less memory than its arrays take holds them in work files
// and gives the bits of the run in memory, at any thread count: a 2000 x
// 2000 pair holds about 170 MiB of arrays in either program.
TEST(MemorySettings, RunsInWorkFilesCarryTheSameBits)
{
    const std::string dir =
        pair_mapset("rows=2000 cols=2000 res=1 seed=8 dx=0.37 dy=-0.21 dz=1.25 yaw=0.01");
    expect_same_bits(dir, IDENTITY_CASES,
                     {"threads=2", "memory=1000 threads=1", "memory=100 threads=2",
                      "memory=64 threads=3", "memory=64 threads=1"},
                     {false, false, true, true, true});
    EXPECT_TRUE(support::remove_tree(dir)) << "cannot remove " << dir;
}

} // namespace
