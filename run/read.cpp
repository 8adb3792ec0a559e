/* The heights and the masks read whole into the run's records, under the
 * region of the run. */
#include "hg_load.h"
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
