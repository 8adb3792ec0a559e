// Inputs as users keep them, through both programs: rasters named by
// their file paths (one a VRT mosaic of two tiles) instead of maps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "support.h"

namespace {

// In a fresh mapset: the shifted pair of elevshift's tests, its region
// set, and a folder "files" beside it for inputs kept outside any mapset.
struct fixture {
    std::string dir, mapset, files;
};

fixture make_fixture(const std::string &tag)
{
    fixture f;
    f.dir = support::make_temp_dir(tag);
    f.mapset = f.dir + "/mapset";
    f.files = f.dir + "/files";
    mkdir(f.mapset.c_str(), 0755);
    mkdir(f.files.c_str(), 0755);
    support::write_shifted_pair(f.mapset, support::tif_grid(30, 34, 500000, 4000000, 2.0), 0.7,
                                -0.5, 2.0);
    support::set_region(REGION_BIN, f.mapset, {"raster=ref"});
    return f;
}

// A command of GDAL's utilities; false when it fails.
bool gdal_tool(const std::vector<std::string> &argv)
{
    support::child_options opt;
    return support::run_child(argv, opt).status == 0;
}

// The moving map copied to files/mov.tif and cut into two tiles of 17
// columns stitched by files/mosaic.vrt.
bool write_file_inputs(const fixture &f)
{
    const std::string mov = support::map_path(f.mapset, "mov");
    return gdal_tool({"/usr/bin/gdal_translate", "-q", mov, f.files + "/mov.tif"}) &&
           gdal_tool({"/usr/bin/gdal_translate", "-q", "-srcwin", "0", "0", "17", "30", mov,
                      f.files + "/west.tif"}) &&
           gdal_tool({"/usr/bin/gdal_translate", "-q", "-srcwin", "17", "0", "17", "30", mov,
                      f.files + "/east.tif"}) &&
           gdal_tool({"/usr/bin/gdalbuildvrt", "-q", f.files + "/mosaic.vrt", f.files + "/west.tif",
                      f.files + "/east.tif"});
}

struct program_line {
    const char *what, *bin;
    std::string maps;   // the run on maps, %M for the moving input
    std::string moving; // the key of the moving input
};

const program_line PROGRAMS[] = {
    {"elevshift", ELEVSHIFT_BIN, "lidar=ref stable_mask=mask output=out transform_output=t.txt", "sfm"},
    {"elevalign", ELEVALIGN_BIN, "reference=ref mask=mask output=out transform_out=t.txt", "source"},
};

support::child_result run_from(const fixture &f, const std::string &cwd, const program_line &p,
                               const std::string &args)
{
    std::vector<std::string> argv = {p.bin};
    for (const std::string &w : support::words(args))
        argv.push_back(w);
    support::child_options opt;
    opt.mapset = f.mapset;
    opt.cwd = cwd;
    opt.timeout_s = 120;
    return support::run_child(argv, opt);
}

// The first cell where two bands differ (NaN equals NaN), -1 when none.
long first_different_cell(const support::band &a, const support::band &b)
{
    if (a.values.size() != b.values.size())
        return 0;
    for (size_t k = 0; k < a.values.size(); k++) {
        const bool both_null = std::isnan(a.values[k]) && std::isnan(b.values[k]);
        if (!both_null && a.values[k] != b.values[k])
            return (long)k;
    }
    return -1;
}

// The moving surface named as a map, as an absolute path, as a path
// relative to the working directory and as a VRT mosaic of two tiles: one
// transform file, byte for byte, and one output map, cell for cell.
TEST(FileInputs, APathOrAMosaicReadsAsTheMapDoes)
{
    const fixture f = make_fixture("file_inputs");
    ASSERT_TRUE(write_file_inputs(f));
    for (const program_line &p : PROGRAMS) {
        SCOPED_TRACE(p.what);
        const std::string line = p.maps + " --overwrite " + p.moving + "=";
        support::child_result r = run_from(f, f.mapset, p, line + "mov");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string transform = support::read_file(f.mapset + "/t.txt");
        support::band as_map;
        ASSERT_TRUE(support::read_band(support::map_path(f.mapset, "out"), &as_map));
        const struct {
            std::string cwd, value;
        } ways[] = {{f.mapset, f.files + "/mov.tif"},
                    {f.files, "mov.tif"},
                    {f.dir, "files/mosaic.vrt"},
                    {f.mapset, "../files/mosaic.vrt"}};
        for (const auto &w : ways) {
            SCOPED_TRACE(w.value);
            r = run_from(f, w.cwd, p, line + w.value);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(support::read_file(f.mapset + "/t.txt"), transform);
            support::band got;
            ASSERT_TRUE(support::read_band(support::map_path(f.mapset, "out"), &got));
            EXPECT_EQ(first_different_cell(got, as_map), -1);
        }
    }
    support::remove_tree(f.dir);
}

// What is refused as a file input, and how: each case fails with its
// message and writes no output.
TEST(FileInputs, WhatIsNotARasterFileIsRefused)
{
    const fixture f = make_fixture("file_refusals");
    ASSERT_TRUE(write_file_inputs(f));
    ASSERT_EQ(mkfifo((f.files + "/pipe.tif").c_str(), 0644), 0);
    support::write_file(f.files + "/notes.tif", "not a raster\n");
    const struct {
        const char *what;
        std::string value, message;
    } cases[] = {
        {"a directory", f.files + "/", "is not a regular file (a directory, a device or a pipe)"},
        {"a pipe", f.files + "/pipe.tif", "is not a regular file"},
        {"a device", "/dev/zero", "is not a regular file"},
        {"a missing file", f.files + "/none.tif", "Raster file <" + f.files + "/none.tif> not found"},
        {"a map named as its file", "mov.tif", "did you mean <mov>?"},
        {"a text file", f.files + "/notes.tif", "Cannot open raster file <" + f.files + "/notes.tif>"},
    };
    for (const program_line &p : PROGRAMS)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(p.what) + ": " + c.what);
            const support::child_result r =
                run_from(f, f.dir, p, p.maps + " " + p.moving + "=" + c.value);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_FALSE(support::file_exists(support::map_path(f.mapset, "out")));
        }
    support::remove_tree(f.dir);
}

} // namespace
