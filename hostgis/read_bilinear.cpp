/* Reading a region row through the positions of its cells: the bilinear
 * interpolation of the 2 x 2 map cells around each position (continuous
 * values off the region's grid lines or in another system), or the map
 * cell nearest to it (other values of a map in another system), from the
 * map rows held; null where a position falls outside the map or a cell it
 * takes is null. */
#include <limits.h>
#include <math.h>

#include "internal.h"
#include "raster.h"
#include "read_internal.h"

/* ---- the cells around a position ---- */

/* The cells of an axis of n cells that position f lies between: i0 and
 * i1 = i0 + 1 with the weight t of i1, or i1 = i0 when f falls on a cell
 * centre. False when the pair is not inside the map. */
static inline int pair_around(double f, int n, int *i0, int *i1, double *t)
{
    if (!(f >= 0.0 && f <= (double)(n - 1)))
        return 0;
    const double first = floor(f);
    *i0 = (int)first;
    *t = f - first;
    *i1 = *t > 0.0 ? *i0 + 1 : *i0;
    return 1;
}

/* The cell of an axis of n cells whose centre is nearest to position f,
 * or -1 outside the map. */
static inline int nearest_of(double f, int n)
{
    const double i = floor(f + 0.5);
    if (!(i >= 0.0) || i >= (double)n)
        return -1;
    return (int)i;
}

int rows_needed(const map_slot &s, int cols, int *lo, int *hi)
{
    const double *fc = columns_of_row(s);
    *lo = INT_MAX;
    *hi = -1;
    for (int c = 0; c < cols; c++) {
        int r0, r1, c0, c1;
        double t;
        if (s.bilinear) {
            if (!pair_around(fc[c], s.map_cols, &c0, &c1, &t) ||
                !pair_around(s.at_row[(size_t)c], s.map_rows, &r0, &r1, &t))
                continue;
        }
        else {
            if (nearest_of(fc[c], s.map_cols) < 0 ||
                (r0 = nearest_of(s.at_row[(size_t)c], s.map_rows)) < 0)
                continue;
            r1 = r0;
        }
        if (r0 < *lo)
            *lo = r0;
        if (r1 > *hi)
            *hi = r1;
    }
    return *hi >= 0;
}

/* ---- reading through positions: bilinear, or the nearest cell of a
 * map in another system ---- */

/* Map cell (r, c) among the rows held, NaN when null. */
template <typename T>
static inline double held_cell(const map_slot &s, const T *held, int test_nodata, int r, int c)
{
    const size_t k = (size_t)(r - s.chunk_first) * (size_t)s.map_cols + (size_t)c;
    const double v = (double)held[k];
    if ((test_nodata && is_nodata(s, v)) || (s.mask_band && s.chunk_mask[k] == 0))
        return NAN;
    return v;
}

/* a and b weighted 1 - t and t; a alone at t = 0, where b is no
 * neighbour. */
static inline double blend(double a, double b, double t)
{
    return t > 0.0 ? (1.0 - t) * a + t * b : a;
}

/* Each region cell: the bilinear interpolation of the 2 x 2 map cells
 * around its position, null when one of them is. */
template <typename T>
static void bilinear_cells(const map_slot &s, const T *held, double *buf, int cols)
{
    const double *fc = columns_of_row(s);
    const int test_nodata = tests_nodata(s);
    for (int c = 0; c < cols; c++) {
        int c0, c1, r0, r1;
        double t, u;
        if (!pair_around(fc[c], s.map_cols, &c0, &c1, &t) ||
            !pair_around(s.at_row[(size_t)c], s.map_rows, &r0, &r1, &u)) {
            buf[c] = NAN;
            continue;
        }
        const double top = blend(held_cell(s, held, test_nodata, r0, c0),
                                 held_cell(s, held, test_nodata, r0, c1), t);
        const double bottom = u > 0.0 ? blend(held_cell(s, held, test_nodata, r1, c0),
                                              held_cell(s, held, test_nodata, r1, c1), t)
                                      : top;
        buf[c] = blend(top, bottom, u);
    }
}

/* Each region cell: the map cell whose centre is nearest to its
 * position. */
template <typename T>
static void nearest_cells(const map_slot &s, const T *held, double *buf, int cols)
{
    const double *fc = columns_of_row(s);
    const int test_nodata = tests_nodata(s);
    for (int c = 0; c < cols; c++) {
        const int mc = nearest_of(fc[c], s.map_cols);
        const int mr = nearest_of(s.at_row[(size_t)c], s.map_rows);
        buf[c] = mc < 0 || mr < 0 ? NAN : held_cell(s, held, test_nodata, mr, mc);
    }
}

void read_through_positions(map_slot &s, const struct Cell_head *w, int row, double *buf)
{
    positions_of_row(s, w, row);
    int lo, hi;
    if (!rows_needed(s, w->cols, &lo, &hi)) {
        for (int c = 0; c < w->cols; c++)
            buf[c] = NAN;
        return;
    }
    fetch_rows(s, lo, hi);
    if (s.chunk_is_float) {
        if (s.bilinear)
            bilinear_cells(s, s.chunk_f.data(), buf, w->cols);
        else
            nearest_cells(s, s.chunk_f.data(), buf, w->cols);
    }
    else {
        if (s.bilinear)
            bilinear_cells(s, s.chunk_d.data(), buf, w->cols);
        else
            nearest_cells(s, s.chunk_d.data(), buf, w->cols);
    }
}

