// Small fixtures for elevalign's tests: temporary mapsets, GeoTIFFs written
// with GDAL's C API, running the programs, reading files back.
#ifndef ELEVALIGN_TEST_FIXTURE_H
#define ELEVALIGN_TEST_FIXTURE_H

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fixture {

inline std::string make_temp_dir()
{
    std::string tmpl = ::testing::TempDir() + "elevalign_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        ADD_FAILURE() << "mkdtemp failed";
    return std::string(buf.data());
}

inline void remove_dir(const std::string &dir)
{
    const std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << dir;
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
    GDALAllRegister();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    const std::string path = dir + "/" + name + ".tif";
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), g.cols, g.rows, 1, type, nullptr);
    ASSERT_NE(ds, nullptr) << path;
    double gt[6] = {g.west, g.res, 0.0, g.north, 0.0, -g.res};
    GDALSetGeoTransform(ds, gt);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32633);
    char *wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    GDALSetProjection(ds, wkt);
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    if (has_nodata)
        GDALSetRasterNoDataValue(band, nodata);
    std::vector<double> copy = values;
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, g.cols, g.rows, copy.data(), g.cols, g.rows,
                           GDT_Float64, 0, 0),
              CE_None);
    GDALClose(ds);
}

// Band 1 of NAME.tif as doubles (NaN stays NaN).
inline std::vector<double> read_geotiff(const std::string &dir, const std::string &name, int *rows,
                                        int *cols)
{
    GDALAllRegister();
    const std::string path = dir + "/" + name + ".tif";
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    *rows = GDALGetRasterYSize(ds);
    *cols = GDALGetRasterXSize(ds);
    std::vector<double> v((size_t)*rows * *cols);
    if (GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, *cols, *rows, v.data(), *cols, *rows,
                     GDT_Float64, 0, 0) != CE_None)
        ADD_FAILURE() << "cannot read " << path;
    GDALClose(ds);
    return v;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool file_exists(const std::string &path)
{
    std::ifstream in(path);
    return in.good();
}

struct run_result {
    int status;
    std::string err;
};

// Runs "program args" in mapset dir, from working directory cwd (default:
// the mapset itself).
inline run_result run(const std::string &dir, const std::string &program, const std::string &args,
                      const std::string &cwd = "")
{
    const std::string err_path = dir + "/.stderr";
    const std::string cmd = "cd '" + (cwd.empty() ? dir : cwd) + "' && ORVANE_MAPSET='" + dir +
                            "' '" + program + "' " + args + " >/dev/null 2>'" + err_path + "'";
    const int raw = system(cmd.c_str());
    run_result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = read_file(err_path);
    return r;
}

// Saves the region of mapset dir with the host's region tool.
inline void set_region(const std::string &dir, const std::string &region_tool,
                       const std::string &args)
{
    const run_result r = run(dir, region_tool, args);
    ASSERT_EQ(r.status, 0) << r.err;
}

inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

}  // namespace fixture

#endif
