// Helpers of the hostile-input tests on the shared test support: throw-away
// mapsets, GeoTIFFs of any cell type and georeferencing, children run under
// a time limit, and byte snapshots of a mapset directory.
#ifndef HOSTILE_H
#define HOSTILE_H

#include <string>
#include <vector>

#include "support.h"

namespace hostile {

using support::child_result;
using support::read_file;
using support::remove_tree;
using support::snapshot;
using support::start_child;
using support::take_snapshot;
using support::tif_spec;

std::string make_temp_dir(const std::string &tag);
void write_file(const std::string &path, const std::string &bytes);

// Writes dir/NAME.tif from row-major values (rows x cols).
void write_tif(const std::string &dir, const std::string &name, const tif_spec &layout,
               const std::vector<double> &values);

// A smooth hill that gives every inner cell a slope of a few to some tens
// of degrees, plus offset.
std::vector<double> hill(const tif_spec &layout, double offset);

// Band 1 of a GeoTIFF as doubles; false when GDAL cannot open or read it.
bool read_band(const std::string &path, std::vector<double> *values, int *rows, int *cols);

// A run that has not ended after a minute counts as hung and is killed.
struct child_options : support::child_options {
    child_options() { timeout_s = 60.0; }
};

child_result run_child(const std::vector<std::string> &argv, const child_options &opt);

// Saves the region of map NAME in the mapset with the region tool.
bool set_region(const std::string &region_tool, const std::string &mapset,
                const std::string &map);

} // namespace hostile

#endif
