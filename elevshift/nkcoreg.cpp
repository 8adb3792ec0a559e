/* Numerical core of elevshift. Every routine here works on whole arrays
 * in memory; the arithmetic follows a fixed order of operations so that
 * results are reproducible to the last bit. */
#include "nkcoreg.h"

#include <math.h>
#include <string.h>

// Estimates the shift (dz, dx, dy) that aligns a moving height grid with a reference grid, from
// terrain predictors and robust least squares. compute_slope_aspect_pq supplies slope, p and q
// from the reference; solve_transform then picks stable cells once and alternates between fitting
// residuals in estimate_pass and resampling the moving surface in warp_grid until the increment is
// small. The working arrays live in solve_work, which begin_solve fills and end_solve releases.
// Null cells are NaN throughout, so samplers return NaN outside their support and the fit skips
// those cells.
static const double nk_nan = NAN;

double rad2deg(double angle)
{
    // Multiplying before dividing is part of the fixed order of operations; folding the two
    // constants into one factor could change the last bit.
    return (180.0 * angle) / 3.141592653589793;
}

/* Slope, aspect and predictors of one cell; NaN where undefined. */
struct terrain_cell {
    double slope;
    double aspect;
    double p;
    double q;
};

/* Horn's gradient of one 3 x 3 window (w[0..8] = NW, N, NE, W, C, E, SW,
 * S, SE) and the slope, aspect and predictors derived from it. A level
 * window keeps slope 0 and leaves aspect, p and q undefined. */
static struct terrain_cell horn_cell(const double *w, double res_ew, double res_ns)
{
    // The east column minus the west column, each weighted 1, 2, 1. The weights add up to 4 and
    // the columns lie two cells apart, hence the divisor of 8 cell widths.
    const double gx = (((2.0 * w[5] + w[2]) + w[8]) - ((2.0 * w[3] + w[0]) + w[6]))
                      / (8.0 * res_ew);
    // North minus south, so gy is positive where the ground rises northward.
    const double gy = (((2.0 * w[1] + w[0]) + w[2]) - ((2.0 * w[7] + w[6]) + w[8]))
                      / (8.0 * res_ns);
    const double s = atan(sqrt(gx * gx + gy * gy));
    struct terrain_cell cell = {rad2deg(s), nk_nan, nk_nan, nk_nan};
    // Without a gradient there is no downslope direction; atan2 would still return an angle for
    // two zeros, so the level case has to leave first.
    if (-gx == 0.0 && -gy == 0.0)
        return cell;

    // The negated gradient points downslope, and the angle runs counterclockwise from east. A
    // plane rising one unit per unit eastward has gx = 1 and gy = 0, so atan2(-0.0, -1.0) gives
    // minus pi, the next step lifts it to pi, and the aspect becomes 180 degrees with p = -1.
    double alpha = atan2(-gy, -gx);
    if (alpha < 0.0)
        alpha += 6.283185307179586;
    cell.aspect = rad2deg(alpha);
    // Apart from rounding, p equals -gx and q equals -gy. They are the factors by which a small
    // horizontal shift changes the height, which is what the fit regresses on.
    const double t = tan(s);
    cell.p = cos(alpha) * t;
    cell.q = sin(alpha) * t;
    return cell;
}

// The centre cell is tested too, although the gradient does not read it, so a null cell gets no
// slope even when its eight neighbours are defined.
static bool window_has_null(const double *w)
{
    bool null = false;
    for (int i = 0; i < 9; i++)
        null |= isnan(w[i]);
    return null;
}

/* Every cell gets its values exactly once: border cells and cells with a
 * null in their window are undefined, the rest follow Horn. aspect may be
 * NULL when the caller has no use for it. */
void compute_slope_aspect_pq(const struct raster_array *reference,
                             const struct grid_info *grid, double *slope,
                             double *aspect, double *p, double *q)
{
    const double *z = reference->values;
    const int rows = grid->rows;
    const int cols = grid->cols;
    const struct terrain_cell undefined = {nk_nan, nk_nan, nk_nan, nk_nan};

    for (int i = 0; i < rows; i++) {
        // The product is formed in 64 bits because rows times cols can exceed the int range on
        // large grids.
        const int64_t row_start = (int64_t)i * cols;
        const bool border_row = i == 0 || i >= rows - 1;
        for (int j = 0; j < cols; j++) {
            const int64_t c = row_start + j;
            struct terrain_cell cell = undefined;
            // This test must come before the window is read: on a border cell the neighbour
            // indices would leave the array or wrap into an adjacent row.
            if (!border_row && j != 0 && j < cols - 1) {
                const int64_t n = c - cols;
                const int64_t s = c + cols;
                const double w[9] = {z[n - 1], z[n], z[n + 1], z[c - 1], z[c],
                                     z[c + 1], z[s - 1], z[s], z[s + 1]};
                if (!window_has_null(w))
                    cell = horn_cell(w, grid->res_ew, grid->res_ns);
            }
            slope[c] = cell.slope;
            if (aspect)
                aspect[c] = cell.aspect;
            p[c] = cell.p;
            q[c] = cell.q;
        }
    }
}

/* floor(v) as an int. NaN and floors beyond the int range give false, so
 * far positions can never wrap back into the grid. */
static inline bool floor_to_int(double v, int *out)
{
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected as well. Converting an out-of-range double to int would be undefined behaviour.
    if (!(v >= -2147483648.0 && v < 2147483648.0))
        return false;
    // The cast truncates toward zero, so negative fractions need a correction: -0.5 becomes 0,
    // which is greater than -0.5, and is lowered to -1. The lower bound above keeps that decrement
    // from overflowing.
    int t = (int)v;
    if ((double)t > v)
        t -= 1;
    *out = t;
    return true;
}

// Performs no bounds check; callers pass a row and column they have already tested against the
// grid.
static inline const double *cell_at(const double *values,
                                    const struct grid_info *grid, int row,
                                    int col)
{
    return values + (int64_t)row * grid->cols + col;
}

static inline double nearest_at(const double *values,
                                const struct grid_info *grid, double fcol,
                                double frow)
{
    int col, row;
    // Whole fractional positions stand for the cells themselves, so adding 0.5 before the floor
    // rounds to the closest one, with ties going up: 1.5 selects cell 2, while -0.6 gives -1 and
    // is rejected by the bounds test.
    if (!floor_to_int(fcol + 0.5, &col) || !floor_to_int(frow + 0.5, &row))
        return nk_nan;
    if (col < 0 || row < 0 || col >= grid->cols || row >= grid->rows)
        return nk_nan;
    return *cell_at(values, grid, row, col);
}

double nearest_sample_xy(const double *values, const struct grid_info *grid,
                         double x, double y)
{
    return nearest_at(values, grid, Rast_fractional_col(grid, x),
                      Rast_fractional_row(grid, y));
}

/* The 2 x 2 block needs rows r0 and r0 + 1 (and likewise columns) inside
 * the grid; the tests avoid forming r0 + 1. */
static inline bool bilinear_start(double f, int count, int *start, double *t)
{
    int c0;
    // With count 10, f = 8.9 starts at 8 with t = 0.9, but f = 9.0 is refused although its second
    // weight would be 0, because the block would read cell 10.
    if (!floor_to_int(f, &c0) || c0 < 0 || c0 >= count - 1)
        return false;
    *start = c0;
    *t = f - (double)c0;
    return true;
}

static inline double bilinear_block(const double *top_left,
                                    const struct grid_info *grid, double tx,
                                    double ty)
{
    const double z00 = top_left[0];
    const double z01 = top_left[1];
    const double z10 = top_left[grid->cols];
    const double z11 = top_left[grid->cols + 1];
    // One null corner voids the result, even a corner whose weight is 0; the block is not
    // reweighted over the remaining corners.
    if (isnan(z00) || isnan(z01) || isnan(z10) || isnan(z11))
        return nk_nan;
    const double top = (1.0 - tx) * z00 + tx * z01;
    const double bottom = (1.0 - tx) * z10 + tx * z11;
    return (1.0 - ty) * top + ty * bottom;
}

static inline double bilinear_at(const double *values,
                                 const struct grid_info *grid, double fcol,
                                 double frow)
{
    int c0, r0;
    double tx, ty;
    if (!bilinear_start(fcol, grid->cols, &c0, &tx)
        || !bilinear_start(frow, grid->rows, &r0, &ty))
        return nk_nan;
    return bilinear_block(cell_at(values, grid, r0, c0), grid, tx, ty);
}

double bilinear_sample_xy(const double *values, const struct grid_info *grid,
                          double x, double y)
{
    return bilinear_at(values, grid, Rast_fractional_col(grid, x),
                       Rast_fractional_row(grid, y));
}

// Cubic convolution kernel: 1 at distance 0, 0 at distances 1 and 2, and slightly negative between
// them. A point halfway between two cells gets the weights -0.0625, 0.5625, 0.5625 and -0.0625,
// which add up to 1.
double cubic_weight(double t)
{
    const double a = -0.5;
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
    // With count 10, the start may run from 1 to 7, so the last line read is 9. Fewer than four
    // cells leave no valid start.
    if (!floor_to_int(f, &c0) || c0 < 1 || c0 > count - 3)
        return false;
    for (int i = 0; i < 4; i++)
        w[i] = cubic_weight((double)(c0 - 1 + i) - f);
    *start = c0;
    return true;
}

// top_left is the cell one row above and one column left of the start. Dividing by the summed
// weights removes the rounding error in their total, and a single null among the sixteen cells
// voids the sample.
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
            if (isnan(v))
                return nk_nan;
            sum += w * v;
            wsum += w;
        }
    }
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
    return bicubic_window(cell_at(values, grid, r0 - 1, c0 - 1), grid, wx, wy);
}

double bicubic_sample_xy(const double *values, const struct grid_info *grid,
                         double x, double y)
{
    return bicubic_at(values, grid, Rast_fractional_col(grid, x),
                      Rast_fractional_row(grid, y));
}

// Any name other than the two tested falls back to bilinear without a message, so a misspelt
// method is not reported here. The name must not be null.
enum interp_method interp_method_from_name(const char *interp)
{
    if (strcmp(interp, "nearest") == 0)
        return INTERP_NEAREST;
    if (strcmp(interp, "bicubic") == 0)
        return INTERP_BICUBIC;
    return INTERP_BILINEAR;
}

double sample_xy(const double *values, const struct grid_info *grid, double x,
                 double y, const char *interp)
{
    const double fcol = Rast_fractional_col(grid, x);
    const double frow = Rast_fractional_row(grid, y);
    switch (interp_method_from_name(interp)) {
    case INTERP_NEAREST:
        return nearest_at(values, grid, fcol, frow);
    case INTERP_BICUBIC:
        return bicubic_at(values, grid, fcol, frow);
    default:
        return bilinear_at(values, grid, fcol, frow);
    }
}

// A null sample comes back as nk_nan itself instead of as the result of arithmetic on a NaN.
static inline double lowered(double v, double dz)
{
    return isnan(v) ? nk_nan : v - dz;
}

// The warped height at a point is the moving surface read at the shifted position, minus dz.
// Shifts are in map units, since they are added before the conversion to rows and columns.
double warp_sfm_xy(const double *values, const struct grid_info *grid, double x,
                   double y, double dz, double dx, double dy, const char *interp)
{
    return lowered(sample_xy(values, grid, x + dx, y + dy, interp), dz);
}

static inline double shifted_col(const struct grid_info *grid, int col, double dx)
{
    // Goes through the map coordinate of the cell centre, as warp_sfm_xy does for a point, rather
    // than adding dx divided by the cell width to col, which could round differently and select
    // another cell.
    return Rast_fractional_col(grid, Rast_col_centre(grid, col) + dx);
}

static void fill_nan(double *out, int count)
{
    for (int i = 0; i < count; i++)
        out[i] = nk_nan;
}

static void nearest_row(const double *values, const struct grid_info *grid,
                        double frow, double dz, double dx, double *out)
{
    int row;
    // dy moves the whole row by the same amount, so when the source row falls outside the grid no
    // column can have a value.
    if (!floor_to_int(frow + 0.5, &row) || row < 0 || row >= grid->rows) {
        fill_nan(out, grid->cols);
        return;
    }
    const double *line = cell_at(values, grid, row, 0);
    for (int col = 0; col < grid->cols; col++) {
        int c;
        const double fcol = shifted_col(grid, col, dx);
        // The order of the tests matters: c is set only when floor_to_int succeeds.
        const bool inside = floor_to_int(fcol + 0.5, &c) && c >= 0 && c < grid->cols;
        out[col] = inside ? lowered(line[c], dz) : nk_nan;
    }
}

static void bilinear_row(const double *values, const struct grid_info *grid,
                         double frow, double dz, double dx, double *out)
{
    int r0;
    double ty;
    if (!bilinear_start(frow, grid->rows, &r0, &ty)) {
        fill_nan(out, grid->cols);
        return;
    }
    // Only the upper row's start is kept; bilinear_block reaches the lower row by stepping one
    // grid width further.
    const double *line = cell_at(values, grid, r0, 0);
    for (int col = 0; col < grid->cols; col++) {
        int c0;
        double tx;
        const bool inside = bilinear_start(shifted_col(grid, col, dx), grid->cols, &c0, &tx);
        out[col] = inside ? lowered(bilinear_block(line + c0, grid, tx, ty), dz) : nk_nan;
    }
}

static void bicubic_row(const double *values, const struct grid_info *grid,
                        double frow, double dz, double dx, double *out)
{
    int r0;
    double wy[4];
    if (!bicubic_start(frow, grid->rows, &r0, wy)) {
        fill_nan(out, grid->cols);
        return;
    }
    // Starts one row above r0, matching wy[0]; the step back of one column is applied per cell
    // below.
    const double *line = cell_at(values, grid, r0 - 1, 0);
    for (int col = 0; col < grid->cols; col++) {
        int c0;
        double wx[4];
        const bool inside = bicubic_start(shifted_col(grid, col, dx), grid->cols, &c0, wx);
        out[col] = inside ? lowered(bicubic_window(line + (c0 - 1), grid, wx, wy), dz) : nk_nan;
    }
}

/* warp_sfm_xy at every cell centre of one row, through the same sampler
 * steps; the method is chosen and the row's part of the window is found
 * once per row instead of once per cell. */
void warp_row(const double *values, const struct grid_info *grid, int row,
              double dz, double dx, double dy, enum interp_method method,
              double *out)
{
    const double y = Rast_row_centre(grid, row);
    const double frow = Rast_fractional_row(grid, y + dy);
    switch (method) {
    case INTERP_NEAREST:
        nearest_row(values, grid, frow, dz, dx, out);
        break;
    case INTERP_BICUBIC:
        bicubic_row(values, grid, frow, dz, dx, out);
        break;
    default:
        bilinear_row(values, grid, frow, dz, dx, out);
        break;
    }
}

// out must not overlap values, because later cells still read source heights from anywhere the
// shift points to. It must hold one entry per grid cell.
void warp_grid(const double *values, const struct grid_info *grid, double dz,
               double dx, double dy, const char *interp, double *out)
{
    const enum interp_method method = interp_method_from_name(interp);
    for (int row = 0; row < grid->rows; row++)
        warp_row(values, grid, row, dz, dx, dy, method,
                 out + (int64_t)row * grid->cols);
}

bool base_valid(const struct raster_array *moving,
                const struct raster_array *reference, const unsigned char *mask,
                const double *slope, const double *p, const double *q,
                int64_t index, double slope_min, double slope_max)
{
    if (mask[index] == 0)
        return false;
    if (isnan(moving->values[index]) || isnan(reference->values[index]))
        return false;
    // Level cells have slope 0 but undefined p and q, so they drop out here even when slope_min is
    // 0.
    if (isnan(slope[index]) || isnan(p[index]) || isnan(q[index]))
        return false;
    // Both bounds are inclusive and in degrees, the unit rad2deg gives the slope.
    if (slope[index] < slope_min || slope[index] > slope_max)
        return false;
    return true;
}

// stable_cells needs room for every grid cell, the case where none is rejected. Indices are stored
// in ascending order, and the later sums follow that order, which keeps their rounding
// reproducible.
int64_t collect_stable_cells(const struct nk_inputs *in, double slope_min,
                             double slope_max, int64_t *stable_cells)
{
    const int64_t cells = Rast_grid_cells(in->grid);
    int64_t count = 0;
    for (int64_t i = 0; i < cells; i++)
        if (base_valid(in->moving, in->reference, in->mask, in->slope, in->p,
                       in->q, i, slope_min, slope_max))
            stable_cells[count++] = i;
    return count;
}

/* A residual that is not finite can only come from an infinite height; it
 * would turn every sum, and so the whole transform, into NaN. */
bool nk_residual(const double *warped, const struct raster_array *reference,
                 const double *p, const double *q, int64_t index,
                 const struct clip_state *clip, double *residual)
{
    const double w = warped[index];
    if (isnan(w))
        return false;
    // A null reference height makes r NaN, so the finite test below rejects that as well as
    // infinities.
    const double r = w - reference->values[index];
    if (!isfinite(r))
        return false;
    if (clip->clip_on) {
        // The misfit is grouped exactly as in fit_spread, so a cell is judged on the same rounded
        // value from which the threshold was derived. A misfit equal to the threshold is kept.
        const double e =
            r - ((p[index] * clip->clip_dx + clip->clip_dz) + q[index] * clip->clip_dy);
        if (fabs(e) > clip->clip_threshold)
            return false;
    }
    *residual = r;
    return true;
}

void accumulate_fit_sums(const struct nk_inputs *in, const double *warped,
                         const int64_t *stable_cells, int64_t count,
                         const struct clip_state *clip, struct fit_sums *sums)
{
    struct fit_sums s = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int64_t k = 0; k < count; k++) {
        const int64_t i = stable_cells[k];
        double r;
        // The set of contributing cells is decided anew on each call, so a cell clipped by one fit
        // can return under the next clip state.
        if (!nk_residual(warped, in->reference, in->p, in->q, i, clip, &r))
            continue;
        const double p = in->p[i];
        const double q = in->q[i];
        s.n += 1.0;
        s.sp += p;
        s.sq += q;
        s.spp += p * p;
        s.sqq += q * q;
        s.spq += p * q;
        s.sr += r;
        s.srp += r * p;
        s.srq += r * q;
    }
    *sums = s;
}

/* Population standard deviation, by Welford's method, of the misfit of
 * the fit (a, b, c) over the cells the clip state accepts; NaN when none. */
double fit_spread(const struct nk_inputs *in, const double *warped,
                  const int64_t *stable_cells, int64_t count,
                  const struct clip_state *clip, double a, double b, double c)
{
    double n = 0.0;
    double mean = 0.0;
    double m2 = 0.0;
    for (int64_t k = 0; k < count; k++) {
        const int64_t i = stable_cells[k];
        double r;
        if (!nk_residual(warped, in->reference, in->p, in->q, i, clip, &r))
            continue;
        // Cells are selected by the clip state of the previous fit, but their misfit is measured
        // from the new fit a, b, c.
        const double e = r - ((in->p[i] * b + a) + in->q[i] * c);
        n += 1.0;
        // The order is essential: d uses the mean before this value and the product below uses the
        // mean after it. For 1 and then 3, the mean goes from 1 to 2 and m2 from 0 to 2, giving
        // sqrt(2 / 2) = 1.
        const double d = e - mean;
        mean += d / n;
        m2 += (e - mean) * d;
    }
    return n > 0.0 ? sqrt(m2 / n) : nk_nan;
}

double det3(const double m[9])
{
    const double t1 = m[0] * (m[4] * m[8] - m[5] * m[7]);
    const double t2 = m[1] * (m[3] * m[8] - m[5] * m[6]);
    const double t3 = m[2] * (m[3] * m[7] - m[4] * m[6]);
    return (t1 - t2) + t3;
}

// Works on a copy with one column replaced by the right-hand side, the numerator of Cramer's rule,
// so m stays intact for the next unknown.
static double det3_with_column(const double m[9], int column,
                               const double rhs[3])
{
    double r[9];
    memcpy(r, m, sizeof(r));
    for (int i = 0; i < 3; i++)
        r[3 * i + column] = rhs[i];
    return det3(r);
}

// Solves the least-squares system of r = a + b * p + c * q. The matrix is symmetric and stored row
// by row, and a, b and c are each a ratio of determinants over the same d.
void solve_normal_equations(double n, double sp, double sq, double spp,
                            double spq, double sqq, double sr, double srp,
                            double srq, double *a, double *b, double *c)
{
    const double m[9] = {n, sp, sq, sp, spp, spq, sq, spq, sqq};
    const double rhs[3] = {sr, srp, srq};
    const double d = det3(m);
    // The divisions below rely on this error ending the run. The determinant vanishes when p and q
    // do not vary independently, for example when the cells share one slope and aspect.
    if (fabs(d) < 1e-12)
        G_fatal_error(_("Normal equation matrix is near-singular; check mask/slope range."));
    *a = det3_with_column(m, 0, rhs) / d;
    *b = det3_with_column(m, 1, rhs) / d;
    *c = det3_with_column(m, 2, rhs) / d;
}

/* A fit depends on nothing but the clip state it starts from, so once a
 * state comes back every later fit repeats with that period, and whole
 * periods can be skipped without changing a bit of the result: a huge
 * iters then costs no more than the few fits before the cycle closes. The
 * period is found by Brent's method. Ordinary counts run every fit, so that
 * the verbose report still shows one threshold per fit. */
static const int64_t FITS_ALWAYS_RUN = 1000;

// Compares bits, not values, since only an identical state guarantees an identical next fit.
// Copying the fields into arrays keeps the padding bytes of the struct out of the comparison;
// clip_on is left out because next and saved states both have it set.
static bool same_clip(const struct clip_state *a, const struct clip_state *b)
{
    const double x[4] = {a->clip_dz, a->clip_dx, a->clip_dy, a->clip_threshold};
    const double y[4] = {b->clip_dz, b->clip_dx, b->clip_dy, b->clip_threshold};
    return memcmp(x, y, sizeof x) == 0;
}

// Returns how many of the remaining fits can be skipped, a whole multiple of the period. For
// states A, B, C, B the first call saves A, the second saves B and raises power to 2, and the
// fourth matches B at distance 2; with 100001 fits remaining it returns 100000.
int64_t cycles_to_skip(struct clip_cycle *cycle, const struct clip_state *next,
                       int64_t remaining)
{
    cycle->distance++;
    if (cycle->have_saved && same_clip(next, &cycle->saved))
        return remaining < FITS_ALWAYS_RUN ? 0 : remaining / cycle->distance * cycle->distance;
    // The saved state is replaced after 1, 2, 4 and so on further states, so it eventually lies
    // inside the cycle with a search length that covers the period.
    if (!cycle->have_saved || cycle->distance == cycle->power) {
        if (cycle->have_saved)
            cycle->power *= 2;
        cycle->saved = *next;
        cycle->have_saved = true;
        cycle->distance = 0;
    }
    return 0;
}

/* One pass's increment, refitted with sigma clipping up to iters times.
 * False when a later pass has run out of stable cells. */
bool estimate_pass(const struct nk_inputs *in, const struct solve_work *work,
                   const struct solve_settings *set, int k, double *a,
                   double *b, double *c)
{
    struct clip_state clip = {false, 0.0, 0.0, 0.0, 0.0};
    struct clip_cycle cycle = {{false, 0.0, 0.0, 0.0, 0.0}, false, 1, 0};
    double ia = 0.0, ib = 0.0, ic = 0.0;

    // Runs up to iters + 1 fits: one without clipping, then one per threshold. With iters 0 the
    // unclipped fit is the result. The 64-bit counter leaves room for the skip added to it below.
    for (int64_t l = 0; l <= set->iters; l++) {
        struct fit_sums s;
        accumulate_fit_sums(in, work->warped_sfm, work->stable_cells,
                            work->stable_count, &clip, &s);
        // Three unknowns need more than three cells for a misfit to remain. Clipping can bring the
        // count down to this too, and then the pass returns without its outputs, even if an
        // earlier fit in it succeeded.
        if (s.n <= 3.0) {
            if (k == 0)
                G_fatal_error(_("Not enough valid pixels in mask to estimate coefficients."));
            G_warning(_("Stable pixels exhausted after warping; stopping at outer pass %d."), k);
            return false;
        }
        solve_normal_equations(s.n, s.sp, s.sq, s.spp, s.spq, s.sqq, s.sr,
                               s.srp, s.srq, &ia, &ib, &ic);
        if (l == set->iters)
            break;
        const double sd = fit_spread(in, work->warped_sfm, work->stable_cells,
                                     work->stable_count, &clip, ia, ib, ic);
        // Zero spread means the fit is exact, and a zero threshold would then discard cells over
        // mere rounding. The negated form also stops on NaN.
        if (!(sd > 0.0))
            break;
        clip.clip_on = true;
        clip.clip_dz = ia;
        clip.clip_dx = ib;
        clip.clip_dy = ic;
        clip.clip_threshold = set->sigma * sd;
        G_verbose_message(_("  Clip threshold %.4f (sigma=%.3f, stddev=%.4f)"),
                          clip.clip_threshold, set->sigma, sd);
        // The third argument counts the fits left after the next one. With iters 5000 and a period
        // of 2 found at l = 3, it is 4996, l becomes 4999, and the loop increment leads straight
        // to the final fit.
        l += cycles_to_skip(&cycle, &clip, set->iters - (l + 1));
    }
    *a = ia;
    *b = ib;
    *c = ic;
    return true;
}

/* The first pass fits the moving surface as loaded; the stable list is
 * built once and serves every pass. */
void begin_solve(const struct nk_inputs *in, const struct solve_settings *set,
                 struct solve_work *work)
{
    const int64_t cells = Rast_grid_cells(in->grid);
    work->warped_sfm = (double *)G_malloc_cells(cells, sizeof(double));
    // Copying avoids a resampling at zero shift, which would already turn border cells null under
    // the bilinear and bicubic methods.
    memcpy(work->warped_sfm, in->moving->values, cells * sizeof(double));
    work->stable_cells = (int64_t *)G_malloc_cells(cells, sizeof(int64_t));
    work->stable_count = collect_stable_cells(in, set->slope_min,
                                              set->slope_max, work->stable_cells);
    // Checked before any fit, so a mask or slope range that is too narrow ends the run early;
    // estimate_pass repeats the test because warping and clipping remove further cells.
    if (work->stable_count <= 3)
        G_fatal_error(_("Not enough valid pixels in mask to estimate coefficients."));
}

/* Adds pass k's increment to the transform; a pass that has not converged
 * re-warps the moving surface for the next one. */
enum pass_result run_outer_pass(const struct nk_inputs *in,
                                const struct solve_work *work,
                                const struct solve_settings *set, int k,
                                double *dz, double *dx, double *dy)
{
    double a, b, c;
    // Leaves before the additions, so an exhausted pass keeps the transform reached by the passes
    // before it.
    if (!estimate_pass(in, work, set, k, &a, &b, &c))
        return PASS_EXHAUSTED;
    *dz += a;
    *dx += b;
    *dy += c;
    const double step = hypot(b, c);
    G_message(_("Outer pass %d: cumulative dz=%.4f dx=%.4f dy=%.4f (increment |dxy|=%.4f)"),
              k, *dz, *dx, *dy, step);
    // The horizontal length and the vertical step must both be below the tolerance. The last
    // increment has already been added, and no further warp is made.
    if (step < set->tol && fabs(a) < set->tol)
        return PASS_CONVERGED;
    // Resamples the moving heights as loaded with the cumulative transform, not the previously
    // warped surface, so interpolation smoothing does not build up from pass to pass. As p and q
    // are the negated gradient, the shift changes the heights by about -(b * p + c * q), which
    // cancels the fitted misfit.
    warp_grid(in->moving->values, in->grid, *dz, *dx, *dy, set->interp,
              work->warped_sfm);
    return PASS_CONTINUE;
}

// Clearing the pointers and the count leaves no dangling reference to the released arrays.
void end_solve(struct solve_work *work)
{
    G_free(work->warped_sfm);
    G_free(work->stable_cells);
    work->warped_sfm = NULL;
    work->stable_cells = NULL;
    work->stable_count = 0;
}

void report_solution(bool converged, int max_iter, double dz, double dx,
                     double dy)
{
    if (converged)
        G_message(_("Converged transform: dz=%.6f dx=%.6f dy=%.6f"), dz, dx, dy);
    else
        G_warning(_("Did not converge within %d passes; using last estimate: dz=%.6f dx=%.6f dy=%.6f"),
                  max_iter, dz, dx, dy);
}

// Increments are added to the values passed in, while the first pass sees the surface unshifted,
// so dz, dx and dy must be 0 on entry for the total to describe the warp.
void solve_transform(const struct nk_inputs *in,
                     const struct solve_settings *set, double *dz, double *dx,
                     double *dy)
{
    struct solve_work work;
    begin_solve(in, set, &work);
    bool converged = false;
    for (int k = 0; k < set->max_iter; k++) {
        const enum pass_result result = run_outer_pass(in, &work, set, k, dz, dx, dy);
        if (result == PASS_CONTINUE)
            continue;
        // An exhausted pass ends the loop as well but leaves converged false, so the report
        // presents the transform as the last estimate.
        converged = result == PASS_CONVERGED;
        break;
    }
    end_solve(&work);
    report_solution(converged, set->max_iter, *dz, *dx, *dy);
}
