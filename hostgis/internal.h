/* State and helpers shared by the host library's sources; not for modules. */
#ifndef HOSTGIS_INTERNAL_H
#define HOSTGIS_INTERNAL_H

#include <stdint.h>

#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_srs_api.h>

#include "hg_memory.h"

/* ---- core services ---- */

/* Program name given to G__gisinit, for messages and history. */
const char *hostgis_program_name(void);

/* Full command line and start time of the run, recorded by the parser. */
const char *hostgis_command_line(void);
const char *hostgis_run_time(void);
void hostgis_record_command_line(int argc, char **argv);

void hostgis_set_overwrite(int on);
void hostgis_set_verbosity(int level);

/* Set by the global flag --plan: the run stops at its memory check, which
 * prints its figures and ends the process with status 0. */
void hostgis_set_plan_only(int on);
int hostgis_plan_only(void);
/* Under --plan the memory check ends the run before any map is opened for
 * its cells: a fatal error naming map NAME when a run gets there first. */
void hostgis_refuse_map_in_plan(const char *name);

/* Clears a percentage left unfinished on the terminal, so that a message
 * printed next starts a line of its own. */
void hostgis_end_progress_line(void);

/* Path of map NAME in mapset directory DIR. */
std::string hostgis_map_path(const std::string &dir, const char *name);

/* Prints an error line as G_fatal_error does, without ending the process. */
void hostgis_show_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* True once the process has shown an error line. */
int hostgis_error_shown(void);

/* ---- ways out of the process (exits.cpp) ---- */

/* Temporary files that every way out of the process removes: an exit, a
 * fatal error, an abort, an uncaught exception, a terminating signal. */
void hostgis_register_temp(const char *path);
void hostgis_unregister_temp(const char *path);
/* Removes the temporary files this process registered; safe in a signal
 * handler. */
void hostgis_remove_temps(void);

/* Sets up the removal on every way out and the handlers of terminating
 * signals (those not ignored and not handled already); once a run has
 * begun (its command line parsed), an exit with a failure that no error
 * line of the host explained gets one. */
void hostgis_install_exit_cleanup(void);
void hostgis_note_run_begun(void);

/* Ends the process with status, through the handler when one is set.
 * A test harness that must survive fatal errors sets a handler that does
 * not return (it jumps back into the harness). */
[[noreturn]] void hostgis_exit(int status);
void hostgis_set_exit_handler(void (*handler)(int status));

/* Forgets the declared module, options and flags and the parser's global
 * settings, so that a harness can declare and parse again. */
void hostgis_reset_interface(void);

/* ---- region (region.cpp) ---- */

/* The file in a mapset directory that holds its saved region. */
#define HOSTGIS_REGION_FILE ".hostgis_region"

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

/* Forgets GDAL's errors so far; call it before the GDAL calls whose
 * failure hostgis_gdal_reason is to explain. */
void hostgis_gdal_reset(void);
/* GDAL's failure messages since the last reset, cause first, or its last
 * error message, or a generic one. */
const char *hostgis_gdal_reason(void);

/* The transformation from system from_crs to system to_crs, both in
 * east-north order; NULL when there is none, with hostgis_gdal_reason
 * saying why. */
OGRCoordinateTransformationH hostgis_crs_transform(int from_crs, int to_crs);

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
    int bilinear;                  /* continuous values; else the nearest cell */
    std::vector<int> col_of;       /* nearest: region column -> map column, or -1 */
    std::vector<double> fcol;      /* bilinear: fractional map column of each region column */
    OGRCoordinateTransformationH to_map; /* a map in another system: region to map */
    int warp_step;                 /* region columns between exactly transformed points */
    std::vector<double> at_col, at_row; /* fractional map position of each cell of a row */
    int block_rows;                /* rows of the map's blocks */
    int window_rows;               /* map rows held at most, after plan_window */
    int has_nodata;
    double nodata;
    int float32_band;
    GDALRasterBandH mask_band;     /* set when a real mask must be read */
    int chunk_is_float;            /* the band's values are exact as float */
    std::vector<float> chunk_f;    /* map rows chunk_first .. +chunk_rows-1 */
    std::vector<double> chunk_d;
    std::vector<unsigned char> chunk_mask;
    int chunk_first, chunk_rows, chunk_cap;
    int reading;                   /* opened for the reading, not for a check */
    /* writing */
    int type;
    int rows_written;
    int temp_fd;                   /* the temporary file GDAL writes */
    std::string temp_path, final_path;
    unsigned char *pending;        /* rows not yet handed to GDAL, G_malloc'd */
    int pending_rows;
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
/* ---- vertical references (vertical.cpp) ---- */

/* Notes the vertical reference that the system of map NAME, open as ds,
 * declares, for hg_vertical_reference and hg_check_vertical. */
void hostgis_note_vertical(const char *name, GDALDatasetH ds);

/* ---- inputs given as files (input_files.cpp) ---- */

/* PATH when it is a regular file; a fatal error otherwise (missing, a
 * directory, a device or a pipe). */
std::string hostgis_find_input_file(const char *path);
/* The name a map made from input NAME would take: NAME itself, or for a
 * file its name without directory and suffix. */
std::string hostgis_input_stem(const char *name);

/* Opens the GeoTIFF at path read-only; a fatal error when that fails. */
GDALDatasetH hostgis_open_dataset(const char *name, const std::string &path);

/* Closes every open map and input; new maps are abandoned and their
 * temporary files removed. */
void hostgis_close_all_maps(void);

/* ---- inputs opened once (opened.cpp) ---- */

/* The dataset of map NAME at PATH, opened at the first call (a fatal error
 * when that fails) and shared by later ones until a reading ends; each
 * call is a hold that hostgis_release_input gives back. */
GDALDatasetH hostgis_hold_input(const char *name, const std::string &path);
/* Gives back a hold; reading_done: the map's reading has ended, so the
 * dataset closes with its last hold. The header kept stays. */
void hostgis_release_input(GDALDatasetH ds, int reading_done);
/* The header kept for NAME at PATH; 0 when there is none, or its file has
 * been replaced since. */
int hostgis_input_header(const char *name, const std::string &path, struct Cell_head *hd);
void hostgis_keep_input_header(const char *name, const std::string &path,
                               const struct Cell_head *hd);
/* Closes every input and forgets their headers. */
void hostgis_forget_inputs(void);

/* ---- reading (read*.cpp) ---- */

/* Bytes the reader holds for a map: at least what a map of about the
 * region's size takes, and what the largest map checked before reading
 * (hg_check_height_map, hg_check_mask_map) takes. */
int64_t hostgis_read_buffer_bytes(const struct Cell_head *w);

/* True when grid hd has the cell sizes of grid w and an origin a whole
 * number of cells away (within the reader's tolerances), which are given
 * in cells east and south of w's. */
int hostgis_on_grid_lines(const struct Cell_head *hd, const struct Cell_head *w,
                          double *col_offset, double *row_offset);

/* Bytes the reader holds for the open map fd, and a note that a run reads
 * a map that takes them. */
int64_t hostgis_map_read_bytes(int fd);
void hostgis_note_read_bytes(int64_t bytes);

/* hg_open_old_as without the refusal under --plan, for the checks that
 * open a map to plan its reading and read no cells. */
int hostgis_open_old_as(const char *name, const char *mapset, int values);

/* True when the open map fd is read cell for cell and its nulls need no
 * mask read beside it: its rows can go from GDAL straight into an array
 * of the region's rows. */
int hostgis_reads_cell_for_cell(int fd);

/* Rows of such a map in one request of about bytes as doubles: whole
 * blocks, at least one. */
int hostgis_rows_per_read(int fd, size_t bytes);

/* Map rows first .. first + n - 1 of such a map into out, n x cols
 * doubles, converted by GDAL as it decodes the blocks; a cell of the
 * nodata value becomes NaN, other NaNs stay as stored. */
void hostgis_read_rows_into(int fd, int first, int n, double *out);

/* Releases what reading the map of slot s holds, its dataset included. */
void hostgis_close_read_map(map_slot &s);

/* ---- writing (write.cpp) ---- */

/* Reads the codec of new maps from ORVANE_COMPRESS; a fatal error for a
 * value that names none. */
void hostgis_choose_codec(void);

/* Bytes gathered for a new map of the region while it is open. */
int64_t hostgis_write_buffer_bytes(const struct Cell_head *w);

/* Closes a complete new map and renames it into place. */
void hostgis_finish_new_map(map_slot &s);

/* Abandons a new map: its dataset, buffer and temporary file go. */
void hostgis_abandon_new_map(map_slot &s);

/* ---- files GDAL reads beside a map (side_files.cpp) ---- */

/* The map of mapset directory dir that GDAL reads the file NAME with, or
 * "": NAME.tif.aux.xml, .ovr, .msk or .aux of a legal map name (whether the
 * map exists yet or not), or NAME.aux, .tfw, .tifw, .wld, .tab, .imd, .rpb
 * or .xml of an existing map; the suffix in any case. */
std::string hostgis_side_file_map(const std::string &dir, const std::string &name);

/* Removes the files named after map file map_file that describe the data
 * of one map (statistics, overviews, masks): a new map must not inherit
 * those of the one it replaced. */
void hostgis_remove_side_files(const std::string &map_file);

/* ---- memory (memory*.cpp) ---- */

/* What the system lets the process take, by the files under root ("": the
 * system's own). room: bytes it can still take, the least of MemAvailable
 * of /proc/meminfo and the room under the limit of every memory cgroup
 * above the process, where file cache the kernel reclaims first counts as
 * free; from says which figure binds. capacity: the most it could ever
 * take, the least of MemTotal and those limits. -1 when nothing is known. */
/* ---- work files (work.cpp) ---- */

/* Nonzero once the run holds its whole-grid arrays in work files. */
int hostgis_bounded(void);
/* The directory of the work files: TMPDIR, else /tmp. */
std::string hostgis_work_dir(void);
/* Bytes free in dir for the process; -1 when unknown. */
int64_t hostgis_work_dir_free(const std::string &dir);
/* Why no work file can be made in dir; "" when one can. */
std::string hostgis_work_dir_problem(const std::string &dir);
/* From now on whole-grid arrays go to work files, or stay in memory while
 * the budget holds them (work.cpp says which), and the pages of them that
 * the process holds are kept under budget bytes. */
void hostgis_begin_bounded(int64_t budget);
/* The most bytes of work pages the process holds before it drops them. */
int64_t hostgis_work_held_most(void);
/* A work array of bytes bytes, heights (nonzero) or another array; NULL
 * when the run keeps arrays of this size in memory outside the budget. */
void *hostgis_work_alloc(size_t bytes, int heights);
/* The same as hg_malloc_cells, for the heights of a map. */
void *hostgis_malloc_heights(int64_t cells);
/* A work array cut to its first bytes bytes (a file's mapping keeps its
 * place, an array in memory may move); NULL when p is not a work array. */
void *hostgis_work_shrink(void *p, size_t bytes);
/* Nonzero when p was a work array, now freed (with its file). */
int hostgis_work_free(void *p);

struct memory_room {
    int64_t room;
    enum hg_room_limit binding;
    std::string cgroup; /* where a cgroup binds, its directory */
    int64_t capacity;
};
void hostgis_memory_room(const char *root, struct memory_room *m);

/* The binding limit in words: the cgroup's directory, the address space
 * kept for the threads under ulimit -v and the option memory= (NULL
 * without one) give the figures of their limit. */
std::string hostgis_room_limit_text(enum hg_room_limit binding, const std::string &cgroup,
                                    int64_t thread_reserve, const struct Option *memory);

/* For a run of program_bytes in region w that does not fit in room bytes:
 * the smallest factor f, from 2 up, by which cells f times as large each
 * way let it fit with a tenth to spare (the program's part shrinks with
 * the cells, the host's with the columns), keeping at least 3 x 3 cells;
 * 0 when none does. */
struct Cell_head;
int hostgis_coarsening_factor(const struct Cell_head *w, int64_t program_bytes,
                              int maps_at_once, int64_t room);

/* What to do about such a run: crop, or estimate on a copy coarsened by
 * that factor; crop alone when no factor helps. */
std::string hostgis_memory_advice(const struct Cell_head *w, int64_t program_bytes,
                                  int maps_at_once, int64_t room);

/* ---- threads (threads.cpp) ---- */

/* Caps the allocator's arenas under an address-space limit; call it before
 * any thread starts. */
void hostgis_limit_allocator_arenas(void);

/* The thread count of the run (1 until G_set_omp_num_threads sets it). */
int hostgis_run_threads(void);

/* Address space that the threads of the run may still reserve: the stacks
 * of those not running yet and the allocator's arenas. */
int64_t hostgis_thread_reserve_bytes(void);

/* Resident memory that the threads of the run hold beside the arrays and
 * the buffers of maps, growing with their number. */
int64_t hostgis_thread_memory_bytes(void);

/* ---- paths and temporary files (temporaries.cpp) ---- */

/* The directory of a path ("." when it has none) and the name in it. */
std::string hostgis_directory_of(const std::string &path);
std::string hostgis_name_of(const std::string &path);

/* A new, empty temporary file beside FINAL_PATH, named
 * ".NAME.tmp-HOST-PID-TAG" after this machine and process with an
 * unguessable tag, created exclusively and never through a link, with the
 * permissions FINAL_PATH has (or would get when created), locked (flock)
 * for as long as it is open, and registered so that every way out of the
 * process removes it. Temporary files of FINAL_PATH that writers of this
 * machine left are removed first when nobody holds their lock and they are
 * regular files of this user. Returns the descriptor, open for reading and
 * writing, and fills temp; -1 with errno set when the file cannot be
 * created. */
int hostgis_create_temp(const std::string &final_path, std::string *temp);

/* Puts a temporary file of hostgis_create_temp, open as fd, in place of
 * FINAL_PATH: its data are synced, the temporary name is checked to be
 * still the very file created (a link or another file put in its place is
 * refused), renamed over FINAL_PATH, and the directory is synced. fd is
 * closed either way. 0 once FINAL_PATH has held the file, even when the
 * directory could not be synced (a warning says so) and even when another
 * writer has renamed its own file over it since: the last rename wins, and
 * the name always holds one complete file. -1 (errno set) when the file
 * never got there: the temporary name is gone and FINAL_PATH is as it was. */
int hostgis_commit_temp(int fd, const std::string &temp, const std::string &final_path);

/* Closes fd (when not negative) and removes the temporary file. */
void hostgis_abandon_temp(int fd, const std::string &temp);

/* ---- text files (temporaries.cpp) ---- */

/* Abandons every text file begun and not yet committed. */
void hostgis_discard_text_files(void);

/* The account of hg_require_outputs_written: a map put in place, and the
 * start of a new account for a run in the same process. */
void hostgis_note_map_written(const char *name);
void hostgis_forget_outputs(void);

#endif
