/* Whole maps in memory, read into the region. */
#ifndef HOSTGIS_HG_LOAD_H
#define HOSTGIS_HG_LOAD_H

#include "raster.h"

/* Height map NAME read whole into the region as continuous values, whatever
 * its cell type: rows * cols doubles, row-major, from hg_malloc_cells; every
 * null cell is the one quiet NaN. */
double *hg_load_map_d(const char *name);

/* Mask NAME read whole into the region as categories, whatever its cell
 * type: rows * cols bytes from hg_malloc_cells, 1 where the cell, read as
 * a double, is neither null nor zero. A fractional value counts (0.5, as
 * averaging a mask onto a coarser grid makes it), so that both programs
 * take the same cells of one mask. Outlines (hg_names_outlines) are
 * burnt onto the grid: 1 where a cell's centre lies inside a polygon. */
unsigned char *hg_load_mask(const char *name);

#endif
