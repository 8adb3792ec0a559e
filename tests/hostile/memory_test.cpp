// The memory check of both programs through the real programs: the plan
// that --plan prints for the maps, flags and options of a run, and runs in
// a real memory cgroup (version 1) whose usage is mostly file cache.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace {

const std::string ELEVSHIFT = ELEVSHIFT_BIN;
const std::string ELEVALIGN = ELEVALIGN_BIN;
const std::string REGION = REGION_BIN;

// A pair of rows x cols cells and a full mask in a new mapset, the region
// set to it.
std::string pair_mapset(const std::string &tag, int rows, int cols)
{
    const std::string dir = support::make_temp_dir("hostile_" + tag);
    EXPECT_TRUE(support::write_hill_pair(dir, rows, cols, 0.5));
    EXPECT_EQ(support::set_region(REGION, dir, {"raster=ref"}).status, 0);
    return dir;
}

std::vector<std::string> command(const std::string &program, const std::vector<std::string> &more)
{
    std::vector<std::string> argv =
        program == ELEVSHIFT
            ? std::vector<std::string>{ELEVSHIFT, "sfm=mov", "lidar=ref", "stable_mask=mask", "output=out"}
            : std::vector<std::string>{ELEVALIGN, "reference=ref", "source=mov", "mask=mask", "output=out"};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

support::child_result run(const std::string &mapset, const std::vector<std::string> &argv,
                          const std::vector<std::string> &launcher = {})
{
    support::child_options opt = support::hang_limited();
    opt.mapset = mapset;
    std::vector<std::string> full = launcher;
    full.insert(full.end(), argv.begin(), argv.end());
    return support::run_child(full, opt);
}

// The key=value lines of a plan as numbers (room_from as text apart).
std::map<std::string, int64_t> plan_figures(const std::string &out, std::string *room_from)
{
    std::map<std::string, int64_t> figures;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.compare(0, eq, "room_from") == 0)
            *room_from = line.substr(eq + 1);
        else if (eq != std::string::npos)
            figures[line.substr(0, eq)] = strtoll(line.c_str() + eq + 1, nullptr, 10);
        start = end + 1;
    }
    return figures;
}

// The plan of a run: status 0, the figures add up, and nothing was read or
// written.
std::map<std::string, int64_t> plan_of(const std::string &mapset, const std::vector<std::string> &argv,
                                       std::string *room_from = nullptr,
                                       const std::vector<std::string> &launcher = {})
{
    std::vector<std::string> planned = argv;
    planned.push_back("--plan");
    const support::snapshot before = support::take_snapshot(mapset);
    const support::child_result r = run(mapset, planned, launcher);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Reading"), std::string::npos) << r.err;
    EXPECT_EQ(support::take_snapshot(mapset), before);
    std::string from;
    std::map<std::string, int64_t> figures = plan_figures(r.out, &from);
    for (const char *key : {"need", "program", "host", "room", "capacity"})
        EXPECT_EQ(figures.count(key), 1u) << key << "\n" << r.out;
    EXPECT_EQ(figures["need"], figures["program"] + figures["host"]) << r.out;
    EXPECT_GT(figures["program"], 0) << r.out;
    EXPECT_LE(figures["room"], figures["capacity"]) << r.out;
    EXPECT_FALSE(from.empty()) << r.out;
    if (room_from)
        *room_from = from;
    return figures;
}

// Each program plans for the flags and options it was given, as the run
// would hold them.
TEST(Memory, ThePlanOfARunFollowsItsFlagsAndOptions)
{
    const std::string dir = pair_mapset("memory_plan", 200, 240);
    const int64_t cells = 200 * 240;
    const int64_t shift = plan_of(dir, command(ELEVSHIFT, {}))["program"];
    // -k keeps slope and aspect (8 bytes a cell each) for their maps.
    EXPECT_GE(plan_of(dir, command(ELEVSHIFT, {"-k"}))["program"], shift + 16 * cells);
    const int64_t align = plan_of(dir, command(ELEVALIGN, {}))["program"];
    // Every cell sampled at the finest level instead of one in four, with
    // tens of bytes each for the ICP.
    EXPECT_GE(plan_of(dir, command(ELEVALIGN, {"stride=1"}))["program"], align + 20 * cells);

    // A plan checks the inputs as the run does and fails alike.
    const support::child_result r =
        run(dir, {ELEVSHIFT, "sfm=missing", "lidar=ref", "stable_mask=mask", "output=out", "--plan"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("<missing>"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    support::remove_tree(dir);
}

// memory= bounds the run's own arrays, beside what the host holds to read
// and write maps: the plan takes it as room, a run of more goes to work
// files, a limit below the least that runs stops before reading with both
// figures and the option named, and a value that is not a positive whole
// number is refused.
TEST(Memory, TheOptionMemoryBoundsTheArraysOfTheRun)
{
    const std::string dir = pair_mapset("memory_option", 800, 800);
    for (const std::string &program : {ELEVSHIFT, ELEVALIGN}) {
        SCOPED_TRACE(program);
        std::string from;
        std::map<std::string, int64_t> plan = plan_of(dir, command(program, {"memory=300"}), &from);
        EXPECT_EQ(plan["budget"], 300ll << 20);
        EXPECT_EQ(plan["room"], (300ll << 20) + plan["host"]);
        EXPECT_EQ(plan["capacity"], plan["room"]);
        EXPECT_EQ(from, "the option memory=300");
        EXPECT_NE(run(dir, command(program, {"memory=300", "--plan"})).out.find("\npath=memory\n"),
                  std::string::npos);
        // A limit above what the system has leaves the system's figure.
        plan_of(dir, command(program, {"memory=2000000000"}), &from);
        EXPECT_EQ(from.find("the option"), std::string::npos) << from;

        const support::snapshot before = support::take_snapshot(dir);
        const support::child_result small = run(dir, command(program, {"memory=1"}));
        EXPECT_EQ(small.status, 1);
        EXPECT_NE(small.err.find("is available (the option memory=1); with its arrays in work "
                                 "files it would still need"),
                  std::string::npos)
            << small.err;
        EXPECT_EQ(small.err.find("Reading"), std::string::npos) << small.err;
        EXPECT_EQ(support::take_snapshot(dir), before);
        const struct {
            const char *option, *said;
        } bad[] = {{"memory=0", "memory"},
                   {"memory=-5", "memory"},
                   {"memory=lots", "memory"},
                   {"memory=8796093022207", "Option <memory>: '8796093022207' is too large"}};
        for (const auto &b : bad) {
            const support::child_result r = run(dir, command(program, {b.option}));
            EXPECT_EQ(r.status, 1) << b.option;
            EXPECT_NE(r.err.find(b.said), std::string::npos) << b.option << ": " << r.err;
        }
    }
    support::remove_tree(dir);
}

// ---- work files ----

// A 2000 x 2000 pair: about 170 MiB of arrays in either program, so that
// memory=64 sends them to work files.
const int WORK_SIDE = 2000;

// The host's part of the plan counts what grows with the thread count, so
// that memory= plus that part plus 64 MiB bounds a run on any number of
// threads: from 2 to 256 threads the peak of a run with memory=64 on a
// 3000 x 3000 pair grew by up to 180 MiB.
TEST(Memory, TheHostsPartGrowsWithTheThreadCount)
{
    const std::string dir = pair_mapset("memory_threads", 200, 240);
    for (const std::string &program : {ELEVSHIFT, ELEVALIGN}) {
        SCOPED_TRACE(program);
        std::map<int, int64_t> host;
        int64_t fewer = 0;
        for (int threads : {2, 15, 64, 256}) {
            host[threads] =
                plan_of(dir, command(program, {"memory=64", "threads=" + std::to_string(threads)}))["host"];
            EXPECT_GT(host[threads], fewer) << threads;
            fewer = host[threads];
        }
        EXPECT_GE(host[256] - host[2], 180ll << 20);
    }
    support::remove_tree(dir);
}

// --help says what memory= bounds, and in which unit.
TEST(Memory, TheHelpSaysWhatTheOptionMemoryBounds)
{
    const std::string dir = support::make_temp_dir("hostile_memory_help");
    for (const std::string &program : {ELEVSHIFT, ELEVALIGN}) {
        const support::child_result r = run(dir, {program, "--help"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("The most the run's own arrays may hold in memory at once, in MiB"),
                  std::string::npos)
            << r.out;
    }
    support::remove_tree(dir);
}

// The value of key in the key=value lines of a plan; "" when it has none.
std::string plan_value(const std::string &out, const std::string &key)
{
    const std::string text = "\n" + out;
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos)
        return "";
    const size_t start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

// The first error line of what a program printed.
std::string error_line(const std::string &err)
{
    const size_t at = err.find("ERROR: ");
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
}

struct decision_case {
    const char *what;
    int side;
    std::vector<std::string> options;
    std::string tmpdir;                 // TMPDIR of the run, "" for the default
    std::vector<std::string> launcher;  // a limit the run starts under
    std::string path, verdict, error; // error: part of a refused run's error
};

// One decision serves --plan, the run and its record: the plan prints the
// path and a verdict, and exits 1 exactly when the run is refused, with the
// run's own error; a refused run stops before it reads anything, and a run
// that goes says in its record where it held its arrays.
TEST(Memory, ThePlanAndTheRunDecideAlike)
{
    const std::string small = pair_mapset("decide_small", 400, 400);
    const std::string large = pair_mapset("decide_large", WORK_SIDE, WORK_SIDE);
    const std::string file = small + "/not_a_dir";
    support::write_file(file, "x");
    const std::vector<std::string> fsize_8 = {"/usr/bin/prlimit", "--fsize=8388608", "--"};
    const std::vector<std::string> fsize_32 = {"/usr/bin/prlimit", "--fsize=33554432", "--"};
    const decision_case cases[] = {
        {"memory=1", 400, {"memory=1"}, "", {}, "refused", "refused: the room of ",
         "with its arrays in work files it would still need"},
        {"memory=5", 400, {"memory=5"}, "", {}, "refused", "refused: the room of ",
         "with its arrays in work files it would still need"},
        {"in memory", 400, {"memory=300"}, "", {}, "memory", "in memory", ""},
        {"in work files", WORK_SIDE, {"memory=64"}, "", {}, "files", "in work files", ""},
        {"TMPDIR /dev/null", WORK_SIDE, {"memory=64"}, "/dev/null", {}, "refused",
         "refused: TMPDIR </dev/null> cannot take work files: it is not a directory",
         "in work files in </dev/null> (TMPDIR), which cannot be used: it is not a directory"},
        {"TMPDIR a file", WORK_SIDE, {"memory=64"}, file, {}, "refused",
         "refused: TMPDIR <" + file + "> cannot take work files: it is not a directory",
         "which cannot be used: it is not a directory"},
        {"ulimit -f below a map", WORK_SIDE, {}, "", fsize_8, "refused",
         "refused: the run writes files of up to 16 MiB, ulimit -f allows 8 MiB",
         "but the process may write files of at most 8 MiB (ulimit -f)"},
        {"ulimit -f below a work file", WORK_SIDE, {"memory=64"}, "", fsize_32, "refused",
         "refused: the run writes files of up to 62 MiB, ulimit -f allows 32 MiB",
         "(its work files for its 2000 x 2000 cells)"},
        {"ulimit -f above every file", 400, {}, "", fsize_8, "memory", "in memory", ""},
    };
    for (const decision_case &c : cases) {
        for (const std::string &program : {ELEVSHIFT, ELEVALIGN}) {
            SCOPED_TRACE(std::string(c.what) + ", " + program);
            const std::string dir = c.side == 400 ? small : large;
            support::child_options opt = support::hang_limited();
            opt.mapset = dir;
            if (!c.tmpdir.empty())
                opt.env = {"TMPDIR=" + c.tmpdir};
            std::vector<std::string> argv = c.launcher;
            const std::vector<std::string> run_argv =
                command(program, {"report=" + dir + "/record.json", "--overwrite"});
            argv.insert(argv.end(), run_argv.begin(), run_argv.end());
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            const bool refused = c.path == "refused";

            std::vector<std::string> planned = argv;
            planned.push_back("--plan");
            const support::child_result plan = support::run_child(planned, opt);
            EXPECT_EQ(plan.status, refused ? 1 : 0) << plan.out << plan.err;
            EXPECT_EQ(plan_value(plan.out, "path"), c.path) << plan.out;
            EXPECT_EQ(plan_value(plan.out, "verdict").rfind(c.verdict, 0), 0u) << plan.out;

            const support::snapshot before = support::take_snapshot(dir);
            const support::child_result r = support::run_child(argv, opt);
            if (refused) {
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
                EXPECT_EQ(error_line(r.err), error_line(plan.err)) << plan.err;
                EXPECT_EQ(r.err.find("Reading"), std::string::npos) << r.err;
                EXPECT_EQ(support::take_snapshot(dir), before);
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            const nlohmann::json record =
                nlohmann::json::parse(support::read_file(dir + "/record.json"), nullptr, false);
            ASSERT_FALSE(record.is_discarded()) << r.err;
            EXPECT_EQ(record["memory"]["path"], c.path) << record["memory"];
            if (c.path == "files") {
                EXPECT_EQ(record["memory"]["budget"], 64ll << 20) << record["memory"];
            }
        }
    }
    support::remove_tree(small);
    support::remove_tree(large);
}

// The plan of a run larger than memory= names the work files, and a
// directory of temporary files without room for them stops the run before
// it reads a cell, with both figures; so does one that cannot be used.
TEST(WorkFiles, TheRoomForThemIsCheckedBeforeAnyCellIsRead)
{
    const std::string dir = pair_mapset("work_room", WORK_SIDE, WORK_SIDE);
    const std::string small = support::make_temp_dir("hostile_work_small");
    const bool mounted =
        system(("mount -t tmpfs -o size=1m tmpfs '" + small + "' 2>/dev/null").c_str()) == 0;
    for (const std::string &program : {ELEVSHIFT, ELEVALIGN}) {
        SCOPED_TRACE(program);
        std::string from;
        std::map<std::string, int64_t> plan = plan_of(dir, command(program, {"memory=64"}), &from);
        EXPECT_EQ(plan["budget"], 64ll << 20);
        EXPECT_GT(plan["program"], 64ll << 20);
        EXPECT_NE(run(dir, command(program, {"memory=64", "--plan"})).out.find("\npath=files\n"),
                  std::string::npos);
        const support::snapshot before = support::take_snapshot(dir);
        support::child_options opt = support::hang_limited();
        opt.mapset = dir;
        opt.env = {"TMPDIR=" + dir + "/missing"};
        support::child_result r = support::run_child(command(program, {"memory=64"}), opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("in work files in <" + dir + "/missing> (TMPDIR), which cannot be used"),
                  std::string::npos)
            << r.err;
        if (mounted) {
            opt.env = {"TMPDIR=" + small};
            r = support::run_child(command(program, {"memory=64"}), opt);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("of work files in <" + small + "> (TMPDIR) for its 2000 x 2000 "
                                 "cells, but only 1 MiB is free there"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("Reading"), std::string::npos) << r.err;
        }
        EXPECT_EQ(support::take_snapshot(dir), before);
    }
    if (mounted) {
        EXPECT_EQ(system(("umount '" + small + "'").c_str()), 0);
    }
    support::remove_tree(small);
    support::remove_tree(dir);
    if (!mounted)
        GTEST_SKIP() << "no small file system could be mounted for TMPDIR (needs root): the "
                        "check of its room went untested";
}

// Whole while the run holds them, the work files leave nothing behind when
// the run is killed outright.
TEST(WorkFiles, AKilledRunLeavesNoneBehind)
{
    const std::string dir = pair_mapset("work_kill", WORK_SIDE, WORK_SIDE);
    for (const std::string &program : {ELEVSHIFT, ELEVALIGN}) {
        SCOPED_TRACE(program);
        const std::string tmp = support::make_temp_dir("hostile_work_tmp");
        const std::string io = support::make_temp_dir("hostile_work_io");
        support::child_options opt = support::hang_limited();
        opt.mapset = dir;
        opt.env = {"TMPDIR=" + tmp};
        const pid_t pid =
            support::start_child(command(program, {"memory=64", "--overwrite"}), opt, io + "/out",
                                 io + "/err");
        // Until a work file in tmp is mapped, or the run has ended.
        const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
        bool seen = false;
        for (int tries = 0; tries < 200000 && !seen; tries++) {
            seen = support::read_file(maps).find(tmp + "/") != std::string::npos;
            siginfo_t info;
            info.si_pid = 0;
            if (!seen && (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                          info.si_pid))
                break;
            usleep(100);
        }
        EXPECT_TRUE(seen) << support::read_file(io + "/err");
        EXPECT_TRUE(support::dir_entries(tmp).empty()) << "the work files have no name while in use";
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(support::dir_entries(tmp).empty());
        support::remove_tree(tmp);
        support::remove_tree(io);
    }
    support::remove_tree(dir);
}

// A file system of ext3, which cannot reserve blocks (fallocate fails
// with EOPNOTSUPP), loop-mounted on a new directory and gone when this goes
// out of scope; problem says why none could be mounted.
struct ext3_mount {
    std::string base, image, dir, problem;

    explicit ext3_mount(int mib)
    {
        if (geteuid() != 0) {
            problem = "mounting a file system image needs root";
            return;
        }
        base = support::make_temp_dir("hostile_ext3");
        image = base + "/image";
        dir = base + "/mnt";
        const std::string make = "truncate -s " + std::to_string(mib) + "M '" + image +
                                 "' && mkfs.ext3 -q -F -m 0 '" + image + "' >/dev/null 2>&1 && "
                                 "mkdir '" + dir + "' && mount -o loop -t ext3 '" + image + "' '" +
                                 dir + "' 2>/dev/null";
        if (system(make.c_str()) != 0)
            problem = "no ext3 image could be made and loop-mounted (mkfs.ext3 of e2fsprogs, "
                      "loop devices)";
    }
    ~ext3_mount()
    {
        if (problem.empty() && system(("umount '" + dir + "'").c_str()) != 0)
            ADD_FAILURE() << "cannot unmount " << dir;
        if (!base.empty())
            support::remove_tree(base);
    }
};

// Fills the file system of dir with one file until it holds no more.
void fill_up(const std::string &dir)
{
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::vector<char> block((size_t)1 << 20, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 4096) > 0) {
    }
    fsync(fd);
    close(fd);
}

// On a file system that cannot reserve blocks the work files take theirs by
// writing: a disk that fills once the run has passed its check of the room
// in TMPDIR (another run or another writer) ends the run with an error that
// says so, never with a bus error from a write into a mapping.
TEST(WorkFiles, ADiskThatFillsDuringTheRunIsNoBusError)
{
    ext3_mount ext3(128);
    if (!ext3.problem.empty())
        GTEST_SKIP() << ext3.problem << ": the work files on a file system without fallocate went "
                                        "untested";
    const std::string dir = pair_mapset("work_ext3", 1000, 1000);
    const std::string io = support::make_temp_dir("hostile_work_ext3_io");
    for (const std::string &program : {ELEVSHIFT, ELEVALIGN}) {
        SCOPED_TRACE(program);
        support::child_options opt = support::hang_limited();
        opt.mapset = dir;
        opt.env = {"TMPDIR=" + ext3.dir};
        unlink((io + "/err").c_str());
        const pid_t pid = support::start_child(command(program, {"memory=16", "--overwrite"}), opt,
                                               io + "/out", io + "/err");
        // Stopped once it has passed the check, before its first work file.
        bool passed = false;
        for (int tries = 0; tries < 600000 && !passed; tries++) {
            passed =
                support::read_file(io + "/err").find("go to work files in <" + ext3.dir + ">") !=
                std::string::npos;
            if (!passed)
                usleep(100);
        }
        kill(pid, SIGSTOP);
        EXPECT_TRUE(passed) << support::read_file(io + "/err");
        fill_up(ext3.dir);
        kill(pid, SIGCONT);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string err = support::read_file(io + "/err");
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
        if (WEXITSTATUS(status) != 0) {
            EXPECT_EQ(WEXITSTATUS(status), 1) << err;
            EXPECT_NE(err.find("Unable to make a work file of "), std::string::npos) << err;
            EXPECT_NE(err.find("(No space left on device)"), std::string::npos) << err;
        }
        // Blocks freed count as free once the journal has committed them.
        unlink((ext3.dir + "/filler").c_str());
        sync();
    }
    support::remove_tree(io);
    support::remove_tree(dir);
}

// ---- a real memory cgroup ----

bool write_number(const std::string &path, int64_t value)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    const bool written = fprintf(f, "%lld\n", (long long)value) > 0;
    return fclose(f) == 0 && written;
}

int64_t file_number(const std::string &path)
{
    return strtoll(support::read_file(path).c_str(), nullptr, 10);
}

int64_t stat_number(const std::string &group, const std::string &key)
{
    const std::string text = support::read_file(group + "/memory.stat");
    const size_t at = text.find("\n" + key + " ");
    return at == std::string::npos ? -1 : strtoll(text.c_str() + at + key.size() + 2, nullptr, 10);
}

// Memory groups made below the process's own group of the version-1 memory
// controller, removed when this goes out of scope; problem says why none
// can be made.
struct memory_groups {
    std::string base, problem;
    std::vector<std::string> made;

    memory_groups()
    {
        if (geteuid() != 0) {
            problem = "making a memory cgroup needs root";
            return;
        }
        const std::string cgroups = support::read_file("/proc/self/cgroup");
        const size_t at = cgroups.find(":memory:");
        if (at == std::string::npos) {
            problem = "no memory controller of cgroup version 1 in /proc/self/cgroup";
            return;
        }
        const size_t end = cgroups.find('\n', at);
        std::string own = cgroups.substr(at + 8, end - at - 8);
        if (own == "/")
            own = "";
        base = "/sys/fs/cgroup/memory" + own;
        struct stat st;
        if (stat((base + "/memory.limit_in_bytes").c_str(), &st) != 0)
            problem = "the memory controller of cgroup version 1 is not mounted at " + base;
    }
    // A new group limited to limit bytes; "" (problem set) when it cannot be made.
    std::string make(const std::string &name, int64_t limit)
    {
        const std::string group = base + "/" + name + "-" + std::to_string(getpid());
        if (mkdir(group.c_str(), 0755) != 0) {
            problem = "cannot make memory cgroup " + group + ": " + strerror(errno);
            return "";
        }
        made.push_back(group);
        if (!write_number(group + "/memory.limit_in_bytes", limit)) {
            problem = "cannot limit memory cgroup " + group;
            return "";
        }
        return group;
    }
    ~memory_groups()
    {
        for (const std::string &group : made)
            rmdir(group.c_str());
    }
};

// A directory removed when this goes out of scope, also after a failed
// assertion: the file that fills a group is large.
struct removed_at_end {
    std::string dir;
    ~removed_at_end() { support::remove_tree(dir); }
};

// The launcher that moves a child into group before it runs.
std::vector<std::string> inside(const std::string &group)
{
    return {"/bin/sh", "-c", "echo $$ > '" + group + "/cgroup.procs' && exec \"$@\"", "sh"};
}

// A group nearly full of file cache written from inside it: the kernel
// reclaims that cache before it would stop anything, so a run that needs
// less than the limit fits.
TEST(Memory, RunsInACgroupFullOfFileCache)
{
    memory_groups groups;
    if (!groups.problem.empty())
        GTEST_SKIP() << groups.problem;
    const std::string dir = pair_mapset("memory_cgroup", 200, 240);
    const int64_t need = plan_of(dir, command(ELEVSHIFT, {}))["need"];
    const int64_t limit = need + (256LL << 20);
    const std::string group = groups.make("elevtest-cache", limit);
    if (group.empty())
        GTEST_SKIP() << groups.problem;

    // Outside the mapset, whose files the checks of the plan read: pages
    // read again count as in use.
    const removed_at_end filldir = {support::make_temp_dir("hostile_memory_fill")};
    const std::string fill = filldir.dir + "/fill";
    const support::child_result filled = run(
        dir, {"dd", "if=/dev/zero", "of=" + fill, "bs=1M", "count=" + std::to_string(limit >> 20),
              "conv=fsync", "status=none"},
        inside(group));
    ASSERT_EQ(filled.status, 0) << filled.err;
    const int64_t usage = file_number(group + "/memory.usage_in_bytes");
    const int64_t cache = stat_number(group, "total_inactive_file");
    if (usage - cache > limit / 2)
        GTEST_SKIP() << "the file system of " << dir << " left no reclaimable cache in the group "
                     << "(usage " << usage << ", inactive file cache " << cache << ")";
    // The room as limit minus usage would refuse the run.
    ASSERT_LT(limit - usage, need);

    std::string from;
    const std::map<std::string, int64_t> planned =
        plan_of(dir, command(ELEVSHIFT, {}), &from, inside(group));
    EXPECT_EQ(from, "the limit of memory cgroup " + group);
    EXPECT_GE(planned.at("room"), need);
    EXPECT_EQ(planned.at("capacity"), file_number(group + "/memory.limit_in_bytes"));
    const support::child_result r = run(dir, command(ELEVSHIFT, {}), inside(group));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Done."), std::string::npos) << r.err;
    support::remove_tree(dir);
}

// A group smaller than the run's need in memory: the run holds its arrays
// in work files, completes, and gives the transform of the run outside.
TEST(Memory, RunsInACgroupSmallerThanItsPlan)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a program built with AddressSanitizer holds far more than its plan: the "
                    "group's limit would stop it";
#endif
    memory_groups groups;
    if (!groups.problem.empty())
        GTEST_SKIP() << groups.problem;
    const std::string dir = pair_mapset("memory_bounded", WORK_SIDE, WORK_SIDE);
    for (const std::string &program : {ELEVSHIFT, ELEVALIGN}) {
        SCOPED_TRACE(program);
        const std::map<std::string, int64_t> planned =
            plan_of(dir, command(program, {"--overwrite"}));
        const int64_t limit = planned.at("host") + planned.at("program") / 2;
        const std::string group = groups.make("elevtest-bounded", limit);
        if (group.empty())
            GTEST_SKIP() << groups.problem;
        const std::string option = program == ELEVSHIFT ? "transform_output" : "transform_out";
        support::child_result r =
            run(dir, command(program, {option + "=inside.txt", "--overwrite"}), inside(group));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("go to work files"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(the limit of memory cgroup " + group + ")"), std::string::npos)
            << r.err;
        EXPECT_LE(file_number(group + "/memory.max_usage_in_bytes"), limit);
        r = run(dir, command(program, {option + "=outside.txt", "--overwrite"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(support::read_file(dir + "/inside.txt"),
                  support::read_file(dir + "/outside.txt"));
        rmdir(group.c_str());
        groups.made.pop_back();
    }
    support::remove_tree(dir);
}

// A limit below what the host alone holds to read and write maps: the
// refusal gives no coarser cell size, since none would fit.
TEST(Memory, NoCoarseningAdviceWhereNoneWouldFit)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a program built with AddressSanitizer holds more than the limit of the test";
#endif
    memory_groups groups;
    if (!groups.problem.empty())
        GTEST_SKIP() << groups.problem;
    const std::string group = groups.make("elevtest-small", 100LL << 20);
    if (group.empty())
        GTEST_SKIP() << groups.problem;
    const std::string dir = pair_mapset("memory_small", 200, 240);
    for (const std::string &program : {ELEVSHIFT, ELEVALIGN}) {
        const support::child_result r = run(dir, command(program, {}), inside(group));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("This run needs about "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(the limit of memory cgroup " + group + ")"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("A copy of the maps with coarser cells would not fit either."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("-tr "), std::string::npos) << r.err;
        EXPECT_FALSE(support::file_exists(dir + "/out.tif"));
    }
    support::remove_tree(dir);
}

} // namespace
