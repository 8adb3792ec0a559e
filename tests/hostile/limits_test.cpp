// Runs under limits of the system on address space and on threads. Each
// ends in success or with an ERROR line of the host and status 1 (never an
// abort, an exit of a library of its own, or a hang), and leaves no
// temporary file; where threads cannot start, the run goes on with fewer
// and says so.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

struct program_run {
    const char *name;
    std::vector<std::string> argv;
};

// A mapset with a 120 x 120 pair, its region saved; the programs' runs
// write maps and text files into it.
std::string pair_mapset(int cells)
{
    const std::string dir = support::make_temp_dir("hostile_limits");
    EXPECT_TRUE(support::write_hill_pair(dir, cells, cells, 0.4));
    if (support::set_region(REGION_BIN, dir, {"raster=ref"}).status != 0)
        ADD_FAILURE() << "no region in " << dir;
    return dir;
}

const std::vector<program_run> programs = {
    {"elevshift",
     {ELEVSHIFT_BIN, "sfm=mov", "lidar=ref", "stable_mask=mask", "output=out",
      "transform_output=t.txt", "report=r.json", "--overwrite"}},
    {"elevalign",
     {ELEVALIGN_BIN, "reference=ref", "source=mov", "output=out", "transform_out=t.txt",
      "stats_out=s.txt", "report=r.json", "--overwrite"}},
};

std::vector<std::string> temporaries_in(const std::string &dir)
{
    std::vector<std::string> temps;
    for (const auto &f : support::take_snapshot(dir))
        if (f.first.find(".tmp-") != std::string::npos)
            temps.push_back(f.first);
    return temps;
}

void expect_clean_end(const support::child_result &r, const std::string &dir)
{
    EXPECT_FALSE(r.timed_out) << "no end within the time limit";
    EXPECT_TRUE(r.status == 0 || (r.status == 1 && r.err.find("ERROR: ") != std::string::npos))
        << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(temporaries_in(dir), std::vector<std::string>{});
}

TEST(Limits, AddressSpaceWithEightThreads)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a program built with AddressSanitizer reserves terabytes of address space "
                    "for its shadow memory: it cannot start under such a limit";
#endif
    for (const program_run &p : programs) {
        for (const char *kib : {"400000", "600000", "800000"}) {
            SCOPED_TRACE(std::string(p.name) + " under ulimit -v " + kib);
            const std::string dir = pair_mapset(120);
            std::vector<std::string> argv = {"/bin/sh", "-c",
                                             std::string("ulimit -v ") + kib + " && exec \"$@\"",
                                             "sh"};
            argv.insert(argv.end(), p.argv.begin(), p.argv.end());
            argv.push_back("threads=8");
            support::child_options opt = support::hang_limited();
            opt.mapset = dir;
            opt.cwd = dir;
            opt.timeout_s = 120.0;
            expect_clean_end(support::run_child(argv, opt), dir);
            support::remove_tree(dir);
        }
    }
}

// Threads and processes of the user, which its limit on processes counts.
long tasks_of_user(uid_t uid)
{
    long tasks = 0;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = proc ? readdir(proc) : nullptr) {
        FILE *f = fopen(("/proc/" + std::string(e->d_name) + "/status").c_str(), "r");
        if (!f)
            continue;
        char line[256];
        long real = -1, threads = 0;
        while (fgets(line, sizeof line, f)) {
            sscanf(line, "Uid: %ld", &real);
            sscanf(line, "Threads: %ld", &threads);
        }
        fclose(f);
        tasks += real == (long)uid ? threads : 0;
    }
    if (proc)
        closedir(proc);
    return tasks;
}

// The limit on processes does not bind the superuser, so the programs run
// as nobody, whose every task counts against a limit that leaves no thread
// beside the main one: a run of one thread needs none, a run of more runs
// on one and says so.
TEST(Limits, ThreadsThatCannotStart)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the leak check of a program built with AddressSanitizer needs a thread "
                    "of its own";
#endif
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 ||
        access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "needs the superuser, to run the programs as nobody (setpriv) under a "
                        "limit on processes (prlimit)";
    const uid_t nobody = 65534;
    const struct {
        const program_run &run;
        const char *threads;
        const char *warning;
    } cases[] = {
        {programs[0], "threads=1", nullptr},
        {programs[0], "threads=4", "WARNING: Running on 1 of the 4 threads asked for"},
        {programs[1], "threads=4", "WARNING: Running on 1 of the 4 threads asked for"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.run.name) + " " + c.threads);
        const std::string dir = pair_mapset(40);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        std::vector<std::string> argv = {
            "/usr/bin/prlimit", "--nproc=" + std::to_string(tasks_of_user(nobody) + 1),
            "/usr/bin/setpriv", "--reuid=65534",                               "--regid=65534",
            "--clear-groups",   "--"};
        argv.insert(argv.end(), c.run.argv.begin(), c.run.argv.end());
        argv.push_back(c.threads);
        support::child_options opt = support::hang_limited();
        opt.mapset = dir;
        opt.cwd = dir;
        opt.timeout_s = 120.0;
        const support::child_result r = support::run_child(argv, opt);
        expect_clean_end(r, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.warning)
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
        support::remove_tree(dir);
    }
}

} // namespace
