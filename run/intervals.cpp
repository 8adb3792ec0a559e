/* The interval of a fitted transform by the steps of uncertainty.h: the
 * correlogram of the last fit's misfits, the block side it asks for, the
 * normal equations per block and their bootstrap. Each program hands its
 * fit's misfits and blocks through a struct misfit_source. */
#include <algorithm>

#include "hg_memory.h"
#include "run.h"

/* Cells the correlogram visits, at most: a sample of rows (every step-th)
 * is plenty to see how far the correlation reaches. */
static const int64_t CORRELOGRAM_CELLS = (int64_t)1 << 17;

static void row_pairs(const int32_t *cols, const double *e, int64_t count, int64_t lag, int i,
                      struct correlogram *c)
{
    int64_t j = 0;
    for (int64_t k = 0; k < count; k++) {
        const int64_t want = cols[k] + lag;
        j = std::max(j, k + 1);
        while (j < count && cols[j] < want)
            j++;
        if (j == count)
            break;
        if (cols[j] == want)
            correlogram_add_pair(c, i, e[k], e[j]);
    }
}

static void column_pairs(const int32_t *cols, const double *e, int64_t count,
                         const int32_t *below_cols, const double *below, int64_t below_count,
                         int i, struct correlogram *c)
{
    int64_t k = 0, j = 0;
    while (k < count && j < below_count) {
        if (cols[k] < below_cols[j])
            k++;
        else if (below_cols[j] < cols[k])
            j++;
        else
            correlogram_add_pair(c, i, e[k++], below[j++]);
    }
}

/* One row's work space: the columns and misfits of a row and of the row
 * a lag below. */
struct row_space {
    int32_t *cols, *below_cols;
    double *e, *below;
};

static void row_space_alloc(struct row_space *w, int64_t cols)
{
    w->cols = (int32_t *)G_malloc((size_t)cols * sizeof(int32_t));
    w->below_cols = (int32_t *)G_malloc((size_t)cols * sizeof(int32_t));
    w->e = (double *)G_malloc((size_t)cols * sizeof(double));
    w->below = (double *)G_malloc((size_t)cols * sizeof(double));
}

static void row_space_free(struct row_space *w)
{
    G_free(w->cols);
    G_free(w->below_cols);
    G_free(w->e);
    G_free(w->below);
}

static void lag_pairs(const struct misfit_source *src, int64_t step, int i,
                      struct row_space *w, struct correlogram *mine)
{
    const int64_t lag = correlation_lag(i);
    for (int64_t row = 0; row < src->rows; row += step) {
        hg_work_check();
        const int64_t n = src->misfit_row(src->fit, row, w->cols, w->e);
        row_pairs(w->cols, w->e, n, lag, i, mine);
        if (row + lag >= src->rows)
            continue;
        const int64_t m = src->misfit_row(src->fit, row + lag, w->below_cols, w->below);
        column_pairs(w->cols, w->e, n, w->below_cols, w->below, m, i, mine);
    }
}

/* The lags are shared out among the threads, each summed over the rows in
 * order, so the correlogram is the same for any thread count. */
static void misfit_correlogram(const struct misfit_source *src, struct correlogram *c)
{
    const int64_t step = std::max((int64_t)1, src->cells / CORRELOGRAM_CELLS);
    const int64_t longest = std::max(src->rows, src->cols) / 2;
    correlogram_clear(c);
    struct row_space w;
    row_space_alloc(&w, src->cols);
    for (int64_t row = 0; row < src->rows; row += step) {
        const int64_t n = src->misfit_row(src->fit, row, w.cols, w.e);
        for (int64_t k = 0; k < n; k++)
            correlogram_add_value(c, w.e[k]);
    }
    row_space_free(&w);
#pragma omp parallel
    {
        struct row_space mine_space;
        row_space_alloc(&mine_space, src->cols);
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < CORRELATION_LAGS; i++) {
            if (correlation_lag(i) > longest)
                continue;
            struct correlogram mine;
            correlogram_clear(&mine);
            lag_pairs(src, step, i, &mine_space, &mine);
            c->products[i] = mine.products[i];
            c->pairs[i] = mine.pairs[i];
        }
        row_space_free(&mine_space);
    }
}

void estimate_transform_uncertainty(const struct misfit_source *src,
                                    struct transform_uncertainty *out)
{
    struct correlogram c;
    misfit_correlogram(src, &c);
    out->decorrelation = src->lag_unit * decorrelation_distance(&c);
    int side =
        uncertainty_block_side(out->decorrelation, src->block_rows, src->block_cols, &out->capped);
    struct block_sums blocks;
    for (;;) {
        block_sums_init(&blocks, src->unknowns, side, src->block_rows, src->block_cols);
        src->gather_blocks(src->fit, &blocks);
        if (side == 1 || block_sums_occupied(&blocks) >= BOOTSTRAP_MIN_BLOCKS)
            break;
        block_sums_free(&blocks);
        side = block_side_smaller(side);
        out->capped = 1;
    }
    if (src->inspect_blocks)
        src->inspect_blocks(&blocks);
    block_bootstrap(&blocks, src->lag_unit * correlation_reach(&c), src->last_update, src->threads,
                    &out->fit);
    block_sums_free(&blocks);
}
