/* Points of height as a reference or as check points: read from a CSV
 * table, a vector layer of points or an ICESat-2 ATL06 file, moved into
 * the coordinate system of the run's grid, and kept by track in
 * along-track order. */
#ifndef RUN_POINTS_H
#define RUN_POINTS_H

#include <stdint.h>

#include "report.h"

/* What names a points file: its path, the columns (points_columns=, or
 * NULL) and its coordinate system (points_crs=, or NULL); the option names
 * for the messages. */
struct points_request {
    const char *path;
    const char *columns;
    const char *crs;
    const char *option;
};

/* The points in the grid's system: entry k has x, y, z and its track;
 * tracks are numbered from 0 and each one's points lie together, in
 * along-track order. */
struct point_set {
    double *x, *y, *z;
    int32_t *track;
    int64_t count;
    int32_t tracks;
    /* what reading left out, by reason */
    int64_t records;   /* read from the file, kept or not */
    int64_t flagged;   /* a quality flag set */
    int64_t no_height; /* without a finite position or height */
    int64_t not_moved; /* no position in the grid's system */
    char format[32];   /* "CSV", "ATL06" or the vector driver's name */
    char crs[128];     /* the points' own system, as a label */
};

/* How the points were read, one record per point before their move into
 * the grid's system; the readers fill it. track_key: the track's key, any
 * numbers that tell tracks apart, or all -1 when the file tells none. */
struct raw_points {
    double *x, *y, *z;
    int64_t *track_key;
    int64_t count, room;
    int64_t records, flagged, no_height;
    char format[32];
    char crs_wkt[2048]; /* the points' system, "" when the file gives none */
    int geographic_order; /* 1: x is the longitude, as in ATL06 */
};

void raw_points_put(struct raw_points *raw, double x, double y, double z, int64_t track_key);
void raw_points_free(struct raw_points *raw);

/* points_atl06.cpp: nonzero when path is an HDF5 file. */
int points_file_is_hdf5(const char *path);
void read_atl06_points(const struct points_request *req, struct raw_points *raw);

/* points_table.cpp: a CSV table or any vector layer of points. */
void read_table_points(const struct points_request *req, struct raw_points *raw);

/* points.cpp: the points of req in the system grid_wkt ("" for a grid
 * without one: the points are taken as they are). A file without one
 * usable point is a fatal error that names it and the reasons. */
void read_points(const struct points_request *req, const char *grid_wkt, struct point_set *set);
void free_points(struct point_set *set);

/* points_report.cpp */

/* The record's part key ("points", "check_points"): the file, its format
 * and system, the records read and what reading left out, by reason. */
void record_point_source(const char *key, const struct points_request *req,
                         const struct point_set *set);

/* The height difference at check points, before and after, each NaN where
 * the surface has no value. */
struct check_figures {
    struct dh_stats before, after;
    int64_t points; /* read and kept */
};

/* The figures of n differences before and after (both arrays are
 * reordered), into the record's part "check_points". */
void check_points_figures(double *before, double *after, int64_t n, int threads,
                          struct check_figures *f);

/* The summary lines of the check points. */
void print_check_points(const struct check_figures *f);

#endif
