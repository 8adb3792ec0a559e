// Runs killed with SIGKILL at random moments while they write maps over
// earlier maps of the same names. After every kill each map must be the
// earlier file, byte for byte, or a complete new map; a temporary file a
// killed run leaves is hidden (not a legal map name) and the next run that
// writes that map removes it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "hostile.h"

namespace {

using hostile::tif_spec;

const int KILLED_RUNS = 30;

double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

struct program_runs {
    std::string name;
    std::vector<std::string> earlier_args; // writes the earlier maps
    std::vector<std::string> killed_args;  // the runs that are killed
    std::vector<std::string> maps;         // maps both write
};

void write_inputs(const std::string &dir)
{
    tif_spec s;
    s.rows = 320;
    s.cols = 320;
    hostile::write_tif(dir, "ref", s, hostile::hill(s, 0.0));
    hostile::write_tif(dir, "mov", s, hostile::hill(s, 0.4));
    s.type = GDT_Byte;
    hostile::write_tif(dir, "mask", s, std::vector<double>(320 * 320, 1.0));
    hostile::write_file(dir + "/low.txt", "dz=0\n");
    hostile::write_file(dir + "/high.txt", "dz=-5\ndx=0.25\n");
    ASSERT_TRUE(hostile::set_region(REGION_BIN, dir, "ref"));
}

hostile::child_result run_to_end(const std::string &dir, const std::vector<std::string> &argv)
{
    hostile::child_options opt;
    opt.mapset = dir;
    opt.cwd = dir;
    return hostile::run_child(argv, opt);
}

std::vector<double> pixels(const std::string &path)
{
    std::vector<double> v;
    int rows = 0, cols = 0;
    if (!hostile::read_band(path, &v, &rows, &cols))
        v.clear();
    return v;
}

bool same_pixels(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!(a[i] == b[i] || (a[i] != a[i] && b[i] != b[i])))
            return false;
    return true;
}

bool is_temp_of(const std::string &file, const std::string &map)
{
    const std::string prefix = "." + map + ".tif.tmp-";
    return file.compare(0, prefix.size(), prefix) == 0;
}

bool temp_present(const std::string &dir, const std::vector<std::string> &maps)
{
    bool found = false;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            for (const std::string &m : maps)
                found = found || is_temp_of(e->d_name, m);
        closedir(d);
    }
    return found;
}

// Waits until the child has begun writing a map (or has ended); returns
// the time that took, in seconds.
double wait_for_writing(pid_t pid, const std::string &dir, const std::vector<std::string> &maps)
{
    const double start = now_s();
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        if (temp_present(dir, maps) ||
            waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid)
            return now_s() - start;
        usleep(200);
    }
}

void kill_loop(const program_runs &p)
{
    SCOPED_TRACE(p.name);
    const std::string dir = hostile::make_temp_dir("kill");
    write_inputs(dir);

    // The complete new maps, from an undisturbed run in the same mapset,
    // timed up to its first map file and to its end.
    hostile::child_options calm;
    calm.mapset = dir;
    calm.cwd = dir;
    const std::string calm_io = hostile::make_temp_dir("killio");
    double started = now_s();
    const pid_t calm_pid =
        hostile::start_child(p.killed_args, calm, calm_io + "/out", calm_io + "/err");
    const double until_writing = wait_for_writing(calm_pid, dir, p.maps);
    int calm_status = 0;
    waitpid(calm_pid, &calm_status, 0);
    const double duration = now_s() - started;
    hostile::remove_tree(calm_io);
    ASSERT_TRUE(WIFEXITED(calm_status) && WEXITSTATUS(calm_status) == 0);
    hostile::child_result r;
    std::vector<std::vector<double>> fresh;
    for (const std::string &m : p.maps)
        fresh.push_back(pixels(dir + "/" + m + ".tif"));

    r = run_to_end(dir, p.earlier_args);
    ASSERT_EQ(r.status, 0) << r.err;
    hostile::snapshot earlier = hostile::take_snapshot(dir);
    ASSERT_FALSE(same_pixels(pixels(dir + "/" + p.maps[0] + ".tif"), fresh[0]))
        << "the earlier and the new output maps must differ";

    // Half of the runs die at any moment; the other half once they have
    // begun writing, at any moment of the writing.
    std::mt19937 rng(20261213u);
    std::uniform_real_distribution<double> moment(0.0, 1.2 * duration);
    std::uniform_real_distribution<double> while_writing(0.0, duration - until_writing);
    int killed_while_running = 0, temps_seen = 0;
    for (int run = 0; run < KILLED_RUNS; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string io = hostile::make_temp_dir("killio");
        hostile::child_options opt;
        opt.mapset = dir;
        opt.cwd = dir;
        const pid_t pid = hostile::start_child(p.killed_args, opt, io + "/out", io + "/err");
        if (run % 2) {
            wait_for_writing(pid, dir, p.maps);
            usleep((useconds_t)(while_writing(rng) * 1e6));
        }
        else {
            usleep((useconds_t)(moment(rng) * 1e6));
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            killed_while_running++;
        }
        hostile::remove_tree(io);

        const hostile::snapshot now = hostile::take_snapshot(dir);
        for (size_t k = 0; k < p.maps.size(); k++) {
            const std::string file = p.maps[k] + ".tif";
            ASSERT_TRUE(now.count(file)) << file << " disappeared";
            const bool untouched = now.at(file) == earlier.at(file);
            ASSERT_TRUE(untouched || same_pixels(pixels(dir + "/" + file), fresh[k]))
                << file << " is neither the earlier map nor the complete new one";
            int temps = 0;
            for (const auto &f : now)
                temps += is_temp_of(f.first, p.maps[k]);
            EXPECT_LE(temps, 1) << "temporary files of " << file << " pile up";
        }
        bool any_temp = false;
        for (const auto &f : now) {
            const bool known = earlier.count(f.first) > 0;
            bool temp = false;
            for (const std::string &m : p.maps)
                temp = temp || is_temp_of(f.first, m);
            EXPECT_TRUE(known || temp) << "unexpected file " << f.first;
            any_temp = any_temp || temp;
        }
        temps_seen += any_temp;
        earlier = now;
    }
    // Enough kills must have struck while maps were being written.
    EXPECT_GT(killed_while_running, KILLED_RUNS / 2);
    EXPECT_GE(temps_seen, 3);

    r = run_to_end(dir, p.killed_args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &f : hostile::take_snapshot(dir))
        EXPECT_EQ(f.first.find(".tmp-"), std::string::npos) << f.first << " left behind";
    for (size_t k = 0; k < p.maps.size(); k++)
        EXPECT_TRUE(same_pixels(pixels(dir + "/" + p.maps[k] + ".tif"), fresh[k])) << p.maps[k];
    hostile::remove_tree(dir);
}

TEST(KillLoop, ElevshiftNeverLeavesAPartialMap)
{
    const std::vector<std::string> base = {ELEVSHIFT_BIN, "sfm=mov", "lidar=ref", "stable_mask=mask",
                                           "output=out", "--overwrite", "-k"};
    program_runs p = {"elevshift", base, base,
                      {"out", "out_resid", "out_slope", "out_aspect", "out_mask"}};
    p.earlier_args.push_back("apply_transform=low.txt");
    p.killed_args.push_back("apply_transform=high.txt");
    kill_loop(p);
}

TEST(KillLoop, ElevalignNeverLeavesAPartialMap)
{
    const std::vector<std::string> base = {ELEVALIGN_BIN, "reference=ref", "source=mov",
                                           "output=out", "--overwrite", "max_iterations=0"};
    program_runs p = {"elevalign", base, base, {"out"}};
    p.earlier_args.push_back("init_dz=0");
    p.killed_args.push_back("init_dz=7");
    kill_loop(p);
}

} // namespace
