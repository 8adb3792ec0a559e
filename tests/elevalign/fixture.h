// elevalign's tests on the shared test support: temporary mapsets, GeoTIFFs
// of a simple grid, programs run on a command line written as one string in
// a mapset that is also their working directory, files read back.
#ifndef ELEVALIGN_TEST_FIXTURE_H
#define ELEVALIGN_TEST_FIXTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace fixture {

using support::count_of;
using support::file_exists;
using support::read_file;
using support::write_file;
typedef support::child_result run_result;

inline std::string make_temp_dir() { return support::make_temp_dir("elevalign"); }

inline void remove_dir(const std::string &dir)
{
    EXPECT_TRUE(support::remove_tree(dir)) << "cannot remove " << dir;
}

struct grid_spec {
    int rows, cols;
    double west, north, res;
};

// Writes NAME.tif into dir: band 1 of the given type, EPSG:32633, the given
// values row-major; nodata is set when has_nodata.
inline void write_geotiff(const std::string &dir, const std::string &name, const grid_spec &g,
                          const std::vector<double> &values, GDALDataType type = GDT_Float32,
                          bool has_nodata = false, double nodata = 0.0)
{
    support::tif_spec s = support::tif_grid(g.rows, g.cols, g.west, g.north, g.res);
    s.type = type;
    s.has_nodata = has_nodata;
    s.nodata = nodata;
    ASSERT_TRUE(support::write_map(dir, name, s, values)) << name;
}

// Band 1 of NAME.tif as doubles (NaN stays NaN).
inline std::vector<double> read_geotiff(const std::string &dir, const std::string &name, int *rows,
                                        int *cols)
{
    support::band b;
    if (!support::read_band(support::map_path(dir, name), &b))
        ADD_FAILURE() << "cannot read " << name;
    *rows = b.rows;
    *cols = b.cols;
    return b.values;
}

// Runs "program args" in mapset dir, from working directory cwd (default:
// the mapset itself).
inline run_result run(const std::string &dir, const std::string &program, const std::string &args,
                      const std::string &cwd = "")
{
    std::vector<std::string> argv = {program};
    for (const std::string &w : support::words(args))
        argv.push_back(w);
    support::child_options opt;
    opt.mapset = dir;
    opt.cwd = cwd.empty() ? dir : cwd;
    return support::run_child(argv, opt);
}

// Saves the region of mapset dir with the host's region tool.
inline void set_region(const std::string &dir, const std::string &region_tool,
                       const std::string &args)
{
    const run_result r = support::set_region(region_tool, dir, support::words(args));
    ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace fixture

#endif
