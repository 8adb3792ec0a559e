/* The heights and the masks read whole into the run's records, under the
 * region of the run. */
#include <string.h>

#include "hg_load.h"
#include "hg_maps.h"
#include "hg_memory.h"
#include "run.h"

/* Heights: every null is the one quiet NaN, so that later copies compare
 * bit for bit. */
void read_fcell_as_double(const char *name, struct raster_buf *buf)
{
    buf->values = hg_load_map_d(name);
    buf->rows = Rast_window_rows();
    buf->cols = Rast_window_cols();
    buf->mask = NULL;
}

/* A cell is stable where its value is neither null nor zero, by the
 * host's one rule for masks: 0.5 counts. */
void read_mask_as_bitmap(const char *name, struct raster_buf *buf)
{
    buf->mask = hg_load_mask(name);
    buf->rows = Rast_window_rows();
    buf->cols = Rast_window_cols();
    buf->values = NULL;
}

/* Outlines are burnt by the mask rule too; their rings go to the figure. */
static unsigned char *load_cells_set(const char *name, int figure)
{
    if (!hg_names_outlines(name))
        return hg_load_mask(name);
    struct hg_rings rings;
    unsigned char *cells = hg_load_outlines(name, figure ? &rings : NULL);
    if (figure)
        report_add_outlines(&rings);
    return cells;
}

void read_stable_cells(const char *stable, const char *unstable, int figure,
                       struct raster_buf *buf)
{
    const int64_t cells = (int64_t)Rast_window_rows() * Rast_window_cols();
    if (stable) {
        buf->mask = load_cells_set(stable, figure);
    }
    else {
        buf->mask = (unsigned char *)hg_malloc_cells(cells, 1);
        memset(buf->mask, 1, (size_t)cells);
    }
    if (unstable) {
        unsigned char *left_out = load_cells_set(unstable, figure);
        for (int64_t k = 0; k < cells; k++)
            buf->mask[k] &= (unsigned char)!left_out[k];
        G_free(left_out);
    }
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
