/* The project's additions to the host's module framework: options declared
 * in one call, the declared options and flags walked after parsing, the
 * command line of the run and the verbosity. */
#ifndef HOSTGIS_HG_MODULE_H
#define HOSTGIS_HG_MODULE_H

#include "gis.h"

/* A standard option declared under its own key and description. */
struct Option *hg_define_standard_option_as(int role, const char *key, const char *description);
/* An option that is not required, of the given type, with a default answer
 * (NULL: none). */
struct Option *hg_define_value_option(const char *key, int type, const char *answer,
                                      const char *description);

/* The role of an input option that names a map or a raster file (a
 * value with a '/' or a raster file suffix, hg_names_file); the host
 * checks its value when it finds the map or opens the file. */
#define HG_OPT_MAP_OR_FILE 113

/* A required input option of that role, under its own key and
 * description. */
struct Option *hg_define_input_option(const char *key, const char *description);

/* Nonzero for an option that names an input map: a standard input raster
 * option or one of role HG_OPT_MAP_OR_FILE. */
int hg_is_input_map_option(const struct Option *opt);

/* Heads of the lists of declared options and flags, in definition order;
 * walk them through their next fields. */
struct Option *hg_first_option(void);
struct Flag *hg_first_flag(void);

/* The command line of the run as the parser received it, quoted for a
 * shell; "" before parsing. */
const char *hg_recreate_command(void);

int hg_verbose(void); /* 0 quiet, 1 normal, 2 verbose */
/* Sets it, for work whose messages would only repeat the run's: -1 keeps
 * even warnings back, for a trial on the run's data whose own troubles
 * end the trial alone (errors still end the run). */
void hg_set_verbose(int level);

/* What the global flag --plan does in this module, for its --help; by
 * default it prints the memory the run needs and has. */
void hg_describe_plan(const char *description);

#endif
