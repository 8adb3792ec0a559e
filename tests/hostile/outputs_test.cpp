// What a run puts in place, through the real programs, in a mapset that
// holds the maps and files of an earlier run: a map whose file is an input
// is refused before any work; a surface with no height over the reference,
// or with heights beyond a 32-bit float, is never put in place and leaves
// the earlier maps and files as they were; a text output that cannot be
// completed fails the run, and the message says what was written; a map in
// place is never opened for writing again.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

const std::string ELEVSHIFT = ELEVSHIFT_BIN;
const std::string ELEVALIGN = ELEVALIGN_BIN;

// ref, mov (raised by 0.4) and mask, 40 x 40 cells, and the region of ref.
std::string mapset_with_pair(const std::string &tag)
{
    const std::string dir = support::make_temp_dir("hostile_" + tag);
    EXPECT_TRUE(support::write_hill_pair(dir, 40, 40, 0.4));
    EXPECT_EQ(support::set_region(REGION_BIN, dir, {"raster=ref"}).status, 0);
    return dir;
}

support::child_result run_in(const std::string &dir, const std::vector<std::string> &argv,
                             const std::vector<std::string> &env = {})
{
    support::child_options opt = support::hang_limited();
    opt.mapset = dir;
    opt.cwd = dir;
    opt.env = env;
    return support::run_child(argv, opt);
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> SHIFT = {ELEVSHIFT, "sfm=mov", "lidar=ref", "stable_mask=mask"};
const std::vector<std::string> ALIGN = {ELEVALIGN, "reference=ref", "source=mov"};

// ---- maps whose file is an input ----

struct input_case {
    const char *what;
    std::vector<std::string> argv;
    std::string refusal;
    // Run in the mapset before the run: links, maps elsewhere.
    void (*setup)(const std::string &dir, const std::string &elsewhere);
};

void no_setup(const std::string &, const std::string &) {}

// A mask of the same name as an output map of the mapset, in another
// mapset of the search path.
void mask_elsewhere(const std::string &, const std::string &elsewhere)
{
    support::tif_spec s;
    s.rows = s.cols = 40;
    s.type = GDT_Byte;
    EXPECT_TRUE(support::write_map(elsewhere, "far_mask", s, std::vector<double>(40 * 40, 1.0)))
        << "far_mask";
}

// The map out_mask of the mapset is a link to the mask of another mapset
// of the search path.
void mask_linked_from_elsewhere(const std::string &dir, const std::string &elsewhere)
{
    mask_elsewhere(dir, elsewhere);
    ASSERT_EQ(symlink((elsewhere + "/far_mask.tif").c_str(), (dir + "/out_mask.tif").c_str()), 0);
}

void ref_linked(const std::string &dir, const std::string &)
{
    ASSERT_EQ(symlink("ref.tif", (dir + "/alias.tif").c_str()), 0);
}

TEST(Outputs, AMapWhoseFileIsAnInputIsRefusedBeforeAnyWork)
{
    const std::string replaces = "ERROR: Output raster map <";
    const std::vector<input_case> cases = {
        {"elevshift output is the reference", plus(SHIFT, {"output=ref", "--overwrite"}),
         replaces + "ref> would replace the file of input raster map <ref> (option <lidar>)",
         no_setup},
        {"elevshift residual is the moving map",
         {ELEVSHIFT, "sfm=o_resid", "lidar=ref", "stable_mask=mask", "output=o", "--overwrite"},
         replaces + "o_resid> would replace the file of input raster map <o_resid> (option <sfm>)",
         [](const std::string &dir, const std::string &) {
             support::tif_spec s;
             s.rows = s.cols = 40;
             EXPECT_TRUE(support::write_map(dir, "o_resid", s, support::hill(s, 0.4))) << "o_resid";
         }},
        {"elevshift slope is the reference, -k",
         {ELEVSHIFT, "sfm=mov", "lidar=o_slope", "stable_mask=mask", "output=o", "-k",
          "--overwrite"},
         replaces + "o_slope> would replace the file of input raster map <o_slope> (option <lidar>)",
         [](const std::string &dir, const std::string &) {
             support::tif_spec s;
             s.rows = s.cols = 40;
             EXPECT_TRUE(support::write_map(dir, "o_slope", s, support::hill(s, 0.0))) << "o_slope";
         }},
        {"elevshift stable cells are the mask, -k, without --overwrite",
         {ELEVSHIFT, "sfm=mov", "lidar=ref", "stable_mask=o_aspect", "output=o", "-k"},
         replaces + "o_aspect> would replace the file of input raster map <o_aspect> (option "
                    "<stable_mask>)",
         [](const std::string &dir, const std::string &) {
             support::tif_spec s;
             s.rows = s.cols = 40;
             s.type = GDT_Byte;
             EXPECT_TRUE(support::write_map(dir, "o_aspect", s, std::vector<double>(40 * 40, 1.0)))
                 << "o_aspect";
         }},
        {"elevshift stable cells are the mask found through the search path and a link",
         {ELEVSHIFT, "sfm=mov", "lidar=ref", "stable_mask=far_mask", "output=out", "-k",
          "--overwrite"},
         replaces + "out_mask> would replace the file of input raster map <far_mask> (option "
                    "<stable_mask>)",
         mask_linked_from_elsewhere},
        {"elevshift output is the input transform file",
         plus(SHIFT, {"output=saved", "apply_transform=saved.tif", "--overwrite"}),
         replaces + "saved> would replace the input file <saved.tif> of option <apply_transform>",
         [](const std::string &dir, const std::string &) {
             support::write_file(dir + "/saved.tif", "dz=1\n");
         }},
        {"elevalign output is the source", plus(ALIGN, {"output=mov", "--overwrite"}),
         replaces + "mov> would replace the file of input raster map <mov> (option <source>)",
         no_setup},
        {"elevalign output is the mask", plus(ALIGN, {"mask=mask", "output=mask", "--overwrite"}),
         replaces + "mask> would replace the file of input raster map <mask> (option <mask>)",
         no_setup},
        {"elevalign output is a link to the reference",
         plus(ALIGN, {"output=alias", "--overwrite"}),
         replaces + "alias> would replace the file of input raster map <ref> (option <reference>)",
         ref_linked},
    };
    for (const input_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = mapset_with_pair("inputs");
        const std::string elsewhere = support::make_temp_dir("hostile_inputs_path");
        c.setup(dir, elsewhere);
        const support::snapshot before = support::take_snapshot(dir);
        const support::snapshot before_elsewhere = support::take_snapshot(elsewhere);
        const support::child_result r = run_in(dir, c.argv, {"ORVANE_PATH=" + elsewhere});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Reading input rasters"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Computing target normals"), std::string::npos) << r.err;
        EXPECT_TRUE(support::take_snapshot(dir) == before) << "the refused run changed the mapset";
        EXPECT_TRUE(support::take_snapshot(elsewhere) == before_elsewhere);
        support::remove_tree(dir);
        support::remove_tree(elsewhere);
    }
}

// Names alone decide nothing: a map of the mapset named as an input found
// in another mapset of the search path is a file of its own.
TEST(Outputs, AnOutputNamedAsAnInputOfAnotherMapsetIsWritten)
{
    const std::string dir = mapset_with_pair("samename");
    const std::string elsewhere = support::make_temp_dir("hostile_samename_path");
    mask_elsewhere(dir, elsewhere);
    const support::snapshot before_elsewhere = support::take_snapshot(elsewhere);
    const support::child_result r =
        run_in(dir, {ELEVSHIFT, "sfm=mov", "lidar=ref", "stable_mask=far_mask", "output=far", "-k"},
               {"ORVANE_PATH=" + elsewhere});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(support::file_exists(dir + "/far_mask.tif"));
    EXPECT_TRUE(support::take_snapshot(elsewhere) == before_elsewhere);
    support::remove_tree(dir);
    support::remove_tree(elsewhere);
}

// ---- surfaces with nothing over the reference, or beyond a float ----

struct surface_case {
    const char *what;
    std::vector<std::string> argv;
    std::string message;
};

TEST(Outputs, ASurfaceOffTheReferenceOrBeyondAFloatIsNeverPutInPlace)
{
    const std::string none = "would have no height where the reference has one";
    const std::string beyond = "heights beyond the range of a 32-bit float";
    const std::vector<std::string> shift_files = {"transform_output=t.txt", "report=r.json",
                                                  "plot=f.png", "-k", "--overwrite"};
    const std::vector<std::string> align_files = {"output=out", "transform_out=t.txt",
                                                  "stats_out=s.txt", "report=r.json",
                                                  "plot=f.png", "--overwrite"};
    const std::vector<surface_case> cases = {
        {"elevshift, a saved shift of 5 km", plus(SHIFT, plus({"output=out", "apply_transform=far.txt"}, shift_files)),
         "Raster map <out> " + none + ": the transform (dz=0, dx=5000, dy=0)"},
        {"elevshift, a saved dz of 1e39", plus(SHIFT, plus({"output=out", "apply_transform=high.txt"}, shift_files)),
         beyond + " (about 3.4e38), the first at row 0, column 0: the transform (dz=1e+39"},
        // Applied as given: a run that estimates starts such a wild init_dz
        // from the median height difference instead.
        {"elevalign, apply only, init_dz=1e39", plus(ALIGN, plus({"init_dz=1e39", "max_iterations=0"}, align_files)),
         beyond + " (about 3.4e38), the first at row 0, column 0: the transform (tx=0, ty=0, tz=1e+39"},
        {"elevalign, apply only, init_dz=1e308", plus(ALIGN, plus({"init_dz=1e308", "max_iterations=0"}, align_files)), beyond},
        {"elevalign, apply only, init_dx=1e300", plus(ALIGN, plus({"init_dx=1e300", "max_iterations=0"}, align_files)),
         "Raster map <out> " + none + ": the transform (tx=1e+300"},
        {"elevalign, apply only, init_dx=5000",
         plus(ALIGN, plus({"init_dx=5000", "max_iterations=0"}, align_files)),
         "Raster map <out> " + none + ": the transform (tx=5000"},
    };
    for (const surface_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = mapset_with_pair("surface");
        support::write_file(dir + "/far.txt", "dx=5000\n");
        support::write_file(dir + "/high.txt", "dz=1e39\n");
        // The maps and files of an earlier run of the same command.
        std::vector<std::string> earlier;
        for (const std::string &a : c.argv)
            if (a.rfind("init_", 0) != 0 && a.rfind("apply_transform=", 0) != 0)
                earlier.push_back(a);
        const support::child_result first = run_in(dir, earlier);
        ASSERT_EQ(first.status, 0) << first.err;
        const support::snapshot before = support::take_snapshot(dir);
        ASSERT_TRUE(before.count("out.tif") && before.count("t.txt") && before.count("r.json"));

        const support::child_result r = run_in(dir, c.argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("ERROR: Raster map <out>"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Nothing was written."), std::string::npos) << r.err;
        EXPECT_TRUE(support::take_snapshot(dir) == before)
            << "the failed run changed the maps or files of the earlier one";
        support::remove_tree(dir);
    }
}

// ---- text outputs that cannot be completed ----

// A small file system mounted on dir/full, holding old.txt and a filler
// that takes every page left; false when it cannot be mounted (needs root).
bool mount_full(const std::string &dir)
{
    const std::string full = dir + "/full";
    mkdir(full.c_str(), 0755);
    if (geteuid() != 0 || mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k") != 0)
        return false;
    std::ofstream(full + "/old.txt") << "the earlier file\n";
    std::ofstream(full + "/filler") << std::string(3 * 4096, 'x');
    return true;
}

struct text_case {
    const char *what;
    std::vector<std::string> argv;
    std::string warning;
    std::string written; // the end of the fatal error
};

TEST(Outputs, ATextOutputThatCannotBeCompletedFailsTheRunAndTheMessageSaysWhatWasWritten)
{
    const std::string not_written = "ERROR: Not every output was written. Not written: file <full/old.txt>. Written: ";
    const std::string shift_maps = "raster map <out>, raster map <out_resid>";
    const std::vector<text_case> cases = {
        {"elevshift transform_output", plus(SHIFT, {"output=out", "transform_output=full/old.txt", "report=r.json"}),
         "WARNING: Unable to write transform file <full/old.txt>.",
         shift_maps + ", file <r.json>."},
        {"elevshift report", plus(SHIFT, {"output=out", "transform_output=t.txt", "report=full/old.txt"}),
         "WARNING: Cannot write the report <full/old.txt>: No space left on device",
         shift_maps + ", file <t.txt>."},
        {"elevshift plot", plus(SHIFT, {"output=out", "plot=full/old.txt"}),
         "WARNING: Cannot write the figure <full/old.txt>: No space left on device", shift_maps + "."},
        {"elevalign transform_out", plus(ALIGN, {"output=out", "transform_out=full/old.txt", "stats_out=s.txt"}),
         "WARNING: Unable to write transform file full/old.txt",
         "raster map <out>, file <s.txt>."},
        {"elevalign stats_out", plus(ALIGN, {"output=out", "stats_out=full/old.txt", "transform_out=t.txt"}),
         "WARNING: Cannot write full/old.txt", "raster map <out>, file <t.txt>."},
        {"elevalign report", plus(ALIGN, {"output=out", "report=full/old.txt"}),
         "WARNING: Cannot write the report <full/old.txt>: No space left on device",
         "raster map <out>."},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = mapset_with_pair("texts");
        if (!mount_full(dir)) {
            support::remove_tree(dir);
            GTEST_SKIP() << "a full file system for the text output needs root to mount";
        }
        const support::child_result r = run_in(dir, c.argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(not_written + c.written), std::string::npos) << r.err;
        EXPECT_EQ(support::read_file(dir + "/full/old.txt"), "the earlier file\n");
        EXPECT_EQ(support::dir_entries(dir + "/full"),
                  (std::set<std::string>{"old.txt", "filler"}))
            << "a temporary file was left";
        EXPECT_EQ(umount((dir + "/full").c_str()), 0);
        support::remove_tree(dir);
    }
}

// ---- history ----

// The names of the files of dir that were written to (IN_MODIFY) while
// the watch was on, each as often as it was.
std::map<std::string, int> modified_files(int fd)
{
    std::map<std::string, int> names;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *e = (const struct inotify_event *)p;
            if (e->len > 0 && (e->mask & IN_MODIFY))
                names[e->name]++;
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    return names;
}

// GDAL drops a control character of the command line from the history it
// reads back; the map still gets its history once, in its temporary file,
// and no write reaches a map under its own name.
TEST(Outputs, AMapInPlaceIsNeverOpenedForWritingAgain)
{
    const std::vector<std::vector<std::string>> runs = {
        plus(SHIFT, {"output=out", "-k", "report=r\x01.json"}),
        plus(ALIGN, {"output=out_aligned", "report=r\x02.json"}),
    };
    const std::string dir = mapset_with_pair("history");
    const int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, dir.c_str(), IN_MODIFY), 0);
    for (const std::vector<std::string> &argv : runs) {
        const support::child_result r = run_in(dir, argv);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const std::map<std::string, int> modified = modified_files(fd);
    close(fd);
    for (const char *map : {"out", "out_resid", "out_slope", "out_aspect", "out_mask", "out_aligned"}) {
        const std::string file = std::string(map) + ".tif";
        EXPECT_EQ(modified.count(file), 0u) << file << " was written to under its own name";
        support::band b;
        ASSERT_TRUE(support::read_band(dir + "/" + file, &b)) << file;
        EXPECT_EQ(b.history_module, map == std::string("out_aligned") ? "elevalign" : "elevshift");
    }
    support::remove_tree(dir);
}

} // namespace
