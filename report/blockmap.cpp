/* Block means of dh, so that a map of any size draws as a small image. */
#include <math.h>

#include "gis.h"
#include "report.h"

static int ceil_div(int a, int b) { return (a + b - 1) / b; }

void dh_blockmap_init(struct dh_blockmap *m, int rows, int cols, int max_side)
{
    m->rows = rows;
    m->cols = cols;
    m->k = 1;
    if (rows > max_side || cols > max_side)
        m->k = ceil_div(rows > cols ? rows : cols, max_side);
    m->brows = ceil_div(rows, m->k);
    m->bcols = ceil_div(cols, m->k);
    size_t blocks = (size_t)m->brows * (size_t)m->bcols;
    for (int p = DH_BEFORE; p <= DH_AFTER; p++) {
        m->sum[p] = (double *)G_calloc(blocks, sizeof(double));
        m->count[p] = (int64_t *)G_calloc(blocks, sizeof(int64_t));
    }
}

void dh_blockmap_free(struct dh_blockmap *m)
{
    for (int p = DH_BEFORE; p <= DH_AFTER; p++) {
        G_free(m->sum[p]);
        G_free(m->count[p]);
        m->sum[p] = NULL;
        m->count[p] = NULL;
    }
}

void dh_blockmap_add(struct dh_blockmap *m, int phase, int row, int col, double dh)
{
    if (isnan(dh))
        return;
    size_t b = (size_t)(row / m->k) * (size_t)m->bcols + (size_t)(col / m->k);
    m->sum[phase][b] += dh;
    m->count[phase][b]++;
}

/* A block's share of the row is summed on its own first: one division per
 * row instead of one per cell, and one update per block. */
void dh_blockmap_add_row(struct dh_blockmap *m, int phase, int row, const double *dh)
{
    size_t b = (size_t)(row / m->k) * (size_t)m->bcols;
    for (int start = 0; start < m->cols; start += m->k, b++) {
        int end = start + m->k < m->cols ? start + m->k : m->cols;
        double sum = 0.0;
        int64_t n = 0;
        for (int col = start; col < end; col++) {
            if (isnan(dh[col]))
                continue;
            sum += dh[col];
            n++;
        }
        m->sum[phase][b] += sum;
        m->count[phase][b] += n;
    }
}

void dh_blockmap_means(const struct dh_blockmap *m, int phase, double *out)
{
    size_t blocks = (size_t)m->brows * (size_t)m->bcols;
    for (size_t b = 0; b < blocks; b++)
        out[b] = m->count[phase][b] ? m->sum[phase][b] / m->count[phase][b] : NAN;
}
