/* The host library tests' names for the shared test support (temporary
 * mapsets, small GeoTIFFs, child processes with captured output), and the
 * mapset of the in-process tests. */
#ifndef HOSTGIS_TEST_FIXTURES_H
#define HOSTGIS_TEST_FIXTURES_H

#include <string>
#include <vector>

#include "support.h"

typedef support::child_result run_result;
typedef support::tif_spec tiff_spec;
using support::read_file;

/* Runs argv with ORVANE_MAPSET=mapset (unless empty) and extra "K=V"
 * environment entries. */
run_result run_program(const std::vector<std::string> &argv, const std::string &mapset,
                       const std::vector<std::string> &env = {});

std::string make_temp_dir(void);

void write_tiff(const std::string &path, const tiff_spec &s, const std::vector<double> &values);

/* The mapset in which the in-process tests run, set up by main(). */
const std::string &test_mapset(void);

#endif
