/* Region grid, raster loaders and release, angle conversions and the
 * transform file. */
#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "elevalign.h"

static const double PI = 3.141592653589793;

void grid_init(struct grid_info *grid)
{
    Rast_get_window(&grid->region);
    grid->rows = Rast_window_rows();
    grid->cols = Rast_window_cols();
    grid->north = grid->region.north;
    grid->south = grid->region.south;
    grid->east = grid->region.east;
    grid->west = grid->region.west;
    grid->res_ns = grid->region.ns_res;
    grid->res_ew = grid->region.ew_res;
}

/* Whole-map arrays are touched once per cell soon after allocation; huge
 * pages spare most of the page faults. Only a hint: failure changes nothing. */
void advise_huge_pages(void *block, size_t bytes)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t start = ((uintptr_t)block + page - 1) / page * page;
    const uintptr_t end = ((uintptr_t)block + bytes) / page * page;
    if (end > start)
        madvise((void *)start, end - start, MADV_HUGEPAGE);
}

double deg2rad(double degrees)
{
    return (PI * degrees) / 180.0;
}

double rad2deg(double radians)
{
    return (180.0 * radians) / PI;
}

/* Every null becomes the one quiet NaN, whatever NaN the row carried. */
double read_cell(double value, int is_null)
{
    if (!is_null)
        return value;
    const uint64_t bits = 0x7FF8000000000000ULL;
    double nan_value;
    memcpy(&nan_value, &bits, sizeof nan_value);
    return nan_value;
}

void read_fcell_as_double(const char *name, struct raster_buf *buf)
{
    const int fd = Rast_open_old(name, "");
    const int rows = Rast_window_rows();
    const int cols = Rast_window_cols();
    double *row_buf = Rast_allocate_d_buf();
    const size_t bytes = (size_t)rows * (size_t)cols * sizeof(double);
    double *values = (double *)G_malloc(bytes);
    advise_huge_pages(values, bytes);

    for (int row = 0; row < rows; row++) {
        Rast_get_d_row(fd, row_buf, row);
        double *out = values + (int64_t)row * cols;
        for (int col = 0; col < cols; col++)
            out[col] = read_cell(row_buf[col], isnan(row_buf[col]));
    }
    Rast_close(fd);
    G_free(row_buf);

    buf->values = values;
    buf->rows = rows;
    buf->cols = cols;
    buf->mask = NULL;
}

void read_mask_as_bitmap(const char *name, struct raster_buf *buf)
{
    const int fd = Rast_open_old(name, "");
    const int rows = Rast_window_rows();
    const int cols = Rast_window_cols();
    int32_t *row_buf = Rast_allocate_c_buf();
    unsigned char *mask = (unsigned char *)G_malloc((size_t)rows * (size_t)cols);

    for (int row = 0; row < rows; row++) {
        Rast_get_c_row(fd, row_buf, row);
        unsigned char *out = mask + (int64_t)row * cols;
        for (int col = 0; col < cols; col++)
            out[col] = row_buf[col] != RASTER_INT32_NULL && row_buf[col] != 0;
    }
    Rast_close(fd);
    G_free(row_buf);

    buf->values = NULL;
    buf->rows = rows;
    buf->cols = cols;
    buf->mask = mask;
}

void free_rasterd(struct raster_buf *buf)
{
    if (!buf)
        return;
    if (buf->values)
        G_free(buf->values);
    if (buf->mask)
        G_free(buf->mask);
    buf->values = NULL;
    buf->mask = NULL;
    buf->cols = 0;
    buf->rows = 0;
}

void write_transform(const char *path, const struct rigid_params *params, int dof)
{
    if (!path)
        return;
    FILE *fp = G_begin_text_file(path);
    if (!fp) {
        G_warning(G_gettext("orvanemods", "Unable to write transform file %s"), path);
        return;
    }
    fprintf(fp, "# elevalign transform (dof=%d)\n", dof);
    fprintf(fp, "tx=%.10f\nty=%.10f\ntz=%.10f\n", params->tx, params->ty, params->tz);
    fprintf(fp, "yaw=%.10f\nroll=%.10f\npitch=%.10f\n", params->yaw, params->roll, params->pitch);
    if (G_commit_text_file(fp) != 0)
        G_warning(G_gettext("orvanemods", "Unable to write transform file %s"), path);
}
