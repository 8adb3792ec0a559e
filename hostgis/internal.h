/* State and helpers shared by the host library's sources; not for modules. */
#ifndef HOSTGIS_INTERNAL_H
#define HOSTGIS_INTERNAL_H

#include <string>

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

/* Fills w with the saved region of the mapset; 0 when none is saved. */
struct Cell_head;
int hostgis_saved_region(struct Cell_head *w);

/* Raster library start-up: GDAL drivers, error handler, cache. */
void hostgis_raster_init(void);

/* Ends the process with status, through the handler when one is set.
 * A test harness that must survive fatal errors sets a handler that does
 * not return (it jumps back into the harness). */
[[noreturn]] void hostgis_exit(int status);
void hostgis_set_exit_handler(void (*handler)(int status));

/* Forgets the declared module, options and flags and the parser's global
 * settings, so that a harness can declare and parse again. */
void hostgis_reset_interface(void);

/* Closes every open map; new maps are abandoned and their temporary files
 * removed. */
void hostgis_close_all_maps(void);

/* The first declared option; the rest follow through next. */
const struct Option *hostgis_first_option(void);

/* Abandons every text file begun and not yet committed. */
void hostgis_discard_text_files(void);

#endif
