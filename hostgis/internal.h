/* State and helpers shared by the host library's sources; not for modules. */
#ifndef HOSTGIS_INTERNAL_H
#define HOSTGIS_INTERNAL_H

#include <string>
#include <vector>

#include <gdal.h>

/* ---- core services ---- */

/* Program name given to G__gisinit, for messages and history. */
const char *hostgis_program_name(void);

/* Full command line and start time of the run, recorded by the parser. */
const char *hostgis_command_line(void);
const char *hostgis_run_time(void);
void hostgis_record_command_line(int argc, char **argv);

void hostgis_set_overwrite(int on);
void hostgis_set_verbosity(int level);

/* Path of map NAME in mapset directory DIR. */
std::string hostgis_map_path(const std::string &dir, const char *name);

/* Temporary files that a fatal error or a terminating signal removes. */
void hostgis_register_temp(const char *path);
void hostgis_unregister_temp(const char *path);

/* Ends the process with status, through the handler when one is set.
 * A test harness that must survive fatal errors sets a handler that does
 * not return (it jumps back into the harness). */
[[noreturn]] void hostgis_exit(int status);
void hostgis_set_exit_handler(void (*handler)(int status));

/* Forgets the declared module, options and flags and the parser's global
 * settings, so that a harness can declare and parse again. */
void hostgis_reset_interface(void);

/* ---- region (region.cpp) ---- */

/* Tag of the temporary files that a new map or region file is written to
 * before it is renamed into place. */
#define HOSTGIS_TEMP_TAG ".tmp-"

/* Fills w with the saved region of the mapset; 0 when none is saved. */
struct Cell_head;
int hostgis_saved_region(struct Cell_head *w);

/* The region in force: the one set in this process, else the saved one
 * (a fatal error when none is saved). */
const struct Cell_head *hostgis_current_window(void);

/* The handle of a CRS given as WKT (0 for none); equal texts share one. */
int hostgis_intern_crs(const char *wkt);
/* True when either CRS is unknown or both describe the same system. */
int hostgis_same_crs(int a, int b);

/* ---- open maps (maps.cpp) ---- */

/* Raster library start-up: GDAL drivers, error handler, cache, threads. */
void hostgis_raster_init(void);

/* The threads GDAL decodes and encodes blocks on: the run's thread count
 * once G_set_omp_num_threads has set it. */
void hostgis_set_gdal_threads(int threads);
const char *hostgis_gdal_threads(void);

/* GDAL's last error message, or a generic one. */
const char *hostgis_gdal_reason(void);

/* One open map, read or being written; its index is the map descriptor. */
struct map_slot {
    int in_use;
    int writing;
    GDALDatasetH ds;
    GDALRasterBandH band;
    std::string name;
    /* reading */
    int map_rows, map_cols;
    double gt[6];
    int same_grid;
    std::vector<int> col_of;       /* region column -> map column, or -1 */
    int has_nodata;
    double nodata;
    int float32_band;
    GDALRasterBandH mask_band;     /* set when a real mask must be read */
    int chunk_is_float;            /* the band's values are exact as float */
    std::vector<float> chunk_f;    /* map rows chunk_first .. +chunk_rows-1 */
    std::vector<double> chunk_d;
    std::vector<unsigned char> chunk_mask;
    int chunk_first, chunk_rows, chunk_cap;
    /* writing */
    int type;
    int rows_written;
    std::string temp_path, final_path;
};

/* A free slot's descriptor; the slot may move when the table grows. */
int hostgis_new_slot(void);
map_slot &hostgis_slot(int fd);
/* The slot of an open map read (writing 0) or written (1); a fatal error
 * for any other descriptor. */
map_slot &hostgis_slot_of(int fd, int writing);

/* Path of an existing map, searched for as G_find_raster2 does; a fatal
 * error for an illegal name or a missing map. */
std::string hostgis_find_map(const char *name, const char *mapset);
/* Opens the GeoTIFF at path read-only; a fatal error when that fails. */
GDALDatasetH hostgis_open_dataset(const char *name, const std::string &path);

/* Closes every open map; new maps are abandoned and their temporary files
 * removed. */
void hostgis_close_all_maps(void);

/* ---- writing (write.cpp) ---- */

/* Closes a complete new map and renames it into place. */
void hostgis_finish_new_map(map_slot &s);

/* ---- text files (files.cpp) ---- */

/* Abandons every text file begun and not yet committed. */
void hostgis_discard_text_files(void);

#endif
