#include "fixtures.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include "gis.h"

std::string make_temp_dir(void)
{
    char tmpl[] = "/tmp/hostgis_test.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir)
        abort();
    return dir;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

run_result run_program(const std::vector<std::string> &argv, const std::string &mapset,
                       const std::vector<std::string> &env)
{
    std::string dir = make_temp_dir();
    std::string out_path = dir + "/out", err_path = dir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        if (!mapset.empty())
            setenv("ORVANE_MAPSET", mapset.c_str(), 1);
        setenv("LANGUAGE", "C", 1);
        for (const std::string &kv : env)
            putenv(strdup(kv.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run_result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir.c_str());
    return r;
}

void write_tiff(const std::string &path, const tiff_spec &s, const std::vector<double> &values)
{
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), s.cols, s.rows, 1,
                                 s.type, nullptr);
    ASSERT_NE(ds, nullptr);
    double gt[6] = {s.west, s.ew_res, 0, s.north, 0, -s.ns_res};
    GDALSetGeoTransform(ds, gt);
    if (s.epsg) {
        OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
        OSRImportFromEPSG(srs, s.epsg);
        char *wkt = nullptr;
        OSRExportToWkt(srs, &wkt);
        GDALSetProjection(ds, wkt);
        CPLFree(wkt);
        OSRDestroySpatialReference(srs);
    }
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    if (s.has_nodata)
        GDALSetRasterNoDataValue(band, s.nodata);
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, s.cols, s.rows, const_cast<double *>(values.data()),
                           s.cols, s.rows, GDT_Float64, 0, 0),
              CE_None);
    GDALClose(ds);
}

static std::string mapset_dir;
const std::string &test_mapset(void) { return mapset_dir; }

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    /* Death tests re-run this program: they share the parent's mapset. */
    const char *inherited = getenv("HOSTGIS_TEST_MAPSET");
    mapset_dir = inherited ? inherited : make_temp_dir();
    setenv("HOSTGIS_TEST_MAPSET", mapset_dir.c_str(), 1);
    setenv("ORVANE_MAPSET", mapset_dir.c_str(), 1);
    G_gisinit("hostgis_tests");
    int status = RUN_ALL_TESTS();
    if (inherited)
        return status;
    std::string cleanup = "rm -rf '" + mapset_dir + "'";
    if (system(cleanup.c_str()) != 0)
        status = status ? status : 1;
    return status;
}
