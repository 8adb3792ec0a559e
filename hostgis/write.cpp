/* Writing maps: a new map goes to a hidden temporary GeoTIFF, compressed in
 * tiles, is written row by row and renamed over NAME.tif only when
 * complete; its history travels in the file's metadata. */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include "internal.h"
#include "raster.h"
#include "hg_maps.h"

/* Side of the square tiles of new maps. Rows are gathered until a whole
 * row of tiles is complete and handed to GDAL at once, so every tile is
 * compressed once, whatever the width of the map and the number of maps
 * written at the same time. The buffer of a map open for writing holds
 * TILE_SIDE x cols cells of 4 bytes. */
#define TILE_SIDE 256

/* ---- codec ---- */

struct codec {
    const char *name;   /* the value of ORVANE_COMPRESS */
    const char *level;  /* creation option of its level, or NULL */
    int predictor;      /* the codec takes a predictor */
};

/* ZSTD is fast and compact; DEFLATE and LZW are for readers built before
 * ZSTD reached libtiff, NONE for those without any of them. */
static const struct codec codecs[] = {
    {"ZSTD", "ZSTD_LEVEL=1", 1},
    {"DEFLATE", NULL, 1},
    {"LZW", NULL, 1},
    {"NONE", NULL, 0},
};

static const struct codec *chosen_codec = &codecs[0];

void hostgis_choose_codec(void)
{
    const char *value = getenv("ORVANE_COMPRESS");
    chosen_codec = &codecs[0];
    if (!value || !*value)
        return;
    for (const struct codec &c : codecs) {
        if (strcasecmp(value, c.name) == 0) {
            chosen_codec = &c;
            return;
        }
    }
    G_fatal_error(_("ORVANE_COMPRESS=%s names no codec of new maps; choose ZSTD (the "
                    "default), DEFLATE, LZW or NONE"),
                  value);
}

static char **creation_options(int type)
{
    char **opts = NULL;
    opts = CSLSetNameValue(opts, "COMPRESS", chosen_codec->name);
    if (chosen_codec->level)
        opts = CSLAddString(opts, chosen_codec->level);
    if (chosen_codec->predictor)
        opts = CSLSetNameValue(opts, "PREDICTOR", type == RASTER_FLOAT32 ? "3" : "2");
    opts = CSLSetNameValue(opts, "NUM_THREADS", hostgis_gdal_threads());
    opts = CSLSetNameValue(opts, "TILED", "YES");
    opts = CSLSetNameValue(opts, "BLOCKXSIZE", CPLSPrintf("%d", TILE_SIDE));
    opts = CSLSetNameValue(opts, "BLOCKYSIZE", CPLSPrintf("%d", TILE_SIDE));
    opts = CSLSetNameValue(opts, "BIGTIFF", "IF_SAFER");
    return opts;
}

/* ---- new maps ---- */

static void set_history_items(GDALDatasetH ds, const struct History *h)
{
    GDALSetMetadataItem(ds, "HISTORY_MODULE", h->module, NULL);
    GDALSetMetadataItem(ds, "HISTORY_COMMAND", h->command, NULL);
    GDALSetMetadataItem(ds, "HISTORY_DATE", h->date, NULL);
}

/* GDAL is handed the descriptor's own file through /proc, so that it
 * works on the very file open, whatever is put under its name since;
 * without /proc it gets the name (and the commit of a new map still
 * refuses a file that is no longer the one created). */
static std::string path_for_gdal(int fd, const std::string &path)
{
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    struct stat linked, opened;
    if (stat(by_fd.c_str(), &linked) == 0 && fstat(fd, &opened) == 0 &&
        linked.st_dev == opened.st_dev && linked.st_ino == opened.st_ino)
        return by_fd;
    return path;
}

static GDALDatasetH create_dataset(const char *name, const std::string &path,
                                   const struct Cell_head *w, int type)
{
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    char **opts = creation_options(type);
    hostgis_gdal_reset();
    GDALDatasetH ds = GDALCreate(drv, path.c_str(), w->cols, w->rows, 1,
                                 type == RASTER_FLOAT32 ? GDT_Float32 : GDT_Int32, opts);
    CSLDestroy(opts);
    if (!ds)
        G_fatal_error(_("Cannot create raster map <%s>: %s"), name, hostgis_gdal_reason());
    return ds;
}

int Rast_open_new(const char *name, int type)
{
    hostgis_refuse_map_in_plan(name);
    if (!hg_legal_map_name(name))
        G_fatal_error(_("Illegal raster map name <%s>"), name);
    if (type != RASTER_FLOAT32 && type != RASTER_INT32)
        G_fatal_error(_("Raster map <%s>: unknown cell type %d"), name, type);
    const struct Cell_head *w = hostgis_current_window();

    /* The slot holds the temporary file from the moment it exists, so that
     * hostgis_close_all_maps removes it whatever fatal error comes next. */
    int fd = hostgis_new_slot();
    map_slot &s = hostgis_slot(fd);
    s = map_slot();
    s.in_use = 1;
    s.writing = 1;
    s.name = name;
    s.type = type;
    s.final_path = hostgis_map_path(G_mapset(), name);
    s.temp_fd = hostgis_create_temp(s.final_path, &s.temp_path);
    if (s.temp_fd < 0)
        G_fatal_error(_("Cannot create raster map <%s>: %s"), name, strerror(errno));
    s.ds = create_dataset(name, path_for_gdal(s.temp_fd, s.temp_path), w, type);
    s.band = GDALGetRasterBand(s.ds, 1);

    double gt[6] = {w->west, w->ew_res, 0.0, w->north, 0.0, -w->ns_res};
    GDALSetGeoTransform(s.ds, gt);
    if (w->crs)
        GDALSetProjection(s.ds, hg_crs_wkt(w->crs));
    GDALSetRasterNoDataValue(s.band, type == RASTER_FLOAT32 ? NAN : (double)RASTER_INT32_NULL);
    /* The run's history goes in before the first row so that the finished
     * file already carries it; Rast_write_history then finds it in place. */
    struct History h;
    Rast_short_history(name, "raster", &h);
    Rast_command_history(&h);
    set_history_items(s.ds, &h);
    if (CPLGetLastErrorType() >= CE_Failure)
        G_fatal_error(_("Cannot create raster map <%s>: %s"), name, hostgis_gdal_reason());
    return fd;
}

/* Rows gathered at once: a row of tiles, or the whole map when it is less
 * high. */
static int gathered_rows(const struct Cell_head *w)
{
    return w->rows < TILE_SIDE ? w->rows : TILE_SIDE;
}

int64_t hostgis_write_buffer_bytes(const struct Cell_head *w)
{
    return (int64_t)gathered_rows(w) * w->cols * 4;
}

/* Hands the gathered rows to GDAL as whole tiles and has them written. */
static void write_pending_rows(map_slot &s, int cols)
{
    const int first = s.rows_written - s.pending_rows;
    hostgis_gdal_reset();
    if (GDALRasterIO(s.band, GF_Write, 0, first, cols, s.pending_rows, s.pending, cols,
                     s.pending_rows, s.type == RASTER_FLOAT32 ? GDT_Float32 : GDT_Int32, 0,
                     0) != CE_None ||
        GDALFlushRasterCache(s.band) != CE_None)
        G_fatal_error(_("Cannot write raster map <%s>: %s"), s.name.c_str(),
                      hostgis_gdal_reason());
    s.pending_rows = 0;
    /* What is written so far starts on its way to the disk now, while the
     * program computes the next rows, so that the sync before the map is
     * committed has little left to wait for. Only a hint: a file system
     * that cannot take it still gets the sync. */
    sync_file_range(s.temp_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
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
    const size_t row_bytes = (size_t)w->cols * 4;
    if (!s.pending)
        s.pending = (unsigned char *)G_calloc((size_t)gathered_rows(w), row_bytes);
    memcpy(s.pending + (size_t)s.pending_rows * row_bytes, buf, row_bytes);
    s.pending_rows++;
    s.rows_written++;
    if (s.pending_rows == TILE_SIDE || s.rows_written == w->rows)
        write_pending_rows(s, w->cols);
}

/* The files of the maps this process wrote. Another run may rename its
 * own map over one of them at any time (the last one wins). */
struct written_map {
    std::string path;
    dev_t dev;
    ino_t ino;
};

static std::vector<written_map> written_maps;

static void remember_written_map(const std::string &path, const struct stat *st)
{
    for (written_map &m : written_maps) {
        if (m.path == path) {
            m.dev = st->st_dev;
            m.ino = st->st_ino;
            return;
        }
    }
    written_maps.push_back({path, st->st_dev, st->st_ino});
}

/* The map this process wrote at path, or NULL. */
static const written_map *written_map_at(const std::string &path)
{
    for (const written_map &m : written_maps)
        if (m.path == path)
            return &m;
    return NULL;
}

/* False once another run has put its own file in place of m. */
static int still_in_place(const written_map *m)
{
    struct stat st;
    return stat(m->path.c_str(), &st) == 0 && st.st_dev == m->dev && st.st_ino == m->ino;
}

void hostgis_finish_new_map(map_slot &s)
{
    int rows = hostgis_current_window()->rows;
    if (s.rows_written != rows)
        G_fatal_error(_("Raster map <%s>: %d of %d rows written"), s.name.c_str(),
                      s.rows_written, rows);
    G_free(s.pending);
    s.pending = NULL;
    hostgis_gdal_reset();
    GDALClose(s.ds);
    s.ds = NULL;
    if (CPLGetLastErrorType() >= CE_Failure)
        G_fatal_error(_("Cannot write raster map <%s>: %s"), s.name.c_str(),
                      hostgis_gdal_reason());
    /* The commit syncs the file before the rename and the directory after
     * it, so that a power cut leaves the earlier map or the whole new one. */
    const int temp_fd = s.temp_fd;
    s.temp_fd = -1;
    struct stat st;
    const int known = fstat(temp_fd, &st) == 0;
    if (hostgis_commit_temp(temp_fd, s.temp_path, s.final_path) != 0)
        G_fatal_error(_("Cannot replace raster map <%s>: %s"), s.name.c_str(), strerror(errno));
    if (known)
        remember_written_map(s.final_path, &st);
    hostgis_note_map_written(s.name.c_str());
    hostgis_remove_side_files(s.final_path);
}

void hg_tally_height_row(struct hg_height_tally *tally, int row, const float *heights,
                         const double *reference, int cols)
{
    int64_t over = 0;
    for (int col = 0; col < cols; col++) {
        over += !isnan(heights[col]) && !isnan(reference[col]);
        if (isinf(heights[col]) && tally->beyond_float++ == 0) {
            tally->first_row = row;
            tally->first_col = col;
        }
    }
    tally->over_reference += over;
}

void hg_require_heights(const struct hg_height_tally *tally, const char *name,
                        const char *transform)
{
    if (tally->beyond_float > 0)
        G_fatal_error(_("Raster map <%s> would hold %lld heights beyond the range of a 32-bit "
                        "float (about 3.4e38), the first at row %d, column %d: the transform "
                        "(%s) or the heights are far too large. Nothing was written."),
                      name, (long long)tally->beyond_float, tally->first_row, tally->first_col,
                      transform);
    if (tally->over_reference == 0)
        G_fatal_error(_("Raster map <%s> would have no height where the reference has one: the "
                        "transform (%s) moves the surface off the reference, or the surface "
                        "has no value over it. Nothing was written."),
                      name, transform);
}

void hostgis_abandon_new_map(map_slot &s)
{
    if (s.ds)
        GDALClose(s.ds);
    s.ds = NULL;
    G_free(s.pending);
    s.pending = NULL;
    hostgis_abandon_temp(s.temp_fd, s.temp_path);
    s.temp_fd = -1;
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

static int same_history(const struct History *a, const struct History *b)
{
    return strcmp(a->module, b->module) == 0 && strcmp(a->command, b->command) == 0 &&
           strcmp(a->date, b->date) == 0;
}

/* Rast_open_new put the history of this run into the temporary file of the
 * map, which went into place with it. A map in place is never opened for
 * writing again: a run killed while it rewrote one would leave it damaged.
 * What is left is to say when the map does not hold the history asked
 * for. */
void Rast_write_history(const char *name, struct History *hist)
{
    const written_map *m = written_map_at(hostgis_find_map(name, G_mapset()));
    struct History written;
    Rast_short_history(name, "raster", &written);
    Rast_command_history(&written);
    if (!m)
        G_warning(_("Raster map <%s> was not written by this run; its history is left as it is"),
                  name);
    else if (!still_in_place(m))
        G_warning(_("Raster map <%s> was replaced by another run after this one wrote it; its "
                    "history is that run's"),
                  name);
    else if (!same_history(hist, &written))
        G_warning(_("Raster map <%s> keeps the history it was written with; a map in place is "
                    "not opened for writing again"),
                  name);
}
