/* Sub-cell samplers (nearest, bilinear, bicubic) at a map position, and the
 * warp of the moving surface by a transform, a whole row at a time. */
#include <math.h>
#include <string.h>

#include "hg_memory.h"
#include "nkcoreg.h"
#include "hg_grid.h"

/* floor(v) as an int. NaN and floors beyond the int range give false, so
 * far positions can never wrap back into the grid. */
static inline bool floor_to_int(double v, int *out)
{
    // The test is written as a negated range so that NaN, which fails every comparison, is turned
    // away too. It must come before the cast, as converting a double beyond the int range is
    // undefined.
    if (!(v >= -2147483648.0 && v < 2147483648.0))
        return false;
    // The cast cuts toward zero, which is one too high for negative fractions: -0.3 becomes 0, is
    // found greater than v and is lowered to -1, while -2.0 stays -2.
    int t = (int)v;
    if ((double)t > v)
        t -= 1;
    *out = t;
    return true;
}

static inline const double *cell_at(const double *values,
                                    const struct grid_info *grid, int row,
                                    int col)
{
    // The row is widened before the product, since 50000 rows of 50000 columns already exceed an
    // int. Nothing is checked here; callers test row and col first.
    return values + (int64_t)row * grid->cols + col;
}

static inline double nearest_at(const double *values,
                                const struct grid_info *grid, double fcol,
                                double frow)
{
    int col, row;
    // Halves round up, so a position of -0.5 still belongs to column 0, while cols - 0.5 gives
    // cols and is outside.
    if (!floor_to_int(fcol + 0.5, &col) || !floor_to_int(frow + 0.5, &row))
        return nk_nan;
    if (col < 0 || row < 0 || col >= grid->cols || row >= grid->rows)
        return nk_nan;
    return *cell_at(values, grid, row, col);
}

double nearest_sample_xy(const double *values, const struct grid_info *grid,
                         double x, double y)
{
    return nearest_at(values, grid, hg_fractional_col(grid, x),
                      hg_fractional_row(grid, y));
}

/* The 2 x 2 block needs rows r0 and r0 + 1 (and likewise columns) inside
 * the grid; the tests avoid forming r0 + 1. */
static inline bool bilinear_start(double f, int count, int *start, double *t)
{
    int c0;
    // With 10 columns c0 may run from 0 to 8. A position exactly on the last column, 9.0, is
    // outside, although its right neighbour would have weight 0.
    if (!floor_to_int(f, &c0) || c0 < 0 || c0 >= count - 1)
        return false;
    *start = c0;
    *t = f - (double)c0;
    // On success t lies in [0, 1): the share of the second line of the pair.
    return true;
}

// top_left must come from starts that bilinear_start accepted on both axes, because the cells to
// the right and below are read without a test.
static inline double bilinear_block(const double *top_left,
                                    const struct grid_info *grid, double tx,
                                    double ty)
{
    const double z00 = top_left[0];
    const double z01 = top_left[1];
    const double z10 = top_left[grid->cols];
    const double z11 = top_left[grid->cols + 1];
    // One null among the four makes the result null, even where its weight is 0; nothing is filled
    // in from the remaining cells.
    if (isnan(z00) || isnan(z01) || isnan(z10) || isnan(z11))
        return nk_nan;
    // With 10 and 20 above, 30 and 40 below, tx 0.25 and ty 0.5, top is 12.5, bottom is 32.5 and
    // the result 22.5.
    const double top = (1.0 - tx) * z00 + tx * z01;
    const double bottom = (1.0 - tx) * z10 + tx * z11;
    return (1.0 - ty) * top + ty * bottom;
}

// The cubic convolution kernel with a = -0.5. It is 1 at distance 0 and 0 at 1 and 2, so a
// position on a cell centre returns that cell's value. Halfway between cells the four weights are
// -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1.
double cubic_weight(double t)
{
    const double a = -0.5;
    // Only the distance counts, so callers may pass the difference with either sign.
    t = fabs(t);
    if (t <= 1.0)
        return (((a + 2.0) * t * t * t) - ((a + 3.0) * t * t)) + 1.0;
    if (t < 2.0)
        return (((a * t * t * t) - (5.0 * a * t * t)) + 8.0 * a * t) - 4.0 * a;
    return 0.0;
}

/* The 4 x 4 window needs cells start - 1 to start + 2 inside the grid; the
 * weights of its four lines are cubic_weight(line - f). */
static inline bool bicubic_start(double f, int count, int *start, double *w)
{
    int c0;
    // With 10 lines c0 may run from 1 to 7, the windows then being 0 to 3 up to 6 to 9. An axis of
    // fewer than 4 lines has no start that passes.
    if (!floor_to_int(f, &c0) || c0 < 1 || c0 > count - 3)
        return false;
    // For f = 5.25 the lines are 4 to 7, at -1.25, -0.25, 0.75 and 1.75 from the position.
    for (int i = 0; i < 4; i++)
        w[i] = cubic_weight((double)(c0 - 1 + i) - f);
    *start = c0;
    return true;
}

static inline double bicubic_window(const double *top_left,
                                    const struct grid_info *grid,
                                    const double *wx, const double *wy)
{
    double sum = 0.0;
    double wsum = 0.0;
    for (int j = 0; j < 4; j++) {
        const double *line = top_left + (int64_t)j * grid->cols;
        for (int i = 0; i < 4; i++) {
            const double w = wx[i] * wy[j];
            const double v = line[i];
            // A single null in the 16 cells gives null, so holes and their surroundings grow wider
            // in a bicubic warp than in a bilinear one.
            if (isnan(v))
                return nk_nan;
            sum += w * v;
            wsum += w;
        }
    }
    // The weights add up to 1 but for rounding, and dividing by their sum takes that rounding out.
    // The test keeps the division from a zero sum.
    if (wsum == 0.0)
        return nk_nan;
    return sum / wsum;
}

static inline double bicubic_at(const double *values,
                                const struct grid_info *grid, double fcol,
                                double frow)
{
    int c0, r0;
    double wx[4], wy[4];
    if (!bicubic_start(frow, grid->rows, &r0, wy)
        || !bicubic_start(fcol, grid->cols, &c0, wx))
        return nk_nan;
    // The window begins one row and one column before the start cell, matching the order of the
    // weights.
    return bicubic_window(cell_at(values, grid, r0 - 1, c0 - 1), grid, wx, wy);
}

double bicubic_sample_xy(const double *values, const struct grid_info *grid,
                         double x, double y)
{
    return bicubic_at(values, grid, hg_fractional_col(grid, x),
                      hg_fractional_row(grid, y));
}

enum interp_method interp_method_from_name(const char *interp)
{
    if (strcmp(interp, "nearest") == 0)
        return INTERP_NEAREST;
    if (strcmp(interp, "bicubic") == 0)
        return INTERP_BICUBIC;
    // Every other name falls to bilinear, a misspelt one included; no error is raised here.
    return INTERP_BILINEAR;
}

// The name is compared again on each call, which suits single positions; the row warps take the
// method already resolved.
double sample_xy(const double *values, const struct grid_info *grid, double x,
                 double y, const char *interp)
{
    const double fcol = hg_fractional_col(grid, x);
    const double frow = hg_fractional_row(grid, y);
    switch (interp_method_from_name(interp)) {
    case INTERP_NEAREST:
        return nearest_at(values, grid, fcol, frow);
    case INTERP_BICUBIC:
        return bicubic_at(values, grid, fcol, frow);
    default:
        return bilinear_sample_xy(values, grid, x, y);
    }
}

static inline double lowered(double v, double dz)
{
    // dz is subtracted, so a positive dz lowers the surface: 105 with a dz of 2 becomes 103.
    return isnan(v) ? nk_nan : v - dz;
}

double warp_sfm_xy(const double *values, const struct grid_info *grid, double x,
                   double y, double dz, double dx, double dy, const char *interp)
{
    // The value for x, y is fetched from x + dx, y + dy, so the surface's features move the
    // opposite way: with dx = 10 they land 10 map units lower in x.
    return lowered(sample_xy(values, grid, x + dx, y + dy, interp), dz);
}

static inline double shifted_col(const struct grid_info *grid, int col, double dx)
{
    // The shift is added in map coordinates and then converted, just as warp_sfm_xy does at a cell
    // centre, so both reach the same fractional column.
    return hg_fractional_col(grid, hg_col_centre(grid, col) + dx);
}

static void fill_nan(double *out, int count)
{
    for (int i = 0; i < count; i++)
        out[i] = nk_nan;
}

/* The cells of a row a warp fills: every column in order when cols is
 * NULL, else count cells of the row given by column. */
struct row_cells {
    // Results go to out by place in this list, not by column: for columns 4 and 9, out[0] belongs
    // to column 4 and out[1] to column 9.
    const int32_t *cols;
    int count;
};

static inline int column_of(const struct row_cells *rc, int i)
{
    return rc->cols ? rc->cols[i] : i;
}

static void nearest_row(const double *values, const struct grid_info *grid,
                        const struct row_cells *rc, double frow, double dz, double dx,
                        double *out)
{
    int row;
    // All cells of the row share frow, so if the source row is outside, the whole output row is
    // null and no column needs a look.
    if (!floor_to_int(frow + 0.5, &row) || row < 0 || row >= grid->rows) {
        fill_nan(out, rc->count);
        return;
    }
    const double *line = cell_at(values, grid, row, 0);
    for (int i = 0; i < rc->count; i++) {
        int c;
        const double fcol = shifted_col(grid, column_of(rc, i), dx);
        // c is set only when floor_to_int succeeds, so that test stands first, and line[c] is read
        // only when inside is true.
        const bool inside = floor_to_int(fcol + 0.5, &c) && c >= 0 && c < grid->cols;
        out[i] = inside ? lowered(line[c], dz) : nk_nan;
    }
}

static void bilinear_row(const double *values, const struct grid_info *grid,
                         const struct row_cells *rc, double frow, double dz, double dx,
                         double *out)
{
    int r0;
    double ty;
    if (!bilinear_start(frow, grid->rows, &r0, &ty)) {
        fill_nan(out, rc->count);
        return;
    }
    // line is the upper row of the block; bilinear_block steps down by grid->cols, and
    // bilinear_start has already made sure of that lower row.
    const double *line = cell_at(values, grid, r0, 0);
    for (int i = 0; i < rc->count; i++) {
        int c0;
        double tx;
        const bool inside =
            bilinear_start(shifted_col(grid, column_of(rc, i), dx), grid->cols, &c0, &tx);
        out[i] = inside ? lowered(bilinear_block(line + c0, grid, tx, ty), dz) : nk_nan;
    }
}

static void bicubic_row(const double *values, const struct grid_info *grid,
                        const struct row_cells *rc, double frow, double dz, double dx,
                        double *out)
{
    int r0;
    double wy[4];
    if (!bicubic_start(frow, grid->rows, &r0, wy)) {
        fill_nan(out, rc->count);
        return;
    }
    // line starts at the window's first row, r0 - 1. The row weights wy serve every cell, while wx
    // is worked out anew for each.
    const double *line = cell_at(values, grid, r0 - 1, 0);
    for (int i = 0; i < rc->count; i++) {
        int c0;
        double wx[4];
        const bool inside =
            bicubic_start(shifted_col(grid, column_of(rc, i), dx), grid->cols, &c0, wx);
        out[i] = inside ? lowered(bicubic_window(line + (c0 - 1), grid, wx, wy), dz) : nk_nan;
    }
}

/* warp_sfm_xy at the cell centres of one row, through the same sampler
 * steps; the method is chosen and the row's part of the window is found
 * once per row instead of once per cell. */
static void warp_cells_of_row(const double *values, const struct grid_info *grid, int row,
                              const struct row_cells *rc, double dz, double dx, double dy,
                              enum interp_method method, double *out)
{
    const double y = hg_row_centre(grid, row);
    // The transform has no rotation, so one fractional row holds for every cell of the output row;
    // this is what lets it be computed once.
    const double frow = hg_fractional_row(grid, y + dy);
    switch (method) {
    case INTERP_NEAREST:
        nearest_row(values, grid, rc, frow, dz, dx, out);
        break;
    case INTERP_BICUBIC:
        bicubic_row(values, grid, rc, frow, dz, dx, out);
        break;
    default:
        bilinear_row(values, grid, rc, frow, dz, dx, out);
        break;
    }
}

/* Every cell of the row. */
void warp_row(const double *values, const struct grid_info *grid, int row,
              double dz, double dx, double dy, enum interp_method method,
              double *out)
{
    // A NULL list stands for all columns, so out must have room for grid->cols values.
    const struct row_cells rc = {NULL, grid->cols};
    warp_cells_of_row(values, grid, row, &rc, dz, dx, dy, method, out);
}

/* Only the count cells of the row listed in cols. */
void warp_row_cells(const double *values, const struct grid_info *grid, int row,
                    const int32_t *cols, int count, double dz, double dx, double dy,
                    enum interp_method method, double *out)
{
    // out needs only count values. Each entry is worked out by itself, so cols may be in any order
    // and may repeat.
    const struct row_cells rc = {cols, count};
    warp_cells_of_row(values, grid, row, &rc, dz, dx, dy, method, out);
}

// out must hold rows times cols values and be a separate buffer from values, because shifted rows
// are still read from the input while others are written.
void warp_grid(const double *values, const struct grid_info *grid, double dz,
               double dx, double dy, const char *interp, double *out)
{
    const enum interp_method method = interp_method_from_name(interp);
#pragma omp parallel for schedule(static)
    for (int row = 0; row < grid->rows; row++) {
        hg_work_check();
        // Each row fills its own slice of out, so the threads do not meet; the offset is formed in
        // 64 bits for large grids.
        warp_row(values, grid, row, dz, dx, dy, method, out + (int64_t)row * grid->cols);
    }
}
