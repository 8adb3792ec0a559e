#include "hostile.h"

#include <cpl_conv.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <math.h>
#include <ogr_srs_api.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace hostile {

std::string make_temp_dir(const std::string &tag)
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hostile_" + tag + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        abort();
    return buf.data();
}

void remove_tree(const std::string &dir)
{
    std::error_code ec;
    // Permission bits a test took away must not keep the tree in place.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

static void set_crs(GDALDatasetH ds, int epsg)
{
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, epsg);
    char *wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    GDALSetProjection(ds, wkt);
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
}

void write_tif(const std::string &dir, const std::string &name, const tif_spec &s,
               const std::vector<double> &values)
{
    GDALAllRegister();
    const std::string path = dir + "/" + name + ".tif";
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), s.cols, s.rows, 1, s.type, nullptr);
    if (!ds)
        abort();
    if (s.georeferenced) {
        double gt[6] = {s.west, s.res, s.rotated ? 0.1 : 0.0, s.north, 0.0, -s.res};
        GDALSetGeoTransform(ds, gt);
    }
    if (s.epsg)
        set_crs(ds, s.epsg);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    if (s.has_nodata)
        GDALSetRasterNoDataValue(band, s.nodata);
    std::vector<double> copy = values;
    if (GDALRasterIO(band, GF_Write, 0, 0, s.cols, s.rows, copy.data(), s.cols, s.rows,
                     GDT_Float64, 0, 0) != CE_None)
        abort();
    GDALClose(ds);
}

std::vector<double> hill(const tif_spec &s, double offset)
{
    std::vector<double> z((size_t)s.rows * (size_t)s.cols);
    for (int r = 0; r < s.rows; r++)
        for (int c = 0; c < s.cols; c++)
            z[(size_t)r * s.cols + c] =
                100.0 + offset + 6.0 * sin(c / 4.0) + 5.0 * cos(r / 3.0) + 0.2 * r;
    return z;
}

bool read_band(const std::string &path, std::vector<double> *values, int *rows, int *cols)
{
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    bool ok = ds != nullptr;
    if (ok) {
        *rows = GDALGetRasterYSize(ds);
        *cols = GDALGetRasterXSize(ds);
        values->assign((size_t)*rows * (size_t)*cols, 0.0);
        ok = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, *cols, *rows, values->data(),
                          *cols, *rows, GDT_Float64, 0, 0) == CE_None;
        GDALClose(ds);
    }
    CPLPopErrorHandler();
    return ok;
}

// As root every permission bit is overridden; a child that must meet
// them gives up the capabilities that override them (or, failing that,
// becomes nobody).
static void drop_privileges(void)
{
    if (geteuid() != 0)
        return;
    const int caps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
    bool dropped = true;
    for (int cap : caps)
        dropped = dropped && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0;
    if (!dropped && (setgid(65534) != 0 || setuid(65534) != 0))
        _exit(125);
}

pid_t start_child(const std::vector<std::string> &argv, const child_options &opt,
                  const std::string &out_path, const std::string &err_path)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0)
        _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!opt.mapset.empty())
        setenv("ORVANE_MAPSET", opt.mapset.c_str(), 1);
    unsetenv("ORVANE_PATH");
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
        _exit(126);
    if (opt.unprivileged)
        drop_privileges();
    execv(args[0], args.data());
    _exit(127);
}

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

child_result run_child(const std::vector<std::string> &argv, const child_options &opt)
{
    const std::string io = make_temp_dir("io");
    const std::string out_path = io + "/out", err_path = io + "/err";
    const pid_t pid = start_child(argv, opt, out_path, err_path);
    child_result r;
    const double deadline = now_s() + opt.timeout_s;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (now_s() > deadline) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    remove_tree(io);
    return r;
}

snapshot take_snapshot(const std::string &dir)
{
    snapshot s;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file())
            s[e.path().filename().string()] = read_file(e.path().string());
    return s;
}

bool set_region(const std::string &region_tool, const std::string &mapset, const std::string &map)
{
    child_options opt;
    opt.mapset = mapset;
    const child_result r = run_child({region_tool, "raster=" + map}, opt);
    return r.status == 0;
}

} // namespace hostile
