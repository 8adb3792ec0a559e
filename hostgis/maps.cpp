/* The table of open maps, shared by reading and writing: start-up of the
 * raster library, finding and opening maps, closing them. */
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>

#include "internal.h"
#include "raster.h"
#include "hg_maps.h"

/* Never destroyed: a fatal error exits with maps open, and their row
 * buffers must stay reachable through the table until the process ends. */
static std::vector<map_slot> &slots = *new std::vector<map_slot>;

/* GDAL reports a failure as a chain of errors, the cause first ("No space
 * left on device") and what it broke after; a message of the host gives
 * the chain since the last reset, up to a few thousand characters. GDAL's
 * worker threads report too, hence the lock. */
#define MAX_FAILURE_TEXT 4000
static std::mutex failure_lock;
static std::string failures;

static void quiet_gdal_errors(CPLErr level, CPLErrorNum, const char *msg)
{
    if (level == CE_Warning)
        G_verbose_message("GDAL: %s", msg);
    if (level < CE_Failure)
        return;
    std::lock_guard<std::mutex> guard(failure_lock);
    if (failures.size() > MAX_FAILURE_TEXT)
        return;
    if (!failures.empty())
        failures += "; ";
    failures += msg;
}

void hostgis_raster_init(void)
{
    GDALAllRegister();
    CPLSetErrorHandler(quiet_gdal_errors);
    /* Maps are read and written once, in order: a small block cache is
     * enough and keeps read maps from lingering in memory. */
    if (!CPLGetConfigOption("GDAL_CACHEMAX", NULL))
        GDALSetCacheMax64((GIntBig)64 << 20);
    /* A program without a thread-count option decodes and encodes on every
     * processor unless the environment says otherwise. */
    if (!CPLGetConfigOption("GDAL_NUM_THREADS", NULL))
        CPLSetConfigOption("GDAL_NUM_THREADS", "ALL_CPUS");
    hostgis_choose_codec();
}

void hostgis_gdal_reset(void)
{
    std::lock_guard<std::mutex> guard(failure_lock);
    failures.clear();
    CPLErrorReset();
}

/* GDAL's pool pays for decoding and compressing blocks (docs/internals.md,
 * "What runs in parallel", gives the measure and its command). */
void hostgis_set_gdal_threads(int threads)
{
    CPLSetConfigOption("GDAL_NUM_THREADS", std::to_string(threads).c_str());
}

const char *hostgis_gdal_threads(void)
{
    return CPLGetConfigOption("GDAL_NUM_THREADS", "ALL_CPUS");
}

const char *hostgis_gdal_reason(void)
{
    static std::string reason;
    std::lock_guard<std::mutex> guard(failure_lock);
    reason = failures;
    if (reason.empty()) {
        const char *msg = CPLGetLastErrorMsg();
        reason = (msg && *msg) ? msg : _("unknown error");
    }
    return reason.c_str();
}

std::string hostgis_find_map(const char *name, const char *mapset)
{
    /* Only the search path holds files as well as maps. */
    if ((!mapset || !*mapset) && hg_names_file(name))
        return hostgis_find_input_file(name);
    if (!hg_legal_map_name(name))
        G_fatal_error(_("Illegal raster map name <%s>"), name);
    const char *found = G_find_raster2(name, mapset);
    if (!found)
        G_fatal_error(_("Raster map <%s> not found"), name);
    return hostgis_map_path(found, name);
}

/* Only the GeoTIFF driver may open a map: another format behind a .tif
 * name (a VRT, say) could make reading a map read any file, or wait on a
 * device forever. A file the user names is opened by any raster driver. */
GDALDatasetH hostgis_open_dataset(const char *name, const std::string &path)
{
    static const char *const map_drivers[] = {"GTiff", NULL};
    const int file = hg_names_file(name);
    hostgis_gdal_reset();
    GDALDatasetH ds = GDALOpenEx(path.c_str(),
                                 GDAL_OF_RASTER | GDAL_OF_READONLY | (file ? GDAL_OF_VERBOSE_ERROR : 0),
                                 file ? NULL : map_drivers, NULL, NULL);
    if (!ds && file)
        G_fatal_error(_("Cannot open raster file <%s>: %s"), name, hostgis_gdal_reason());
    if (!ds)
        G_fatal_error(_("Cannot open raster map <%s>: %s"), name, hostgis_gdal_reason());
    if (GDALGetRasterCount(ds) < 1) {
        GDALClose(ds);
        G_fatal_error(_("Raster map <%s> has no band"), name);
    }
    return ds;
}

int hostgis_new_slot(void)
{
    for (size_t i = 0; i < slots.size(); i++)
        if (!slots[i].in_use)
            return (int)i;
    slots.emplace_back();
    return (int)slots.size() - 1;
}

map_slot &hostgis_slot(int fd) { return slots[(size_t)fd]; }

map_slot &hostgis_slot_of(int fd, int writing)
{
    if (fd < 0 || fd >= (int)slots.size() || !slots[(size_t)fd].in_use ||
        slots[(size_t)fd].writing != writing)
        G_fatal_error(_("Invalid raster map descriptor %d"), fd);
    return slots[(size_t)fd];
}

void Rast_close(int fd)
{
    if (fd < 0 || fd >= (int)slots.size() || !slots[(size_t)fd].in_use)
        G_fatal_error(_("Invalid raster map descriptor %d"), fd);
    map_slot &s = slots[(size_t)fd];
    if (s.writing) {
        hostgis_finish_new_map(s);
    }
    else {
        hostgis_close_read_map(s);
    }
    s = map_slot();
}

void hostgis_close_all_maps(void)
{
    for (map_slot &s : slots) {
        if (!s.in_use)
            continue;
        if (s.writing)
            hostgis_abandon_new_map(s);
        else
            hostgis_close_read_map(s);
        s = map_slot();
    }
    hostgis_forget_inputs();
}
