/* Core library of the host GIS: module declaration, command-line parser,
 * messages, allocation, mapset lookup and thread count. */
#ifndef HOSTGIS_GIS_H
#define HOSTGIS_GIS_H

#include <stddef.h>

#define HOSTGIS_VERSION_STRING "hostgis-1"

/* Option type codes. */
#define TYPE_INTEGER 1
#define TYPE_DOUBLE 2
#define TYPE_STRING 3

#define NO 0
#define YES 1

/* Standard option roles for G_define_standard_option. */
enum standard_option {
    STD_OPT_RASTER_INPUT = 13,  /* key "input", required raster map */
    STD_OPT_RASTER_OUTPUT = 15, /* key "output", required new raster map */
    STD_OPT_FILE_INPUT = 49,    /* key "input", optional file to read */
    STD_OPT_FILE_OUTPUT = 51,   /* key "output", optional file to write */
    STD_OPT_THREADS = 67,       /* key "threads", thread count */
    STD_OPT_MEMORY = 68         /* key "memory", megabytes a run may take */
};

struct GModule {
    const char *label;
    const char *description;
};

struct Option {
    const char *key;
    int type;                /* TYPE_INTEGER, TYPE_DOUBLE, TYPE_STRING */
    int required;            /* YES or NO */
    const char *options;     /* allowed values, comma-separated; for a number also a
                              * range "LOW-HIGH" or "LOW-" (no upper bound); or NULL */
    const char *answer;      /* default before parsing, answer after */
    const char *description;
    int role;                /* standard role, or 0 */
    int given;               /* nonzero when the answer came from the command line */
    struct Option *next;     /* definition order, owned by the library */
};

struct Flag {
    char key;
    char answer;             /* nonzero when given */
    const char *description;
    struct Flag *next;
};

void G__gisinit(const char *version, const char *pgm);
#define G_gisinit(pgm) G__gisinit(HOSTGIS_VERSION_STRING, (pgm))

struct GModule *G_define_module(void);
void G_add_keyword(const char *keyword);
struct Option *G_define_option(void);
struct Option *G_define_standard_option(int role);
struct Flag *G_define_flag(void);
int G_parser(int argc, char **argv);

const char *G_gettext(const char *domain, const char *text) __attribute__((format_arg(2)));
/* Every user-facing text goes through this macro: its messages are those of
 * the "orvanemods" domain. */
#define _(text) G_gettext("orvanemods", (text))

void G_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void G_verbose_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void G_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void G_fatal_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void *G__malloc(const char *file, int line, size_t n);
void *G__calloc(const char *file, int line, size_t m, size_t n);
void G_free(void *p);
#define G_malloc(n) G__malloc(__FILE__, __LINE__, (n))
#define G_calloc(m, n) G__calloc(__FILE__, __LINE__, (m), (n))

const char *G_mapset(void);
const char *G_find_raster2(const char *name, const char *mapset);
int G_get_overwrite(void);

/* Sets the team size of later OpenMP loops, and the threads GDAL decodes
 * and encodes map blocks on, from a thread-count option: 0 = all
 * processors, negative = all but that many (at least 1). */
int G_set_omp_num_threads(const struct Option *opt);

#endif
