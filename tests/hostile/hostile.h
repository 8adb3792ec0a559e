// Helpers of the hostile-input tests: throw-away mapsets, GeoTIFFs of any
// cell type and georeferencing, children run under a time limit, and
// byte snapshots of a mapset directory.
#ifndef HOSTILE_H
#define HOSTILE_H

#include <gdal.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace hostile {

std::string make_temp_dir(const std::string &tag);
void remove_tree(const std::string &dir);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

struct tif_spec {
    int rows = 24, cols = 24;
    double west = 500000.0, north = 4600000.0, res = 1.0;
    GDALDataType type = GDT_Float32;
    int epsg = 32633;      // 0: no coordinate reference system
    bool rotated = false;  // a geotransform with a rotation term
    bool georeferenced = true;
    bool has_nodata = false;
    double nodata = 0.0;
};

// Writes dir/NAME.tif from row-major values (rows x cols).
void write_tif(const std::string &dir, const std::string &name, const tif_spec &layout,
               const std::vector<double> &values);

// A smooth hill that gives every inner cell a slope of a few to some tens
// of degrees, plus offset.
std::vector<double> hill(const tif_spec &layout, double offset);

// Band 1 of a GeoTIFF as doubles; false when GDAL cannot open or read it.
bool read_band(const std::string &path, std::vector<double> *values, int *rows, int *cols);

struct child_result {
    int status = -1;       // exit status, or 128 + signal
    bool timed_out = false;
    std::string out, err;
};

struct child_options {
    std::string mapset;    // ORVANE_MAPSET
    std::string cwd;       // working directory, when not the caller's
    double timeout_s = 60.0;
    bool unprivileged = false; // run as nobody when the tests run as root
};

// Starts argv (argv[0] is the program path) with stdin from /dev/null.
pid_t start_child(const std::vector<std::string> &argv, const child_options &opt,
                  const std::string &out_path, const std::string &err_path);

// Runs to completion or until the time limit, which kills the child.
child_result run_child(const std::vector<std::string> &argv, const child_options &opt);

// Every regular file of a directory (hidden ones too) with its bytes.
typedef std::map<std::string, std::string> snapshot;
snapshot take_snapshot(const std::string &dir);

// Saves the region of map NAME in the mapset with the region tool.
bool set_region(const std::string &region_tool, const std::string &mapset,
                const std::string &map);

} // namespace hostile

#endif
