/* Shared fixtures of the host library tests: temporary mapsets, small
 * GeoTIFFs written with GDAL, and child processes run with captured output. */
#ifndef HOSTGIS_TEST_FIXTURES_H
#define HOSTGIS_TEST_FIXTURES_H

#include <string>
#include <vector>

#include <gdal.h>

struct run_result {
    int status; /* exit status, or 128 + signal */
    std::string out, err;
};

/* Runs argv with ORVANE_MAPSET=mapset (unless empty) and extra "K=V"
 * environment entries. */
run_result run_program(const std::vector<std::string> &argv, const std::string &mapset,
                       const std::vector<std::string> &env = {});

std::string make_temp_dir(void);
std::string read_file(const std::string &path);

struct tiff_spec {
    int rows, cols;
    double west, north, ew_res, ns_res;
    int epsg;           /* 0 = no CRS */
    GDALDataType type;
    bool has_nodata;
    double nodata;
};

void write_tiff(const std::string &path, const tiff_spec &s, const std::vector<double> &values);

/* The mapset in which the in-process tests run, set up by main(). */
const std::string &test_mapset(void);

#endif
