/* Raster loaders and release, angle conversions and the transform file. */
#include <math.h>
#include <string.h>

#include "elevalign.h"

static const double PI = 3.141592653589793;

double deg2rad(double degrees)
{
    return (PI * degrees) / 180.0;
}

double rad2deg(double radians)
{
    return (180.0 * radians) / PI;
}

/* Heights: every null is the one quiet NaN. */
void read_fcell_as_double(const char *name, struct raster_buf *buf)
{
    buf->values = Rast_load_map_d(name);
    buf->rows = Rast_window_rows();
    buf->cols = Rast_window_cols();
    buf->mask = NULL;
}

/* A cell is stable where its value, read as an integer, is neither null
 * nor zero. */
void read_mask_as_bitmap(const char *name, struct raster_buf *buf)
{
    buf->mask = Rast_load_mask(name, RASTER_INT32);
    buf->rows = Rast_window_rows();
    buf->cols = Rast_window_cols();
    buf->values = NULL;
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
        G_warning(_("Unable to write transform file %s"), path);
        return;
    }
    fprintf(fp, "# elevalign transform (dof=%d)\n", dof);
    fprintf(fp, "tx=%.10f\nty=%.10f\ntz=%.10f\n", params->tx, params->ty, params->tz);
    fprintf(fp, "yaw=%.10f\nroll=%.10f\npitch=%.10f\n", params->yaw, params->roll, params->pitch);
    if (G_commit_text_file(fp) != 0)
        G_warning(_("Unable to write transform file %s"), path);
}
