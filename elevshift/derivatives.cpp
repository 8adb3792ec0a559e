/* Terrain derivatives of the reference: slope, aspect and the predictors
 * p and q of the regression, from Horn's gradient of each 3 x 3 window. */
#include <math.h>

#include "nkcoreg.h"
#include "report.h"

/* Horn's gradient of one 3 x 3 window (w[0..8] = NW, N, NE, W, C, E, SW,
 * S, SE). */
static inline void horn_gradient(const double *w, double res_ew, double res_ns, double *gx,
                                 double *gy)
{
    *gx = (((2.0 * w[5] + w[2]) + w[8]) - ((2.0 * w[3] + w[0]) + w[6])) / (8.0 * res_ew);
    *gy = (((2.0 * w[1] + w[0]) + w[2]) - ((2.0 * w[7] + w[6]) + w[8])) / (8.0 * res_ns);
}

void horn_predictors(const double *w, double res_ew, double res_ns, double *p, double *q)
{
    double gx, gy;
    horn_gradient(w, res_ew, res_ns, &gx, &gy);
    *p = -gx;
    *q = -gy;
}

/* The slope, aspect and predictors of a window's gradient. A level window
 * keeps slope 0 and leaves aspect, p and q undefined, and so does a slope
 * outside [slope_min, slope_max]: most of the arithmetic is theirs. */
static struct terrain_cell horn_cell(const double *w, double res_ew, double res_ns,
                                     double slope_min, double slope_max)
{
    double gx, gy;
    horn_gradient(w, res_ew, res_ns, &gx, &gy);
    const double s = atan(sqrt(gx * gx + gy * gy));
    struct terrain_cell cell = {rad2deg(s), nk_nan, nk_nan, nk_nan};
    if (!(cell.slope >= slope_min && cell.slope <= slope_max))
        return cell;
    if (-gx == 0.0 && -gy == 0.0)
        return cell;

    double alpha = atan2(-gy, -gx);
    if (alpha < 0.0)
        alpha += 6.283185307179586;
    cell.aspect = rad2deg(alpha);
    const double t = tan(s);
    cell.p = cos(alpha) * t;
    cell.q = sin(alpha) * t;
    return cell;
}

static bool window_has_null(const double *w)
{
    bool null = false;
    for (int i = 0; i < 9; i++)
        null |= isnan(w[i]);
    return null;
}

/* The window of a cell into w; false for a border cell or a window with
 * a null, where the derivatives are undefined. */
static bool window_at(const double *z, const struct grid_info *grid, int row, int col,
                      double w[9])
{
    const int cols = grid->cols;
    if (row == 0 || row >= grid->rows - 1 || col == 0 || col >= cols - 1)
        return false;
    const int64_t c = (int64_t)row * cols + col;
    const int64_t n = c - cols;
    const int64_t s = c + cols;
    const int64_t at[9] = {n - 1, n, n + 1, c - 1, c, c + 1, s - 1, s, s + 1};
    for (int i = 0; i < 9; i++)
        w[i] = z[at[i]];
    return !window_has_null(w);
}

/* Border cells and cells with a null in their window are undefined, the
 * rest follow Horn; aspect, p and q only where the slope is within
 * [slope_min, slope_max]. */
struct terrain_cell terrain_within(const double *z, const struct grid_info *grid, int row,
                                   int col, double slope_min, double slope_max)
{
    const struct terrain_cell undefined = {nk_nan, nk_nan, nk_nan, nk_nan};
    double w[9];
    if (!window_at(z, grid, row, col, w))
        return undefined;
    return horn_cell(w, grid->res_ew, grid->res_ns, slope_min, slope_max);
}

struct terrain_cell terrain_at(const double *z, const struct grid_info *grid, int row, int col)
{
    return terrain_within(z, grid, row, col, -INFINITY, INFINITY);
}

/* The class of a cell's slope (dh_slope_class) as terrain_at gives the
 * slope: from the square of its tangent, without the arctangent, unless
 * that lies within a hair of a class bound. */
int slope_class_at(const double *z, const struct grid_info *grid, int row, int col)
{
    double w[9];
    if (!window_at(z, grid, row, col, w))
        return dh_slope_class(nk_nan);
    double gx, gy;
    horn_gradient(w, grid->res_ew, grid->res_ns, &gx, &gy);
    const double tan2 = gx * gx + gy * gy;
    const int c = dh_slope_class_of_tan2(tan2);
    return c >= 0 ? c : dh_slope_class(rad2deg(atan(sqrt(tan2))));
}

/* slope_class_at for count cells of one row, at columns cols[], each with
 * a whole window (stable cells). Horn's gradient multiplies where
 * horn_gradient divides: that moves tan^2 by far less than the hair about
 * a bound within which slope_class_at decides. */
void horn_slope_classes_of_row(const double *z, const struct grid_info *grid, int row,
                          const int32_t *cols, int64_t count, unsigned char *out)
{
    const double *n = z + (int64_t)(row - 1) * grid->cols;
    const double *c = n + grid->cols;
    const double *s = c + grid->cols;
    const double fx = 1.0 / (8.0 * grid->res_ew), fy = 1.0 / (8.0 * grid->res_ns);
    for (int64_t k = 0; k < count; k++) {
        const int j = cols[k];
        const double gx =
            (((2.0 * c[j + 1] + n[j + 1]) + s[j + 1]) - ((2.0 * c[j - 1] + n[j - 1]) + s[j - 1])) *
            fx;
        const double gy =
            (((2.0 * n[j] + n[j - 1]) + n[j + 1]) - ((2.0 * s[j] + s[j - 1]) + s[j + 1])) * fy;
        const int class_of = dh_slope_class_of_tan2(gx * gx + gy * gy);
        out[k] = (unsigned char)(class_of >= 0 ? class_of : slope_class_at(z, grid, row, j));
    }
}

/* aspect may be NULL when the caller has no use for it. */
void compute_slope_aspect_pq_row(const struct raster_buf *reference,
                                 const struct grid_info *grid, int row,
                                 double *slope, double *aspect, double *p,
                                 double *q)
{
    const int64_t row_start = (int64_t)row * grid->cols;
    for (int j = 0; j < grid->cols; j++) {
        const int64_t c = row_start + j;
        const struct terrain_cell cell = terrain_at(reference->values, grid, row, j);
        slope[c] = cell.slope;
        if (aspect)
            aspect[c] = cell.aspect;
        p[c] = cell.p;
        q[c] = cell.q;
    }
}

void compute_slope_aspect_pq(const struct raster_buf *reference,
                             const struct grid_info *grid, double *slope,
                             double *aspect, double *p, double *q)
{
    for (int row = 0; row < grid->rows; row++)
        compute_slope_aspect_pq_row(reference, grid, row, slope, aspect, p, q);
}
