// Runs killed at random moments while they write maps and text files over
// earlier ones of the same names, and runs stopped while they write their
// maps. After every kill each map must be the
// earlier file, byte for byte, or a complete new map, and each text file the
// earlier file or the complete new one, never empty or cut; a temporary file
// a run killed with SIGKILL leaves is hidden (not a legal map name) and the
// next run that writes that file removes it; a run ended by SIGTERM leaves
// none of its own; a run on points stopped while it writes its points file
// leaves the earlier one and nothing of the new.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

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
    std::vector<std::string> texts;        // text files both write
    std::string marker;                    // printed as the run comes to its solve or ICP
};

void write_inputs(const std::string &dir)
{
    EXPECT_TRUE(support::write_hill_pair(dir, 320, 320, 0.4));
    support::write_file(dir + "/low.txt", "dz=0\n");
    support::write_file(dir + "/high.txt", "dz=-5\ndx=0.25\n");
    ASSERT_EQ(support::set_region(REGION_BIN, dir, {"raster=ref"}).status, 0);
}

support::child_result run_to_end(const std::string &dir, const std::vector<std::string> &argv)
{
    support::child_options opt = support::hang_limited();
    opt.mapset = dir;
    opt.cwd = dir;
    return support::run_child(argv, opt);
}

std::vector<double> pixels(const std::string &path)
{
    support::band b;
    if (!support::read_band(path, &b))
        b.values.clear();
    return b.values;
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

// A temporary file of FINAL, the name of a map's file or of a text file.
bool is_temp_of(const std::string &file, const std::string &final_name)
{
    const std::string prefix = "." + final_name + ".tmp-";
    return file.compare(0, prefix.size(), prefix) == 0;
}

bool temp_present(const std::string &dir, const std::vector<std::string> &maps)
{
    bool found = false;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            for (const std::string &m : maps)
                found = found || is_temp_of(e->d_name, m + ".tif");
        closedir(d);
    }
    return found;
}

// Every file a run writes, as named in the mapset.
std::vector<std::string> written_files(const program_runs &p)
{
    std::vector<std::string> files = p.texts;
    for (const std::string &m : p.maps)
        files.push_back(m + ".tif");
    return files;
}

// Waits until ready() holds or the child has ended.
void wait_until(pid_t pid, const std::function<bool()> &ready)
{
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        if (ready() || waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid)
            return;
        usleep(200);
    }
}

// Until the child has begun writing a map.
void wait_for_writing(pid_t pid, const std::string &dir, const std::vector<std::string> &maps)
{
    wait_until(pid, [&] { return temp_present(dir, maps); });
}

// Until the child has printed the marker to its error output.
void wait_for_marker(pid_t pid, const std::string &err_path, const std::string &marker)
{
    wait_until(pid, [&] { return support::read_file(err_path).find(marker) != std::string::npos; });
}

void kill_loop(const program_runs &p)
{
    SCOPED_TRACE(p.name);
    const std::string dir = support::make_temp_dir("hostile_kill");
    write_inputs(dir);

    // The complete new maps and files, from an undisturbed run in the same
    // mapset, timed up to its marker, to its first map file and to its end.
    support::child_options calm = support::hang_limited();
    calm.mapset = dir;
    calm.cwd = dir;
    const std::string calm_io = support::make_temp_dir("hostile_killio");
    double started = now_s();
    const pid_t calm_pid =
        support::start_child(p.killed_args, calm, calm_io + "/out", calm_io + "/err");
    wait_for_marker(calm_pid, calm_io + "/err", p.marker);
    const double until_marker = now_s() - started;
    wait_for_writing(calm_pid, dir, p.maps);
    const double until_writing = now_s() - started;
    int calm_status = 0;
    waitpid(calm_pid, &calm_status, 0);
    const double duration = now_s() - started;
    support::remove_tree(calm_io);
    ASSERT_TRUE(WIFEXITED(calm_status) && WEXITSTATUS(calm_status) == 0);
    support::child_result r;
    std::vector<std::vector<double>> fresh;
    for (const std::string &m : p.maps)
        fresh.push_back(pixels(dir + "/" + m + ".tif"));
    std::vector<std::string> fresh_texts;
    for (const std::string &t : p.texts)
        fresh_texts.push_back(support::read_file(dir + "/" + t));

    r = run_to_end(dir, p.earlier_args);
    ASSERT_EQ(r.status, 0) << r.err;
    support::snapshot earlier = support::take_snapshot(dir);
    ASSERT_FALSE(same_pixels(pixels(dir + "/" + p.maps[0] + ".tif"), fresh[0]))
        << "the earlier and the new output maps must differ";
    for (size_t k = 0; k < p.texts.size(); k++) {
        ASSERT_NE(earlier.at(p.texts[k]), fresh_texts[k]) << "the earlier and the new "
                                                          << p.texts[k] << " must differ";
        ASSERT_NE(fresh_texts[k], "") << p.texts[k];
    }

    // A third of the runs die at any moment; a third once they have begun
    // writing maps, at any moment of that (the text files follow the maps);
    // a third between the marker and the first map (the statistics are
    // written all through the ICP). Every fourth run is ended by SIGTERM,
    // the others by SIGKILL.
    std::mt19937 rng(20261213u);
    std::uniform_real_distribution<double> moment(0.0, 1.2 * duration);
    std::uniform_real_distribution<double> while_writing(0.0, duration - until_writing);
    std::uniform_real_distribution<double> after_marker(0.0, until_writing - until_marker);
    int killed_while_running = 0, temps_seen = 0;
    for (int run = 0; run < KILLED_RUNS; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string io = support::make_temp_dir("hostile_killio");
        support::child_options opt = support::hang_limited();
        opt.mapset = dir;
        opt.cwd = dir;
        const pid_t pid = support::start_child(p.killed_args, opt, io + "/out", io + "/err");
        if (run % 3 == 1) {
            wait_for_writing(pid, dir, p.maps);
            usleep((useconds_t)(while_writing(rng) * 1e6));
        }
        else if (run % 3 == 2) {
            wait_for_marker(pid, io + "/err", p.marker);
            usleep((useconds_t)(after_marker(rng) * 1e6));
        }
        else {
            usleep((useconds_t)(moment(rng) * 1e6));
        }
        const bool term = run % 4 == 3;
        int status = 0;
        bool killed = false;
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, term ? SIGTERM : SIGKILL);
            waitpid(pid, &status, 0);
            killed = true;
            killed_while_running++;
        }
        support::remove_tree(io);

        const support::snapshot now = support::take_snapshot(dir);
        for (size_t k = 0; k < p.maps.size(); k++) {
            const std::string file = p.maps[k] + ".tif";
            ASSERT_TRUE(now.count(file)) << file << " disappeared";
            const bool untouched = now.at(file) == earlier.at(file);
            ASSERT_TRUE(untouched || same_pixels(pixels(dir + "/" + file), fresh[k]))
                << file << " is neither the earlier map nor the complete new one";
        }
        for (size_t k = 0; k < p.texts.size(); k++) {
            const std::string &file = p.texts[k];
            ASSERT_TRUE(now.count(file)) << file << " disappeared";
            ASSERT_TRUE(now.at(file) == earlier.at(file) || now.at(file) == fresh_texts[k])
                << file << " is neither the earlier file nor the complete new one:\n"
                << now.at(file);
        }
        // ".NAME.tmp-HOST-PID-TAG"
        const std::string own_tag = "-" + std::to_string(pid) + "-";
        for (const std::string &file : written_files(p)) {
            int temps = 0;
            for (const auto &f : now)
                temps += is_temp_of(f.first, file);
            EXPECT_LE(temps, 1) << "temporary files of " << file << " pile up";
        }
        bool any_temp = false;
        for (const auto &f : now) {
            const bool known = earlier.count(f.first) > 0;
            bool temp = false;
            for (const std::string &file : written_files(p))
                temp = temp || is_temp_of(f.first, file);
            EXPECT_TRUE(known || temp) << "unexpected file " << f.first;
            if (term && killed) {
                EXPECT_EQ(f.first.find(own_tag), std::string::npos)
                    << f.first << " left by a run ended with SIGTERM";
            }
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
    for (const auto &f : support::take_snapshot(dir))
        EXPECT_EQ(f.first.find(".tmp-"), std::string::npos) << f.first << " left behind";
    for (size_t k = 0; k < p.maps.size(); k++)
        EXPECT_TRUE(same_pixels(pixels(dir + "/" + p.maps[k] + ".tif"), fresh[k])) << p.maps[k];
    for (size_t k = 0; k < p.texts.size(); k++)
        EXPECT_EQ(support::read_file(dir + "/" + p.texts[k]), fresh_texts[k]) << p.texts[k];
    support::remove_tree(dir);
}

// A run stopped while it writes its maps leaves the earlier text files
// byte for byte, beside the earlier maps they describe: its text files go
// into place only after its maps. The maps are large enough that a
// SIGTERM sent once a map is being written lands before the last of them
// is in place; a run that ended first is started again.
struct stopped_case {
    std::string name;
    std::vector<std::string> args; // the earlier run; the stopped one adds more
    std::vector<std::string> more;
    std::vector<std::string> maps;
    std::vector<std::string> texts;
    std::string marker; // printed just before the maps are written
};

// Starts argv in mapset dir, waits (given the run and the path of its
// error output) and sends sig; false when the run had ended with success
// before the signal came.
bool stopped_by(int sig, const std::vector<std::string> &argv, const std::string &dir,
                const std::function<void(pid_t, const std::string &)> &wait)
{
    const std::string io = support::make_temp_dir("hostile_stoppedio");
    support::child_options opt = support::hang_limited();
    opt.mapset = dir;
    opt.cwd = dir;
    const pid_t pid = support::start_child(argv, opt, io + "/out", io + "/err");
    wait(pid, io + "/err");
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    support::remove_tree(io);
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void stop_while_writing_maps(const stopped_case &c)
{
    SCOPED_TRACE(c.name);
    const std::string dir = support::make_temp_dir("hostile_stopped");
    EXPECT_TRUE(support::write_hill_pair(dir, 1200, 1200, 0.4));
    support::write_file(dir + "/high.txt", "dz=-5\ndx=0.25\n");
    ASSERT_EQ(support::set_region(REGION_BIN, dir, {"raster=ref"}).status, 0);
    const support::child_result first = run_to_end(dir, c.args);
    ASSERT_EQ(first.status, 0) << first.err;
    const support::snapshot earlier = support::take_snapshot(dir);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.end(), c.more.begin(), c.more.end());

    int stopped = 0;
    for (int attempt = 0; attempt < 5 && stopped == 0; attempt++) {
        const auto writing = [&](pid_t pid, const std::string &err_path) {
            wait_for_marker(pid, err_path, c.marker);
            wait_for_writing(pid, dir, c.maps);
        };
        if (!stopped_by(SIGTERM, argv, dir, writing))
            continue; // it had ended before the signal came
        stopped++;
        const support::snapshot now = support::take_snapshot(dir);
        for (const std::string &t : c.texts)
            EXPECT_TRUE(now.count(t) && now.at(t) == earlier.at(t))
                << t << " is not the earlier file after a run stopped while writing its maps";
        EXPECT_FALSE(temp_present(dir, c.maps)) << "a run ended by SIGTERM left a temporary file";
    }
    EXPECT_EQ(stopped, 1) << "no run was stopped while it wrote its maps";
    support::remove_tree(dir);
}

TEST(KillLoop, TextFilesStayTheEarlierOnesWhenARunIsStoppedWhileItWritesItsMaps)
{
    const std::vector<stopped_case> cases = {
        {"elevshift",
         {ELEVSHIFT_BIN, "sfm=mov", "lidar=ref", "stable_mask=mask", "output=out", "--overwrite",
          "-k", "transform_output=t.txt", "threads=2"},
         {"apply_transform=high.txt"},
         {"out", "out_resid", "out_slope", "out_aspect", "out_mask"},
         {"t.txt"},
         "Applying vertical correction"},
        {"elevalign",
         {ELEVALIGN_BIN, "reference=ref", "source=mov", "output=out", "--overwrite", "levels=1",
          "max_iterations=1", "threads=2", "transform_out=t.txt", "stats_out=s.txt"},
         {"init_dz=7"},
         {"out"},
         {"t.txt", "s.txt"},
         "Resampling source onto reference grid"},
    };
    for (const stopped_case &c : cases)
        stop_while_writing_maps(c);
}

// A run on points stopped by a signal while it writes its points file as
// a GeoPackage leaves the earlier file byte for byte and none of the files
// of the new one: the GeoPackage it writes before moving it into place and
// the journal SQLite keeps beside that while the points go in. The points,
// one at every cell centre of a hill, take long enough to write that a
// signal sent once the new file (or its journal) exists lands while it is
// written; a run that ended first is started again.
void write_points_inputs(const std::string &dir)
{
    EXPECT_TRUE(support::write_hill_pair(dir, 400, 400, 0.4));
    support::write_file(dir + "/low.txt", "dz=0\n");
    support::write_file(dir + "/high.txt", "dz=-5\ndx=0.25\n");
    support::band ref;
    ASSERT_TRUE(support::read_band(dir + "/ref.tif", &ref));
    std::string csv = "x,y,z\n";
    char line[96];
    for (int r = 0; r < ref.rows; r++)
        for (int c = 0; c < ref.cols; c++) {
            snprintf(line, sizeof line, "%.3f,%.3f,%.4f\n", ref.gt[0] + (c + 0.5) * ref.gt[1],
                     ref.gt[3] + (r + 0.5) * ref.gt[5], ref.values[(size_t)r * ref.cols + c]);
            csv += line;
        }
    support::write_file(dir + "/pts.csv", csv);
}


TEST(KillLoop, ARunOnPointsStoppedWhileItWritesItsPointsFileLeavesTheEarlierOne)
{
    const std::string dir = support::make_temp_dir("hostile_points");
    write_points_inputs(dir);
    const std::vector<std::string> base = {
        ELEVSHIFT_BIN, "sfm=mov",       "stable_mask=mask",       "points=pts.csv",
        "output=out",  "--overwrite",   "points_crs=EPSG:32633", "points_output=res.gpkg",
        "threads=2"};
    std::vector<std::string> earlier_args = base, stopped_args = base;
    earlier_args.push_back("apply_transform=low.txt");
    stopped_args.push_back("apply_transform=high.txt");
    const support::child_result first = run_to_end(dir, earlier_args);
    ASSERT_EQ(first.status, 0) << first.err;
    const support::snapshot earlier = support::take_snapshot(dir);
    ASSERT_TRUE(earlier.count("res.gpkg"));

    const struct {
        const char *what;
        int sig;
        std::string waited; // the file whose presence the signal waits for
    } cases[] = {{"SIGTERM once the new file exists", SIGTERM, "res.gpkg.part.gpkg"},
                 {"SIGINT while the points go in", SIGINT, "res.gpkg.part.gpkg-journal"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int stopped = 0;
        for (int attempt = 0; attempt < 5 && stopped == 0; attempt++) {
            const auto writing = [&](pid_t pid, const std::string &) {
                wait_until(pid, [&] { return support::file_exists(dir + "/" + c.waited); });
            };
            if (!stopped_by(c.sig, stopped_args, dir, writing))
                continue; // it had ended before the signal came
            stopped++;
            const support::snapshot now = support::take_snapshot(dir);
            EXPECT_TRUE(now.count("res.gpkg") && now.at("res.gpkg") == earlier.at("res.gpkg"))
                << "res.gpkg is not the earlier file after a run stopped while writing it";
            for (const auto &f : now)
                EXPECT_TRUE(earlier.count(f.first)) << f.first << " left by a stopped run";
        }
        EXPECT_EQ(stopped, 1) << "no run was stopped while it wrote its points file";
    }
    support::remove_tree(dir);
}

TEST(KillLoop, ElevshiftNeverLeavesAPartialMapOrFile)
{
    const std::vector<std::string> base = {ELEVSHIFT_BIN, "sfm=mov", "lidar=ref", "stable_mask=mask",
                                           "output=out", "--overwrite", "-k",
                                           "transform_output=t.txt", "plot=f.png"};
    program_runs p = {"elevshift", base, base,
                      {"out", "out_resid", "out_slope", "out_aspect", "out_mask"}, {"t.txt", "f.png"},
                      "Computing slope"};
    p.earlier_args.push_back("apply_transform=low.txt");
    p.killed_args.push_back("apply_transform=high.txt");
    kill_loop(p);
}

TEST(KillLoop, ElevalignNeverLeavesAPartialMapOrFile)
{
    const std::vector<std::string> base = {ELEVALIGN_BIN, "reference=ref", "source=mov",
                                           "output=out", "--overwrite", "levels=1", "threads=2",
                                           "transform_out=t.txt", "stats_out=s.txt", "plot=f.png"};
    program_runs p = {"elevalign", base, base, {"out"}, {"t.txt", "s.txt", "f.png"}, "Running ICP"};
    p.earlier_args.push_back("max_iterations=1");
    p.killed_args.push_back("max_iterations=3");
    p.killed_args.push_back("init_dz=7");
    kill_loop(p);
}

} // namespace
