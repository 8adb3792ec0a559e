/* Raster library of the host GIS: region, maps as GeoTIFFs in a mapset,
 * row-by-row reading and writing, nulls, history. */
#ifndef HOSTGIS_RASTER_H
#define HOSTGIS_RASTER_H

#include <stdint.h>

#include "gis.h"

/* ---- region (region.cpp) ---- */

/* A grid: extent, cell sizes, size and coordinate reference system.
 * crs is a handle the library keeps (0 = unknown); the record is plain
 * data and may be copied or zero-filled. */
struct Cell_head {
    double north, south, east, west;
    double ns_res, ew_res;
    int rows, cols;
    int crs;
};

void Rast_set_window(struct Cell_head *window);
void Rast_get_window(struct Cell_head *window);
int Rast_window_rows(void);
int Rast_window_cols(void);

/* ---- reading (read*.cpp): a map on the grid of the region is read cell
 * for cell. Any other map is resampled into the region, from its own
 * coordinate system when that is another: continuous values (heights)
 * by bilinear interpolation of the four map cells around each region
 * cell's centre (null when one of them is null, or when the centre lies
 * less than half a map cell from the map's edge), categories (masks,
 * classes) from the map cell under the centre. Cells outside the map,
 * nodata, masked and NaN cells are null (NaN). ---- */

void Rast_get_cellhd(const char *name, const char *mapset, struct Cell_head *hd);
/* Opens map NAME for reading rows in the region: a floating-point map as
 * continuous values, an integer map as categories. A map whose coordinate
 * system cannot be transformed into the region's is a fatal error. */
int Rast_open_old(const char *name, const char *mapset);
void Rast_get_d_row(int fd, double *buf, int row);
void Rast_get_c_row(int fd, int32_t *buf, int row);

/* Cell types of new maps. */
#define RASTER_INT32 0   /* Int32, null = INT32_MIN; read as Rast_get_c_row */
#define RASTER_FLOAT32 1 /* Float32, null = NaN */

#define RASTER_INT32_NULL INT32_MIN

/* ---- writing (write.cpp): new maps in the region's grid, row by row
 * from north to south ---- */

struct History {
    char module[256];
    char command[4096];
    char date[64];
};

int Rast_open_new(const char *name, int type);
void Rast_put_row(int fd, const void *buf, int type);

void Rast_short_history(const char *name, const char *type, struct History *hist);
void Rast_command_history(struct History *hist);
void Rast_write_history(const char *name, struct History *hist);

/* ---- closing any open map (maps.cpp) ---- */

void Rast_close(int fd);

/* ---- row buffers and nulls (cells.cpp) ---- */

double *Rast_allocate_d_buf(void);
float *Rast_allocate_f_buf(void);
int32_t *Rast_allocate_c_buf(void);

void Rast_set_f_null_value(float *cells, int count);
void Rast_set_c_null_value(int32_t *cells, int count);

#endif
