// What both programs do alike around their fit, each table run over both:
// a row is one program on the pair its own command-line tests use.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using ordered_json = nlohmann::ordered_json;

// One setting of a run and what the run is to say of its convergence.
struct setting {
    std::string args;
    bool unconverged; // the fit stopped at its iteration limit
    bool converged;   // what the record says
};

struct program {
    std::string what;
    std::string bin;
    // Writes the pair into the mapset and sets its region; false on failure.
    bool (*write_pair)(const std::string &dir);
    std::string inputs; // the pair and the output map, on the command line
    bool merge_output;  // stdout into err, as the program's own suite reads it
    // How the run warns that its fit did not converge.
    std::string not_converged;
    int interval_lines; // one for each value the fit estimates
    bool always_intervals; // the record holds intervals whatever the fit
    std::vector<setting> settings;
    // Progress: the arguments of a run on a terminal and in a pipe, the
    // phases it ends at 100%, the text that starts some of its lines.
    std::string terminal_args, piped_args;
    int phases;
    std::vector<std::string> line_starts;
    // A run on a terminal whose bar goes through 50% after a text ("" and
    // "": the first run, anywhere).
    std::string bar_args, bar_after;
    // A run that moves the pair far off by a transform it applies without
    // fitting, and what its record says of the fit that did not run.
    std::string worse_args;
    std::string no_fit_key, no_fit_value;
    // The record of a run with these arguments: its keys, in their order,
    // those of its options and of its transform.
    std::string record_args;
    std::vector<std::string> record_keys, option_keys, transform_keys;
};

// GoogleTest names a case by its program.
void PrintTo(const program &p, std::ostream *os) { *os << p.what; }

bool shifted_pair(const std::string &dir)
{
    return support::write_shifted_pair(dir, support::tif_grid(30, 34, 500000, 4000000, 2.0), 0.7,
                                       -0.5, 2.0);
}

bool hills_pair(const std::string &dir)
{
    return support::write_hills_pair(dir) &&
           support::set_region(REGION_BIN, dir, {"raster=ref"}).status == 0;
}

const program PROGRAMS[] = {
    {"elevshift",
     ELEVSHIFT_BIN,
     shifted_pair,
     "sfm=mov lidar=ref stable_mask=mask output=out",
     true,
     "WARNING: Did not converge within 1 passes",
     3,
     true,
     {{"max_iter=20", false, true}, {"max_iter=1", true, false}},
     "tol=0 max_iter=2 -k",
     "tol=0 max_iter=2 -k --overwrite",
     // Three maps read, the derivatives, two passes, two writing phases.
     8,
     {"Computing slope, aspect, and predictors...", "Outer pass 1: cumulative dz=",
      "Stable terrain after:  "},
     "",
     "",
     "apply_transform=wrong.txt",
     "passes",
     "0",
     "transform_output=t.txt threads=2 -k",
     {"program", "version", "command", "started", "threads", "inputs", "options", "unit",
      "transform", "converged", "passes", "uncertainty", "stable_terrain", "seconds", "memory"},
     {"sfm", "lidar", "stable_mask", "unstable", "output", "interp", "slope_min", "slope_max", "iters",
      "sigma", "max_iter", "tol", "transform_output", "apply_transform", "report", "plot",
      "threads", "memory", "points", "points_columns", "points_crs", "points_output",
      "check_points", "-c", "-k"},
     {"dz", "dx", "dy"}},
    {"elevalign",
     ELEVALIGN_BIN,
     hills_pair,
     "reference=ref source=src output=out",
     false,
     "WARNING: The finest level stopped at its iteration limit",
     4,
     false,
     // A saved transform applied with no iteration converged nowhere, and
     // its fit did not stop at a limit either.
     {{"", false, true},
      {"max_iterations=1", true, false},
      {"max_iterations=2 tolerance=0", true, false},
      {"max_iterations=0 init_dx=-1.3 init_dy=0.9", false, false}},
     "threads=2 --overwrite",
     "threads=2 --overwrite",
     // Two maps read, the normals, three levels, the writing.
     7,
     {"Level 2: ", "Level 1: ", "Level 0: "},
     // On one thread the normals' bar goes through the percentages as their
     // rows are done (beside the reading they may all be done before it
     // ends).
     "threads=1 --overwrite",
     "Computing target normals...",
     "max_iterations=0 init_dx=7 init_dy=-5",
     "iterations",
     "[0,0,0]",
     "mask=mask threads=2 stats_out=s.txt transform_out=t.txt",
     {"program", "version", "command", "started", "threads", "inputs", "options", "unit",
      "transform", "converged", "iterations", "uncertainty", "stable_terrain", "seconds",
      "memory"},
     {"reference", "source", "output", "mask", "unstable", "dof", "levels", "stride", "max_iterations",
      "trim", "huber", "tolerance", "distance_max", "slope_max", "init_dx", "init_dy", "init_dz",
      "init_yaw", "init_roll", "init_pitch", "transform_out", "stats_out", "threads", "memory",
      "init_transform", "report", "plot", "check_points", "points_columns", "points_crs", "-c"},
     {"tx", "ty", "tz", "roll", "pitch", "yaw", "dof"}},
};

class BothPrograms : public testing::TestWithParam<program> {
protected:
    void SetUp() override
    {
        dir = support::make_temp_dir("both");
        ASSERT_TRUE(GetParam().write_pair(dir));
    }
    void TearDown() override { EXPECT_TRUE(support::remove_tree(dir)) << dir; }

    // The program's standard streams on a new pseudo-terminal.
    support::child_result run_on_terminal(const std::string &args) const
    {
        std::vector<std::string> argv = {GetParam().bin};
        for (const std::string &w : support::words(GetParam().inputs + " " + args))
            argv.push_back(w);
        support::child_options opt;
        opt.mapset = dir;
        return support::run_on_terminal(argv, opt);
    }

    support::child_result run(const std::string &args) const
    {
        const program &p = GetParam();
        std::vector<std::string> argv = {p.bin};
        for (const std::string &w : support::words(p.inputs + " " + args))
            argv.push_back(w);
        support::child_options opt;
        opt.mapset = dir;
        opt.cwd = dir;
        opt.merge_output = p.merge_output;
        return support::run_child(argv, opt);
    }

    std::string dir;
};

// A fit that ends at its iteration limit says so on screen, and the
// intervals say that they are of a fit that did not converge, on their
// lines and in the record; a converged run says nothing of the kind.
TEST_P(BothPrograms, IntervalsOfAFitThatDidNotConvergeSaySo)
{
    const program &p = GetParam();
    for (const setting &s : p.settings) {
        SCOPED_TRACE(s.args);
        const support::child_result r = run(s.args + " report=" + dir + "/run.json --overwrite");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(support::count_of(r.err, p.not_converged), s.unconverged ? 1u : 0u) << r.err;
        EXPECT_EQ(support::count_of(r.err, "(95 %, of a fit that did not converge)\n"),
                  s.unconverged ? (size_t)p.interval_lines : 0u)
            << r.err;
        const ordered_json doc = ordered_json::parse(support::read_file(dir + "/run.json"));
        EXPECT_EQ(doc["converged"], s.converged);
        if (p.always_intervals) {
            ASSERT_TRUE(doc.contains("uncertainty")) << doc;
        }
        if (doc.contains("uncertainty")) {
            const ordered_json &note = doc["uncertainty"]["note"];
            EXPECT_EQ(note.is_string() && note.get<std::string>().find(
                                              "The fit did not converge") != std::string::npos,
                      s.unconverged)
                << note;
        }
        else {
            EXPECT_FALSE(s.unconverged);
        }
    }
}

// The record's layout: every key in its place, at each level, the times
// of the phases within the whole, and the figure of its size.
TEST_P(BothPrograms, RecordKeysAndFigureLayout)
{
    const program &p = GetParam();
    const support::child_result r =
        run(p.record_args + " report=" + dir + "/run.json plot=" + dir + "/run.png --overwrite");
    ASSERT_EQ(r.status, 0) << r.err;
    const ordered_json doc = ordered_json::parse(support::read_file(dir + "/run.json"));
    EXPECT_EQ(support::keys_of(doc), p.record_keys);
    EXPECT_EQ(support::keys_of(doc["options"]), p.option_keys);
    EXPECT_EQ(support::keys_of(doc["transform"]), p.transform_keys);
    const ordered_json &terrain = doc["stable_terrain"];
    EXPECT_EQ(support::keys_of(terrain),
              (std::vector<std::string>{"cells", "before", "after", "by_slope"}));
    for (const char *phase : {"before", "after"})
        EXPECT_EQ(support::keys_of(terrain[phase]),
                  (std::vector<std::string>{"count", "mean", "median", "nmad", "std", "rmse",
                                            "le90", "min", "max"}));
    EXPECT_EQ(support::keys_of(terrain["by_slope"][0]),
              (std::vector<std::string>{"slope", "before", "after"}));
    EXPECT_EQ(support::keys_of(terrain["by_slope"][0]["before"]),
              (std::vector<std::string>{"count", "median", "nmad"}));

    const ordered_json &seconds = doc["seconds"];
    EXPECT_EQ(support::keys_of(seconds),
              (std::vector<std::string>{"read", "compute", "write", "total"}));
    double phases = 0;
    for (const char *k : {"read", "compute", "write"}) {
        EXPECT_GE(seconds[k].get<double>(), 0.0) << k;
        phases += seconds[k].get<double>();
    }
    EXPECT_LE(phases, seconds["total"].get<double>() + 1e-6);

    int width = 0, height = 0;
    EXPECT_TRUE(support::png_size(support::read_file(dir + "/run.png"), &width, &height));
    EXPECT_EQ(width, 1800);
    EXPECT_EQ(height, 1200);
}

// A transform applied without a fit that moves the pair by some cells
// makes the agreement on stable terrain worse: the record says no fit ran
// and nothing converged, and the run warns with the NMAD before and after,
// also with --quiet, which prints nothing else.
TEST_P(BothPrograms, ATransformThatMakesThingsWorseIsReportedAsWorse)
{
    const program &p = GetParam();
    // elevshift's saved transform: two cells east and south of the pair's
    // shift, its offset kept.
    std::ofstream(dir + "/wrong.txt") << "dz=2.0\ndx=4\ndy=-4\n";
    const std::string args = p.worse_args + " report=" + dir + "/run.json --overwrite";
    const support::child_result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const ordered_json doc = ordered_json::parse(support::read_file(dir + "/run.json"));
    EXPECT_EQ(doc[p.no_fit_key].dump(), p.no_fit_value);
    EXPECT_EQ(doc["converged"], false);
    const double before = doc["stable_terrain"]["before"]["nmad"];
    const double after = doc["stable_terrain"]["after"]["nmad"];
    ASSERT_GT(after, before);
    char warning[256];
    snprintf(warning, sizeof warning,
             "WARNING: The alignment made the agreement on stable terrain worse: the NMAD of the "
             "height difference rose from %.3f m to %.3f m. Check the stable-terrain mask and "
             "the inputs.",
             before, after);
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Stable terrain after:  "), std::string::npos) << r.err;

    const support::child_result quiet = run(args + " --quiet");
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, std::string(warning) + "\n");
}

// Percentages only on a terminal, each phase ending at 100%, every message
// on a line of its own; nothing of them in a pipe.
TEST_P(BothPrograms, ProgressOnATerminalOnly)
{
    const program &p = GetParam();
    const support::child_result shown = run_on_terminal(p.terminal_args);
    if (!shown.not_started.empty())
        GTEST_SKIP() << shown.not_started;
    ASSERT_EQ(shown.status, 0) << shown.err;
    const std::vector<std::string> lines = support::terminal_lines(shown.err);
    const support::progress_shown progress = support::progress_in(lines);
    EXPECT_EQ(progress.stray, std::vector<std::string>{}) << shown.err;
    EXPECT_EQ(progress.finished, p.phases) << shown.err;
    for (const std::string &start : p.line_starts)
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.rfind(start, 0) == 0; }))
            << start << "\n" << shown.err;

    const support::child_result bar = p.bar_args.empty() ? shown : run_on_terminal(p.bar_args);
    ASSERT_EQ(bar.status, 0) << bar.err;
    const size_t from = bar.err.find(p.bar_after);
    ASSERT_NE(from, std::string::npos) << bar.err;
    const size_t to = p.bar_after.empty() ? std::string::npos : bar.err.find("100%", from);
    EXPECT_NE(bar.err.substr(from, to - from).find("\r 50%"), std::string::npos) << bar.err;

    const support::child_result piped = run(p.piped_args);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
    // Percentages of progress, that is: the intervals' "95 %" are text.
    std::string text = piped.err;
    for (size_t at = text.find("95 %"); at != std::string::npos; at = text.find("95 %"))
        text.erase(at, 4);
    EXPECT_EQ(text.find('%'), std::string::npos) << piped.err;
}

// The file of program NAME found along PATH, or "".
std::string on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    std::replace(dirs.begin(), dirs.end(), ':', ' ');
    for (const std::string &dir : support::words(dirs))
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

// Times the run traced in file trace opened map NAME's file.
size_t opens_of(const std::string &trace, const std::string &name)
{
    return support::count_of(support::read_file(trace), "/" + name + ".tif\"");
}

// The maps of mapset dir that the words of line name.
std::vector<std::string> maps_named(const std::string &dir, const std::string &line)
{
    std::vector<std::string> maps;
    for (const std::string &w : support::words(line)) {
        const size_t eq = w.find('=');
        const std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
        if (!value.empty() && support::file_exists(support::map_path(dir, value)))
            maps.push_back(value);
    }
    return maps;
}

// bin with the words of line in mapset dir, its opens traced into file
// trace by strace.
support::child_result run_traced(const std::string &strace, const std::string &trace,
                                 const std::string &dir, const std::string &bin,
                                 const std::string &line)
{
    std::vector<std::string> argv = {strace, "-f", "-e", "trace=openat", "-o", trace, bin};
    for (const std::string &w : support::words(line))
        argv.push_back(w);
    support::child_options opt;
    opt.mapset = dir;
    opt.cwd = dir;
    return support::run_child(argv, opt);
}

// Each input is opened once for the checks, the plan, the reading and the
// record, the mask too (elevalign's pair holds one that its other runs
// leave out).
TEST_P(BothPrograms, EachInputIsOpenedOnce)
{
    const program &p = GetParam();
    const std::string strace = on_path("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
    const std::string mask = p.inputs.find("mask=") == std::string::npos ? " mask=mask" : "";
    const std::string line = p.inputs + mask + " report=" + dir + "/run.json --overwrite";
    const std::vector<std::string> inputs = maps_named(dir, line);
    const std::string trace = dir + "/opens.txt";
    const support::child_result r = run_traced(strace, trace, dir, p.bin, line);
    if (r.status != 0 && r.err.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "strace cannot trace here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(inputs.size(), 3u) << line;
    for (const std::string &name : inputs)
        EXPECT_EQ(opens_of(trace, name), 1u) << name;
}

// -c gives, beside each value with an interval, its estimate corrected for
// the noise of the reference's slopes and for what the fit had still to go,
// with an interval of its own within the value's: in the record and on a
// line after the value's; without -c there is neither.
TEST_P(BothPrograms, TheCorrectedEstimateIsGivenBesideEachToldValueOnlyWhenAsked)
{
    const program &p = GetParam();
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        const std::string record = dir + (asked ? "/c.json" : "/plain.json");
        const support::child_result r =
            run(std::string(asked ? "-c " : "") + "report=" + record + " --overwrite");
        ASSERT_EQ(r.status, 0) << r.err;
        const ordered_json doc = ordered_json::parse(support::read_file(record));
        int told = 0;
        for (auto it = doc["uncertainty"].begin(); it != doc["uncertainty"].end(); ++it) {
            if (!it.value().is_object() || it.value()["told"] != true)
                continue;
            told++;
            const ordered_json &v = it.value();
            EXPECT_EQ(v.contains("corrected"), asked) << it.key() << " " << v.dump();
            if (!asked)
                continue;
            const double value = v["corrected"]["value"].get<double>();
            const double low = v["corrected"]["ci95"][0].get<double>();
            const double high = v["corrected"]["ci95"][1].get<double>();
            const double half = 0.5 * (v["ci95"][1].get<double>() - v["ci95"][0].get<double>());
            EXPECT_LT(low, value) << it.key();
            EXPECT_LT(value, high) << it.key();
            EXPECT_LE(0.5 * (high - low), half * (1.0 + 1e-12)) << it.key();
            EXPECT_NEAR(value - doc["transform"][it.key()].get<double>(),
                        v["half_width"]["unconverged"].get<double>() *
                            (value >= doc["transform"][it.key()].get<double>() ? 1.0 : -1.0),
                        1e-9 * (1.0 + fabs(value)))
                << it.key() << ": the correction is what the fit had still to go";
        }
        EXPECT_EQ(told, p.interval_lines);
        EXPECT_EQ(support::count_of(r.err, "  corrected: "), asked ? (size_t)told : 0u) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, BothPrograms, testing::ValuesIn(PROGRAMS),
                         support::case_namer());

// ---------------------------------------------------------------- masks

// elevalign's pair of its 64 x 64 grid: one curved surface as both
// reference and source, the region set to it.
bool curved_pair(const std::string &dir)
{
    return support::write_map(dir, "curved", support::grid64(), support::curved_surface()) &&
           support::set_region(REGION_BIN, dir, {"raster=curved"}).status == 0;
}

// A run of bin with the words of args in mapset dir, stdout into err.
support::child_result run_merged(const std::string &dir, const std::string &bin,
                                 const std::string &args)
{
    std::vector<std::string> argv = {bin};
    for (const std::string &w : support::words(args))
        argv.push_back(w);
    support::child_options opt;
    opt.mapset = dir;
    opt.cwd = dir;
    opt.merge_output = true;
    return support::run_child(argv, opt);
}

// The two programs on the grids of their pairs, the mask's name to follow
// their arguments.
struct masked_run {
    const char *what, *bin;
    bool (*write_pair)(const std::string &dir);
    support::tif_spec grid;
    std::string args;
};

const masked_run MASKED_RUNS[] = {
    {"elevshift", ELEVSHIFT_BIN, shifted_pair, support::tif_grid(30, 34, 500000, 4000000, 2.0),
     "sfm=mov lidar=ref output=out transform_output=t.txt --overwrite stable_mask="},
    {"elevalign", ELEVALIGN_BIN, curved_pair, support::grid64(),
     "reference=curved source=curved init_dx=0.4 init_dz=0.3 output=out stats_out=s.txt "
     "--overwrite mask="},
};

// A mask averaged onto a coarser grid (gdalwarp -r average) holds
// fractions: in both programs every value that is neither null nor zero
// marks a stable cell, so half a stable cell counts as a whole one; the
// text output of a run on a mask of halves is the one of a run on a mask
// of ones.
TEST(MaskRule, FractionalMaskValuesMarkStableCells)
{
    const struct {
        const masked_run &run;
        std::string text, too_few;
    } cases[] = {
        {MASKED_RUNS[0], "t.txt", "Not enough valid pixels"},
        {MASKED_RUNS[1], "s.txt", "Too few correspondences"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.run.what);
        const std::string dir = support::make_temp_dir("both");
        ASSERT_TRUE(c.run.write_pair(dir));
        const size_t cells = (size_t)c.run.grid.rows * c.run.grid.cols;
        ASSERT_TRUE(support::write_map(dir, "half", c.run.grid, std::vector<double>(cells, 0.5)));
        ASSERT_TRUE(support::write_map(dir, "one", support::tif_typed(c.run.grid, GDT_Byte),
                                       std::vector<double>(cells, 1.0)));
        std::string text[2];
        const char *masks[2] = {"half", "one"};
        for (int k = 0; k < 2; k++) {
            const support::child_result r = run_merged(dir, c.run.bin, c.run.args + masks[k]);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(support::count_of(r.err, c.too_few), 0u) << r.err;
            text[k] = support::read_file(dir + "/" + c.text);
        }
        EXPECT_NE(text[0], "");
        EXPECT_EQ(text[0], text[1]);
        EXPECT_TRUE(support::remove_tree(dir)) << dir;
    }
}

// A mask set nowhere leaves no stable cell: the run fails, says why, and
// writes neither its map nor its text output.
TEST(MaskRule, AMaskWithoutStableCellsFailsTheRunAndWritesNothing)
{
    const struct {
        const masked_run &run;
        std::string text;
        std::vector<std::pair<std::string, size_t>> messages; // with their counts
    } cases[] = {
        {MASKED_RUNS[0],
         "t.txt",
         {{"ERROR: Not enough valid pixels in mask to estimate coefficients.", 1},
          {"No stable cell: the stable mask <nomask> is null or 0 on every cell", 1}}},
        // Every level finds too few correspondences.
        {MASKED_RUNS[1],
         "s.txt",
         {{"WARNING: Too few correspondences at level 2, iter 0", 1},
          {"WARNING: Too few correspondences at level 1, iter 0", 1},
          {"WARNING: Too few correspondences at level 0, iter 0", 1},
          {"the mask <nomask> is set in 0 of the 1024 sampled cells", 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.run.what);
        const std::string dir = support::make_temp_dir("both");
        ASSERT_TRUE(c.run.write_pair(dir));
        const size_t cells = (size_t)c.run.grid.rows * c.run.grid.cols;
        ASSERT_TRUE(support::write_map(dir, "nomask", support::tif_typed(c.run.grid, GDT_Byte),
                                       std::vector<double>(cells, 0.0)));
        const support::child_result r = run_merged(dir, c.run.bin, c.run.args + "nomask");
        EXPECT_EQ(r.status, 1) << r.err;
        for (const auto &[message, count] : c.messages)
            EXPECT_EQ(support::count_of(r.err, message), count) << message << "\n" << r.err;
        EXPECT_FALSE(support::file_exists(dir + "/" + c.text));
        EXPECT_FALSE(support::file_exists(support::map_path(dir, "out")));
        EXPECT_TRUE(support::remove_tree(dir)) << dir;
    }
}

} // namespace
