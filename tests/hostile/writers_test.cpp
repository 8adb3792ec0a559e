// Two runs that write the same maps at once, as a batch run again while
// the first still runs or two people in one mapset do: every run succeeds,
// the last one to put its map in place wins, and the name of each map
// holds a complete map at every moment, never nothing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

const int RUNS_PER_LOOP = 25;

// A loop of runs of argv in a shell, printing "status N" after each.
pid_t start_loop(const std::string &dir, const std::vector<std::string> &argv,
                 const std::string &io)
{
    std::vector<std::string> loop = {"/bin/sh", "-c",
                                     "i=0; while [ $i -lt " + std::to_string(RUNS_PER_LOOP) +
                                         " ]; do \"$@\"; echo \"status $?\"; i=$((i+1)); done",
                                     "sh"};
    loop.insert(loop.end(), argv.begin(), argv.end());
    support::child_options opt = support::hang_limited();
    opt.mapset = dir;
    opt.cwd = dir;
    return support::start_child(loop, opt, io + "/out", io + "/err");
}

TEST(SharedMapset, TwoLoopsOfRunsOverwritingOneMap)
{
    const std::string dir = support::make_temp_dir("hostile_writers");
    EXPECT_TRUE(support::write_hill_pair(dir, 40, 40, 0.4));
    ASSERT_EQ(support::set_region(REGION_BIN, dir, {"raster=ref"}).status, 0);
    const std::vector<std::string> argv = {ELEVSHIFT_BIN, "sfm=mov",       "lidar=ref",
                                           "stable_mask=mask", "output=same", "--overwrite",
                                           "--quiet"};
    support::child_options opt = support::hang_limited();
    opt.mapset = dir;
    opt.cwd = dir;
    const support::child_result first = support::run_child(argv, opt);
    ASSERT_EQ(first.status, 0) << first.err;

    const std::string io[2] = {support::make_temp_dir("hostile_writers_io"),
                               support::make_temp_dir("hostile_writers_io")};
    pid_t loops[2] = {start_loop(dir, argv, io[0]), start_loop(dir, argv, io[1])};
    int running = 2, missing = 0, unreadable = 0, looks = 0;
    while (running > 0) {
        for (const char *map : {"/same.tif", "/same_resid.tif"})
            missing += access((dir + map).c_str(), F_OK) != 0;
        // Opening and reading a map takes long: every tenth look.
        if (looks++ % 10 == 0) {
            support::band b;
            unreadable += !support::read_band(dir + "/same.tif", &b) || b.rows != 40 ||
                          b.cols != 40;
        }
        for (pid_t &loop : loops)
            if (loop > 0 && waitpid(loop, nullptr, WNOHANG) == loop) {
                loop = 0;
                running--;
            }
        usleep(500);
    }
    for (const std::string &d : io) {
        const std::string statuses = support::read_file(d + "/out");
        EXPECT_EQ(support::count_of(statuses, "status 0\n"), (size_t)RUNS_PER_LOOP)
            << statuses << support::read_file(d + "/err");
        support::remove_tree(d);
    }
    EXPECT_EQ(missing, 0) << "looks that found no map";
    EXPECT_EQ(unreadable, 0) << "looks that found no complete map";
    for (const auto &f : support::take_snapshot(dir))
        EXPECT_EQ(f.first.find(".tmp-"), std::string::npos) << f.first << " left behind";
    support::remove_tree(dir);
}

} // namespace
