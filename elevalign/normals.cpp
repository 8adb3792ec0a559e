/* Unit normals and slope of the reference surface, by central differences
 * over the four direct neighbours. */
#include <math.h>

#include "elevalign.h"
#include "hg_memory.h"

static inline void unit_vector(float *x, float *y, float *z)
{
    const double dx = *x, dy = *y, dz = *z;
    const double length = sqrt(dx * dx + dy * dy + dz * dz);
    if (length < 1e-12) {
        *x = 0.0f;
        *y = 0.0f;
        *z = 1.0f;
        return;
    }
    const float l = (float)length;
    *x = *x / l;
    *y = *y / l;
    *z = *z / l;
}

void norm3(float *x, float *y, float *z)
{
    unit_vector(x, y, z);
}

/* A null neighbour counts as level with the centre; the divisor stays
 * twice the cell size even where the raster edge clamps a neighbour. */
static inline double neighbour_or_centre(double neighbour, double centre)
{
    return isnan(neighbour) ? centre : neighbour;
}

/* The gradient at cell (i, j) of a non-null centre. */
static inline void gradient_of_cell(const double *z, int64_t rows, int64_t cols, int64_t i,
                                    int64_t j, const struct grid_info *grid, double *gx,
                                    double *gy)
{
    const double centre = z[i * cols + j];
    const int64_t west = j > 0 ? j - 1 : j;
    const int64_t east = j < cols - 1 ? j + 1 : j;
    const int64_t north = i > 0 ? i - 1 : i;
    const int64_t south = i < rows - 1 ? i + 1 : i;
    const double zw = neighbour_or_centre(z[i * cols + west], centre);
    const double ze = neighbour_or_centre(z[i * cols + east], centre);
    const double zn = neighbour_or_centre(z[north * cols + j], centre);
    const double zs = neighbour_or_centre(z[south * cols + j], centre);
    *gx = (ze - zw) / (grid->res_ew + grid->res_ew);
    *gy = (zn - zs) / (grid->res_ns + grid->res_ns);
}

static inline float slope_of_gradient(double gx, double gy)
{
    return (float)rad2deg(atan(sqrt(gx * gx + gy * gy)));
}

/* slope may be NULL when the caller has no use for it. */
static void normal_of_cell(const double *z, int64_t rows, int64_t cols, int64_t i, int64_t j,
                           const struct grid_info *grid, float *n, float *slope)
{
    double gx, gy;
    gradient_of_cell(z, rows, cols, i, j, grid, &gx, &gy);
    n[0] = -(float)gx;
    n[1] = -(float)gy;
    n[2] = 1.0f;
    unit_vector(&n[0], &n[1], &n[2]);
    if (slope)
        *slope = slope_of_gradient(gx, gy);
}

void normal_of_source_cell(const struct raster_buf *surface, const struct grid_info *grid,
                           int64_t row, int64_t col, float n[3])
{
    normal_of_cell(surface->values, surface->rows, surface->cols, row, col, grid, n, NULL);
}

static void normal_at(const double *z, int64_t rows, int64_t cols, int64_t i, int64_t j,
                      const struct grid_info *grid, float *nx, float *ny, float *nz, float *slope)
{
    const int64_t idx = i * cols + j;
    if (isnan(z[idx])) {
        nx[idx] = ny[idx] = nz[idx] = 0.0f;
        if (slope)
            slope[idx] = NAN;
        return;
    }
    float n[3];
    normal_of_cell(z, rows, cols, i, j, grid, n, slope ? &slope[idx] : NULL);
    nx[idx] = n[0];
    ny[idx] = n[1];
    nz[idx] = n[2];
}

/* The normals of the cells of a row that have a west and an east
 * neighbour, without slope: normal_of_cell's arithmetic without its tests
 * of the edges. north and south are the rows that give the neighbours. */
static void interior_normals(const double *north, const double *row, const double *south,
                             int64_t cols, double two_res_ew, double two_res_ns, float *nx,
                             float *ny, float *nz)
{
    for (int64_t j = 1; j < cols - 1; j++) {
        const double centre = row[j];
        const double zw = neighbour_or_centre(row[j - 1], centre);
        const double ze = neighbour_or_centre(row[j + 1], centre);
        const double zn = neighbour_or_centre(north[j], centre);
        const double zs = neighbour_or_centre(south[j], centre);
        const double gx = (ze - zw) / two_res_ew;
        const double gy = (zn - zs) / two_res_ns;
        float x = -(float)gx, y = -(float)gy, z = 1.0f;
        unit_vector(&x, &y, &z);
        const int null = isnan(centre);
        nx[j] = null ? 0.0f : x;
        ny[j] = null ? 0.0f : y;
        nz[j] = null ? 0.0f : z;
    }
}

/* The arrays share one block, nx first. The slope is a quarter of the
 * field's memory and most of its arithmetic; without with_slope it is not
 * computed and normals->slope is NULL. */
void allocate_normals(const struct raster_buf *reference, int with_slope,
                      struct normal_field *normals)
{
    const int64_t cells = (int64_t)reference->rows * reference->cols;
    float *block = (float *)hg_malloc_cells(cells, (with_slope ? 4 : 3) * sizeof(float));
    normals->nx = block;
    normals->ny = block + cells;
    normals->nz = block + 2 * cells;
    normals->slope = with_slope ? block + 3 * cells : NULL;
    normals->rows = reference->rows;
    normals->cols = reference->cols;
}

/* Row i of an allocated field. */
static void normal_row(const double *z, int64_t rows, int64_t cols, int64_t i,
                       const struct grid_info *grid, float *nx, float *ny, float *nz,
                       float *slope)
{
    if (slope || cols < 3) {
        for (int64_t j = 0; j < cols; j++)
            normal_at(z, rows, cols, i, j, grid, nx, ny, nz, slope);
        return;
    }
    const int64_t idx = i * cols;
    const double *north = z + (i > 0 ? i - 1 : i) * cols;
    const double *south = z + (i < rows - 1 ? i + 1 : i) * cols;
    interior_normals(north, z + idx, south, cols, grid->res_ew + grid->res_ew,
                     grid->res_ns + grid->res_ns, nx + idx, ny + idx, nz + idx);
    normal_at(z, rows, cols, i, 0, grid, nx, ny, nz, NULL);
    normal_at(z, rows, cols, i, cols - 1, grid, nx, ny, nz, NULL);
}

/* Rows first to end - 1 of an allocated field. */
void compute_normal_rows(const struct raster_buf *reference, const struct grid_info *grid,
                         int64_t first, int64_t end, struct normal_field *normals)
{
    /* Cells are independent, so the rows can be shared out among threads
     * without changing a single bit of the result. */
#pragma omp parallel for schedule(static)
    for (int64_t i = first; i < end; i++) {
        hg_work_check();
        normal_row(reference->values, reference->rows, reference->cols, i, grid, normals->nx,
                   normals->ny, normals->nz, normals->slope);
    }
}

void compute_normals_from_dem(const struct raster_buf *reference, const struct grid_info *grid,
                              int with_slope, struct normal_field *normals)
{
    allocate_normals(reference, with_slope, normals);
    compute_normal_rows(reference, grid, 0, reference->rows, normals);
}

/* The class of a cell's slope (dh_slope_class) as the normals give the
 * slope; a cell without a height, never stable, is in the first class. */
static int slope_class_of_cell(const double *z, int64_t rows, int64_t cols, int64_t i,
                               int64_t j, const struct grid_info *grid)
{
    double gx = 0.0, gy = 0.0;
    if (!isnan(z[i * cols + j]))
        gradient_of_cell(z, rows, cols, i, j, grid, &gx, &gy);
    return dh_slope_class(slope_of_gradient(gx, gy));
}

/* The classes of the cells of a row with a west and an east neighbour:
 * the gradient multiplies where gradient_of_cell divides, which moves
 * tan^2 by far less than the hair about a class bound within which
 * slope_class_of_cell decides. north and south are the rows that give the
 * neighbours. */
static void interior_slope_classes(const double *z, int64_t rows, int64_t cols, int64_t i,
                                   const struct grid_info *grid, unsigned char *classes)
{
    const double *row = z + i * cols;
    const double *north = z + (i > 0 ? i - 1 : i) * cols;
    const double *south = z + (i < rows - 1 ? i + 1 : i) * cols;
    const double fx = 1.0 / (grid->res_ew + grid->res_ew);
    const double fy = 1.0 / (grid->res_ns + grid->res_ns);
    for (int64_t j = 1; j < cols - 1; j++) {
        const double centre = row[j];
        const double gx =
            (neighbour_or_centre(row[j + 1], centre) - neighbour_or_centre(row[j - 1], centre)) *
            fx;
        const double gy =
            (neighbour_or_centre(north[j], centre) - neighbour_or_centre(south[j], centre)) * fy;
        const int c = dh_slope_class_of_tan2(gx * gx + gy * gy);
        classes[j] = (unsigned char)(c >= 0 && !isnan(centre)
                                         ? c
                                         : slope_class_of_cell(z, rows, cols, i, j, grid));
    }
}

/* The class of the slope of every cell of row i, for the report's figures
 * by slope: the slope of the normals, derived again when it is needed
 * rather than kept through the ICP. */
void normal_slope_classes_of_row(const double *z, const struct grid_info *grid, int64_t i,
                          unsigned char *classes)
{
    const int64_t rows = grid->rows, cols = grid->cols;
    interior_slope_classes(z, rows, cols, i, grid, classes);
    classes[0] = (unsigned char)slope_class_of_cell(z, rows, cols, i, 0, grid);
    classes[cols - 1] = (unsigned char)slope_class_of_cell(z, rows, cols, i, cols - 1, grid);
}

float *take_normals_block(struct normal_field *normals)
{
    float *block = normals->nx;
    normals->nx = normals->ny = normals->nz = normals->slope = NULL;
    normals->cols = 0;
    normals->rows = 0;
    return block;
}

void free_normals(struct normal_field *normals)
{
    if (normals)
        G_free(take_normals_block(normals));
}
