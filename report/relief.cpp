/* The relief of a surface drawn in grey under the maps of the figure, so
 * that sparse values (points along tracks) can be placed on the terrain:
 * the surface reduced to the maps' blocks, then shaded as if lit from the
 * north-west. */
#include <math.h>

#include "gis.h"
#include "report.h"

/* The sun of the shading: azimuth 315 degrees (north-west), 45 degrees
 * above the horizon, as maps are usually shaded. */
#define SUN_UP 0.70710678118654752
#define SUN_EAST -0.5
#define SUN_NORTH 0.5

/* A neighbour off the grid or without a height takes the centre's, so that
 * an edge is shaded from the cells it has. */
static double height_or(const double *z, int rows, int cols, int r, int c, double centre)
{
    if (r < 0 || r >= rows || c < 0 || c >= cols)
        return centre;
    const double v = z[(size_t)r * (size_t)cols + (size_t)c];
    return isnan(v) ? centre : v;
}

void dh_hillshade(const double *z, int rows, int cols, double ew_res, double ns_res,
                  double *shade)
{
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            const double e = z[(size_t)r * (size_t)cols + (size_t)c];
            double n[3][3];
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++)
                    n[i][j] = height_or(z, rows, cols, r + i - 1, c + j - 1, e);
            /* Horn's gradient, towards east and towards north (row 0 is
             * the north edge). */
            const double gx = (n[0][2] + 2 * n[1][2] + n[2][2] - n[0][0] - 2 * n[1][0] - n[2][0]) /
                              (8 * ew_res);
            const double gy = (n[0][0] + 2 * n[0][1] + n[0][2] - n[2][0] - 2 * n[2][1] - n[2][2]) /
                              (8 * ns_res);
            const double lit =
                (SUN_UP - SUN_EAST * gx - SUN_NORTH * gy) / sqrt(1.0 + gx * gx + gy * gy);
            shade[(size_t)r * (size_t)cols + (size_t)c] = isnan(e) ? NAN : fmax(0.0, lit);
        }
}

/* Rows of different blocks are summed on different threads, each block's
 * rows in their order: the same means for any count. */
void dh_survey_set_relief(struct dh_survey *s, const double *heights, double ew_res,
                          double ns_res)
{
    if (!s->plot)
        return;
    struct dh_blockmap m;
    dh_blockmap_init(&m, s->maps.rows, s->maps.cols, REPORT_FIGURE_MAP_SIDE);
#pragma omp parallel for schedule(dynamic, 1) num_threads(s->threads)
    for (int b = 0; b < m.brows; b++) {
        const int end = (b + 1) * m.k < m.rows ? (b + 1) * m.k : m.rows;
        for (int r = b * m.k; r < end; r++)
            dh_blockmap_add_row(&m, DH_BEFORE, r, heights + (size_t)r * (size_t)m.cols);
    }
    const size_t blocks = (size_t)m.brows * (size_t)m.bcols;
    double *means = (double *)G_malloc(blocks * sizeof(double));
    dh_blockmap_means(&m, DH_BEFORE, means);
    s->relief = (double *)G_malloc(blocks * sizeof(double));
    dh_hillshade(means, m.brows, m.bcols, m.k * ew_res, m.k * ns_res, s->relief);
    G_free(means);
    dh_blockmap_free(&m);
}
