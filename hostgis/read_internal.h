/* What the pieces of the reader share: the positions of region cells in a
 * map, the map rows held and the null rule (read.cpp), the positions of a
 * row's cells (read_warped.cpp), reading through them (read_bilinear.cpp)
 * and cell for cell (read_on_grid.cpp). The null rule is inline: it runs
 * once a cell. */
#ifndef HOSTGIS_READ_INTERNAL_H
#define HOSTGIS_READ_INTERNAL_H

#include <math.h>

#include <ogr_srs_api.h>

#include "internal.h"

/* ---- read.cpp ---- */

/* Map cell index that contains coordinate v along an axis starting at
 * origin with signed step, or -1 outside the map. */
int containing_cell(double v, double origin, double step, int n);

/* Fractional position along a map axis (whole at cell centres) of
 * coordinate v. */
double map_fraction(double v, double origin, double step);

double region_col_centre(const struct Cell_head *w, double col);
double region_row_centre(const struct Cell_head *w, int row);

/* Makes map rows lo to hi held, fetching from the block of row lo on when
 * they are not. */
void fetch_rows(map_slot &s, int lo, int hi);

inline int is_nodata(const map_slot &s, double v)
{
    if (s.float32_band)
        return (float)v == (float)s.nodata;
    return v == s.nodata;
}

/* NaN needs no test of its own: it stays NaN; a NaN nodata marker
 * therefore needs none either. */
inline int tests_nodata(const map_slot &s)
{
    return s.has_nodata && !isnan(s.nodata);
}

/* ---- read_warped.cpp ---- */

/* The region's system to the map's, both in east-north order. */
OGRCoordinateTransformationH region_to_map(const char *name, int region_crs, int map_crs);

/* The widest step that keeps interpolated positions within the tolerance
 * at the first, middle and last rows of the region. */
int choose_warp_step(const map_slot &s, const struct Cell_head *w);

/* Fractional map positions of every cell of region row `row` into at_col
 * and at_row: for a map of the region's system, its columns are the same
 * for every row. */
void positions_of_row(map_slot &s, const struct Cell_head *w, int row);

/* The column positions of the row positions_of_row filled. */
const double *columns_of_row(const map_slot &s);

/* Most map rows one region row needs, at rows spread over the region,
 * with a row to spare for the rows between them. */
int warped_span(map_slot &s, const struct Cell_head *w);

/* ---- read_bilinear.cpp ---- */

/* The map rows that region row's positions need, bilinear or nearest;
 * false when it needs none. */
int rows_needed(const map_slot &s, int cols, int *lo, int *hi);

void read_through_positions(map_slot &s, const struct Cell_head *w, int row, double *buf);

/* ---- read_on_grid.cpp ---- */

void read_map_row_into(map_slot &s, double *buf, int map_row, int cols);

#endif
