/* Memory of a run: whole-grid arrays, and the check that a run fits in what
 * the process can still take before it reads any map. */
#ifndef HOSTGIS_HG_MEMORY_H
#define HOSTGIS_HG_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#include "gis.h"

/* A whole-grid array of cells elements of size bytes each, freed with
 * G_free; a size that overflows is a fatal error, as an allocation that
 * fails is. */
void *hg_malloc_cells_at(const char *file, int line, int64_t cells, size_t size);
#define hg_malloc_cells(cells, size) hg_malloc_cells_at(__FILE__, __LINE__, (cells), (size))

/* In a run whose arrays are in work files, keeps the pages of them that
 * the process holds within the budget; nothing otherwise. Passes over
 * whole-grid arrays call it every few hundred kilobytes they go through
 * (once a row, say): it reads the clock, and looks at the pages held at
 * most every tenth of a millisecond per thread. */
void hg_work_check(void);

/* Ends the run with a fatal error when it cannot fit in memory: the bytes
 * the program holds at its peak (its own figure, for the maps, flags and
 * options of the run), plus what the host holds to read maps (the largest
 * one checked by hg_check_height_map or hg_check_mask_map) and to write up
 * to maps_at_once maps at a time in the region, against the memory the
 * process can still take (the least of MemAvailable, the room under the
 * limits of its memory cgroups, where reclaimable file cache counts as
 * free, under an address-space limit, and under the option memory= where
 * the program declares it, STD_OPT_MEMORY). The message gives both figures
 * and what to do. Under the global flag --plan it prints the figures as
 * key=value lines instead and ends the process with status 0. Call it
 * before any map is opened for its cells, once the inputs are checked. */
void hg_require_memory(int64_t program_bytes, int maps_at_once);

#endif
