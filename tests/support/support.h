// What every test suite needs around the code it tests: throw-away
// directories and files, small GeoTIFF fixtures written and read with GDAL,
// child programs run with their output captured, and a few readers of the
// programs' text files. Nothing here depends on GoogleTest: what can fail
// returns false, and the caller asserts.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gdal.h>
#include <nlohmann/json.hpp>

#include "hg_grid.h"

namespace support {

// ---- files and directories ----

// A new empty directory under $TMPDIR (or /tmp) whose name starts with tag;
// the process aborts when none can be made.
std::string make_temp_dir(const std::string &tag);
// Removes dir and everything below it, whatever permission bits a test took
// away; false when something is left.
bool remove_tree(const std::string &dir);
// The bytes of a file; "" when it cannot be read.
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
// Names of the entries of a directory, hidden ones too.
std::set<std::string> dir_entries(const std::string &dir);
// Every regular file of a directory (hidden ones too) with its bytes.
typedef std::map<std::string, std::string> snapshot;
snapshot take_snapshot(const std::string &dir);
// How often what occurs in text.
size_t count_of(const std::string &text, const std::string &what);
// The key=value lines of a transform or truth file, '#' lines left out.
void parse_keys(const std::string &text, std::map<std::string, double> *keys);
// The same from a file; false when it cannot be read.
bool read_keys(const std::string &path, std::map<std::string, double> *keys);

// ---- GeoTIFF fixtures ----

// Layout of a one-band GeoTIFF; the fields are in the order that braced
// lists in the tests give them.
struct tif_spec {
    int rows = 24, cols = 24;
    double west = 500000.0, north = 4600000.0;
    double ew_res = 1.0, ns_res = 1.0;
    int epsg = 32633; // 0: no coordinate reference system
    GDALDataType type = GDT_Float32;
    bool has_nodata = false;
    double nodata = 0.0;
    bool rotated = false; // a geotransform with a rotation term
    bool georeferenced = true;
};

// The layout of a north-up grid of square cells, other fields as default.
tif_spec tif_grid(int rows, int cols, double west, double north, double res);

// grid with cells of the given type and nodata.
tif_spec tif_typed(tif_spec grid, GDALDataType type, bool has_nodata = false, double nodata = 0.0);

// Path of map NAME in mapset directory dir.
std::string map_path(const std::string &dir, const std::string &name);

// Writes a GeoTIFF from row-major values (rows x cols).
bool write_tif(const std::string &path, const tif_spec &spec, const std::vector<double> &values);
// The same as map NAME of mapset directory dir.
bool write_map(const std::string &dir, const std::string &name, const tif_spec &spec,
               const std::vector<double> &values);

// Band 1 of a GeoTIFF as doubles, as stored (nodata cells keep their value).
struct band {
    int rows = 0, cols = 0;
    double gt[6] = {0, 0, 0, 0, 0, 0};
    bool has_nodata = false;
    double nodata = 0.0;
    std::string history_module; // the HISTORY_MODULE metadata item, or ""
    std::vector<double> values;
};

// False when GDAL cannot open or read the file.
bool read_band(const std::string &path, band *out);

// A smooth hill that gives every inner cell a slope of a few to some tens
// of degrees, plus offset.
std::vector<double> hill(const tif_spec &layout, double offset);

// In mapset dir, on a grid of rows x cols cells (other fields as the
// defaults): the hill (ref), the hill raised by raise (mov) and a byte mask
// of ones (mask).
bool write_hill_pair(const std::string &dir, int rows, int cols, double raise);

// A grid record of the given size and cells, with no region behind it.
grid_info make_grid(int rows, int cols, double west, double north, double res_ew, double res_ns);

// ---- the pairs of the command-line tests ----

// Smooth terrain with slopes and aspects of every kind.
double terrain(double x, double y);

// In mapset dir, on grid (cell size ew_res): the reference terrain (ref),
// the moving surface shifted by (u, v) and raised by h (mov), both with NaN
// as nodata, and a byte mask of ones with 255 as nodata (mask). Local
// coordinates keep the slopes moderate.
bool write_shifted_pair(const std::string &dir, const tif_spec &grid, double u, double v,
                        double h);

// A 64 x 64 grid of 1 m cells with west 0 and north 64: cell centres and
// all sample positions are exact in binary.
tif_spec grid64();
// A smooth curved surface on grid64().
std::vector<double> curved_surface();

// Rolling hills.
double hills(double x, double y);

// 60 x 70 cells of 2 m.
tif_spec hills_pair_grid();

// In mapset dir, on hills_pair_grid(): the hills (ref), the hills moved by
// (1.3, -0.9) and raised by 0.6 (src), nulls in both, and a byte mask with
// 255 as nodata that holds a band of zeros and two cells without data
// (mask).
bool write_hills_pair(const std::string &dir);

// ---- child programs ----

struct child_options {
    std::string mapset;             // ORVANE_MAPSET, when not empty
    std::string cwd;                // working directory, when not the caller's
    std::vector<std::string> env;   // more "NAME=VALUE" entries
    double timeout_s = 0.0;         // killed after this long; 0: no limit
    bool merge_output = false;      // stdout into err too, as written
    bool unprivileged = false;      // without the root's overrides of permissions
};

// Options under which a run that has not ended after a minute counts as
// hung and is killed.
child_options hang_limited();

struct child_result {
    int status = -1; // exit status, or 128 + signal
    bool timed_out = false;
    std::string out, err;
    std::string not_started; // why no child could be started, or ""
};

// Starts argv (argv[0] is the program path) with stdin from /dev/null,
// ORVANE_PATH unset and messages in English.
pid_t start_child(const std::vector<std::string> &argv, const child_options &opt,
                  const std::string &out_path, const std::string &err_path);

// Runs to completion or until the time limit, which kills the child.
child_result run_child(const std::vector<std::string> &argv, const child_options &opt);

// run_child with ORVANE_MAPSET set to mapset and the extra "NAME=VALUE"
// environment entries.
child_result run_in(const std::string &mapset, const std::vector<std::string> &argv,
                    const std::vector<std::string> &env = {});

// program with the words of args, in mapset, from working directory cwd
// (the mapset when empty).
child_result run_line(const std::string &mapset, const std::string &program,
                      const std::string &args, const std::string &cwd = "");

// GoogleTest's name for a case of a table whose cases carry a `what`: that
// text with every character but ASCII letters and digits turned into '_'.
std::string case_name(const std::string &what);
struct case_namer {
    template <class Info> std::string operator()(const Info &info) const
    {
        return case_name(info.param.what);
    }
};

// The words of a command line written as one string, split at blanks.
std::vector<std::string> words(const std::string &line);

// Saves the region of the mapset with the region tool and these arguments.
child_result set_region(const std::string &region_tool, const std::string &mapset,
                        const std::vector<std::string> &args);

// Runs argv as run_child does, but with its standard input, output and
// error on a new pseudo-terminal, until it closes it; err holds everything
// the terminal received (its line discipline turns "\n" into "\r\n").
// Where no pseudo-terminal can be had (no /dev/pts in a container or a
// chroot, no descriptor left), nothing is started and not_started says
// why: a test that needs a terminal skips with that reason.
child_result run_on_terminal(const std::vector<std::string> &argv, const child_options &opt);

// The lines a terminal shows of what it received: a carriage return goes
// back to the start of the line, a newline starts the next, other bytes
// overwrite what stands at the cursor.
std::vector<std::string> terminal_lines(const std::string &received);

// The progress that terminal lines show: how many phases finished on a
// line "100%" of its own, and the lines where a percentage stands
// unfinished or runs into other text.
struct progress_shown {
    int finished = 0;
    std::vector<std::string> stray;
};
progress_shown progress_in(const std::vector<std::string> &lines);

// ---- figures of height differences ----

struct figures {
    long long count = 0;
    double mean = 0, median = 0, nmad = 0, std = 0, rmse = 0, le90 = 0, min = 0, max = 0;
};

// The figures of dh computed plainly, by sorting: the mean, the population
// standard deviation, the RMSE, the quantiles at position q (n - 1) with
// linear interpolation (median, NMAD = 1.4826 x the median of
// |dh - median|, LE90 = the 0.9 quantile of |dh|), the extremes.
figures sorted_figures(std::vector<double> dh);

// The figures of a JSON object with the keys count, mean, median, nmad,
// std, rmse, le90, min and max.
figures figures_of(const nlohmann::json &object);

// "" when got has the count of want and every other figure within
// tolerance x max(1, |figure|); else a line for each figure that is not.
std::string compare_figures(const figures &got, const figures &want, double tolerance);

// ---- records ----

// The keys of a JSON object in their order.
std::vector<std::string> keys_of(const nlohmann::ordered_json &object);

// "" when the record's inputs hold the roles in their order, each with its
// map of mapset dir: the map's name and canonical path, the rows, columns
// and cell size of grid and EPSG:32633; else a line for each difference.
std::string input_problems(const nlohmann::ordered_json &inputs, const std::string &dir,
                           const std::vector<std::pair<std::string, std::string>> &role_maps,
                           const tif_spec &grid);

// ---- intervals of a transform ----

// "" when the record's "uncertainty" has the method, note, block size and
// count keys in order, then one object per name of values with se, ci95
// and se_independent, the interval around the record's transform value with
// a positive standard error (null where held, for the names of held); else
// a line for each thing that is not so.
std::string interval_problems(const nlohmann::ordered_json &record,
                              const std::vector<std::string> &values,
                              const std::vector<std::string> &held = {});

// The slope classes of the record, in degrees: a class holds the slopes
// from its lower bound up to, not including, the next; the last holds 45
// and over.
extern const double slope_class_bounds[7];

// The figures of the dh values in each slope class, by sorting; slope[i]
// is the slope of dh[i].
std::vector<figures> sorted_figures_by_slope(const std::vector<double> &dh,
                                             const std::vector<double> &slope);

// "" when a record's by_slope array holds the six classes with their
// bounds and, for phase ("before" or "after"), the count of want and its
// median and NMAD within tolerance x max(1, |figure|), null for an empty
// class; else a line for each difference.
std::string compare_by_slope(const nlohmann::json &by_slope, const std::string &phase,
                             const std::vector<figures> &want, double tolerance);

// The width and height of a PNG file's bytes; false when they do not start
// with the PNG signature and an IHDR chunk.
bool png_size(const std::string &bytes, int *width, int *height);

} // namespace support

#endif
