/* Writing maps: a new map goes to a hidden temporary GeoTIFF, compressed in
 * tiles, is written row by row and renamed over NAME.tif only when
 * complete; its history travels in the file's metadata. */
#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include "internal.h"
#include "raster.h"

/* ---- new maps ---- */

static std::string temp_prefix(const char *name)
{
    return std::string(".") + name + ".tif" HOSTGIS_TEMP_TAG;
}

/* A temporary file whose writer has died is left over from a killed run;
 * the next run that writes the same map removes it. */
static void remove_stale_temps(const char *name)
{
    std::string prefix = temp_prefix(name);
    DIR *dir = opendir(G_mapset());
    if (!dir)
        return;
    while (struct dirent *e = readdir(dir)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        long pid = strtol(e->d_name + prefix.size(), NULL, 10);
        if (pid > 0 && kill((pid_t)pid, 0) != 0 && errno == ESRCH)
            unlink((std::string(G_mapset()) + "/" + e->d_name).c_str());
    }
    closedir(dir);
}

static char **creation_options(int type)
{
    char **opts = NULL;
    opts = CSLSetNameValue(opts, "COMPRESS", "ZSTD");
    opts = CSLSetNameValue(opts, "ZSTD_LEVEL", "1");
    opts = CSLSetNameValue(opts, "PREDICTOR", type == RASTER_FLOAT32 ? "3" : "2");
    opts = CSLSetNameValue(opts, "NUM_THREADS", hostgis_gdal_threads());
    opts = CSLSetNameValue(opts, "TILED", "YES");
    opts = CSLSetNameValue(opts, "BLOCKXSIZE", "256");
    opts = CSLSetNameValue(opts, "BLOCKYSIZE", "256");
    opts = CSLSetNameValue(opts, "BIGTIFF", "IF_SAFER");
    return opts;
}

static void set_history_items(GDALDatasetH ds, const struct History *h)
{
    GDALSetMetadataItem(ds, "HISTORY_MODULE", h->module, NULL);
    GDALSetMetadataItem(ds, "HISTORY_COMMAND", h->command, NULL);
    GDALSetMetadataItem(ds, "HISTORY_DATE", h->date, NULL);
}

int Rast_open_new(const char *name, int type)
{
    if (!G_legal_map_name(name))
        G_fatal_error(_("Illegal raster map name <%s>"), name);
    if (type != RASTER_FLOAT32 && type != RASTER_INT32)
        G_fatal_error(_("Raster map <%s>: unknown cell type %d"), name, type);
    const struct Cell_head *w = hostgis_current_window();
    remove_stale_temps(name);

    static unsigned serial;
    std::string final_path = hostgis_map_path(G_mapset(), name);
    std::string temp_path = std::string(G_mapset()) + "/" + temp_prefix(name) +
                            std::to_string(getpid()) + "-" + std::to_string(serial++);
    hostgis_register_temp(temp_path.c_str());

    GDALDriverH drv = GDALGetDriverByName("GTiff");
    char **opts = creation_options(type);
    CPLErrorReset();
    GDALDatasetH ds = GDALCreate(drv, temp_path.c_str(), w->cols, w->rows, 1,
                                 type == RASTER_FLOAT32 ? GDT_Float32 : GDT_Int32, opts);
    CSLDestroy(opts);
    if (!ds)
        G_fatal_error(_("Cannot create raster map <%s>: %s"), name, hostgis_gdal_reason());
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    int fd = hostgis_new_slot();
    map_slot &s = hostgis_slot(fd);
    s = map_slot();
    s.in_use = 1;
    s.writing = 1;
    s.ds = ds;
    s.band = band;
    s.name = name;
    s.type = type;
    s.temp_path = temp_path;
    s.final_path = final_path;

    double gt[6] = {w->west, w->ew_res, 0.0, w->north, 0.0, -w->ns_res};
    GDALSetGeoTransform(ds, gt);
    if (w->crs)
        GDALSetProjection(ds, Rast_crs_wkt(w->crs));
    GDALSetRasterNoDataValue(band, type == RASTER_FLOAT32 ? NAN : (double)RASTER_INT32_NULL);
    /* The run's history goes in before the first row so that the finished
     * file already carries it; Rast_write_history then finds it in place. */
    struct History h;
    Rast_short_history(name, "raster", &h);
    Rast_command_history(&h);
    set_history_items(ds, &h);
    if (CPLGetLastErrorType() >= CE_Failure)
        G_fatal_error(_("Cannot create raster map <%s>: %s"), name, hostgis_gdal_reason());
    return fd;
}

void Rast_put_row(int fd, const void *buf, int type)
{
    map_slot &s = hostgis_slot_of(fd, 1);
    const struct Cell_head *w = hostgis_current_window();
    if (type != s.type)
        G_fatal_error(_("Raster map <%s>: row of cell type %d written to a map of type %d"),
                      s.name.c_str(), type, s.type);
    if (s.rows_written >= w->rows)
        G_fatal_error(_("Raster map <%s>: more rows written than the region has (%d)"),
                      s.name.c_str(), w->rows);
    CPLErrorReset();
    if (GDALRasterIO(s.band, GF_Write, 0, s.rows_written, w->cols, 1, (void *)buf, w->cols, 1,
                     type == RASTER_FLOAT32 ? GDT_Float32 : GDT_Int32, 0, 0) != CE_None)
        G_fatal_error(_("Cannot write raster map <%s>: %s"), s.name.c_str(),
                      hostgis_gdal_reason());
    s.rows_written++;
}

static void remove_side_files(const std::string &path)
{
    /* Statistics or overviews of an earlier map of this name would
     * describe the wrong data. */
    unlink((path + ".aux.xml").c_str());
    unlink((path + ".ovr").c_str());
}

void hostgis_finish_new_map(map_slot &s)
{
    int rows = hostgis_current_window()->rows;
    if (s.rows_written != rows)
        G_fatal_error(_("Raster map <%s>: %d of %d rows written"), s.name.c_str(),
                      s.rows_written, rows);
    CPLErrorReset();
    GDALClose(s.ds);
    s.ds = NULL;
    if (CPLGetLastErrorType() >= CE_Failure)
        G_fatal_error(_("Cannot write raster map <%s>: %s"), s.name.c_str(),
                      hostgis_gdal_reason());
    if (rename(s.temp_path.c_str(), s.final_path.c_str()) != 0)
        G_fatal_error(_("Cannot replace raster map <%s>: %s"), s.name.c_str(), strerror(errno));
    hostgis_unregister_temp(s.temp_path.c_str());
    remove_side_files(s.final_path);
}

/* ---- history ---- */

static void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

void Rast_short_history(const char *name, const char *type, struct History *hist)
{
    (void)name;
    (void)type;
    memset(hist, 0, sizeof *hist);
    copy_text(hist->module, sizeof hist->module, hostgis_program_name());
    copy_text(hist->date, sizeof hist->date, hostgis_run_time());
}

void Rast_command_history(struct History *hist)
{
    copy_text(hist->command, sizeof hist->command, hostgis_command_line());
}

static int history_matches(GDALDatasetH ds, const struct History *h)
{
    const char *m = GDALGetMetadataItem(ds, "HISTORY_MODULE", NULL);
    const char *c = GDALGetMetadataItem(ds, "HISTORY_COMMAND", NULL);
    const char *d = GDALGetMetadataItem(ds, "HISTORY_DATE", NULL);
    return m && c && d && strcmp(m, h->module) == 0 && strcmp(c, h->command) == 0 &&
           strcmp(d, h->date) == 0;
}

void Rast_write_history(const char *name, struct History *hist)
{
    std::string path = hostgis_find_map(name, G_mapset());
    GDALDatasetH ds = hostgis_open_dataset(name, path);
    int matches = history_matches(ds, hist);
    GDALClose(ds);
    if (matches)
        return;
    CPLErrorReset();
    ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE, NULL, NULL, NULL);
    if (!ds)
        G_fatal_error(_("Cannot write the history of raster map <%s>: %s"), name,
                      hostgis_gdal_reason());
    set_history_items(ds, hist);
    GDALClose(ds);
    if (CPLGetLastErrorType() >= CE_Failure)
        G_fatal_error(_("Cannot write the history of raster map <%s>: %s"), name,
                      hostgis_gdal_reason());
}
