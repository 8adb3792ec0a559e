/* Sums over rows whose bits do not depend on the thread count. The rows
 * are cut into blocks of a fixed number of rows; each block's partial sum
 * is taken by one thread, row after row in the block's own order, and the
 * partials are then added in block order. Only the threads that take the
 * blocks change with the thread count, never the grouping of the sum. */
#ifndef HOSTGIS_HG_BLOCKS_H
#define HOSTGIS_HG_BLOCKS_H

#include <stdint.h>

#include <vector>

#include "hg_memory.h"

/* Rows in a block: a constant, so that the grouping of a sum depends on
 * the number of rows alone. Small enough that a grid of a few hundred rows
 * still gives every thread blocks to take. */
#define HG_BLOCK_ROWS 16

static inline int64_t hg_row_blocks(int64_t rows)
{
    return (rows + HG_BLOCK_ROWS - 1) / HG_BLOCK_ROWS;
}

/* The sum over rows [0, rows): sum_rows(first, end, &partial) adds rows
 * [first, end) of one block to a partial that starts as zero, on the
 * threads of the team; fold(&total, &partial) adds a block's partial to the
 * total, which starts as zero, block after block on the calling thread. */
template <typename Partial, typename SumRows, typename Fold>
Partial hg_sum_row_blocks(int64_t rows, const Partial &zero, SumRows sum_rows, Fold fold)
{
    const int64_t blocks = hg_row_blocks(rows);
    std::vector<Partial> partials((size_t)blocks, zero);
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t b = 0; b < blocks; b++) {
        const int64_t first = b * HG_BLOCK_ROWS;
        const int64_t end = rows - first < HG_BLOCK_ROWS ? rows : first + HG_BLOCK_ROWS;
        hg_work_check();
        sum_rows(first, end, &partials[(size_t)b]);
    }
    Partial total = zero;
    for (const Partial &partial : partials)
        fold(&total, &partial);
    return total;
}

#endif
