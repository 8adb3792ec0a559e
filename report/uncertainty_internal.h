/* What the files of the bootstrap share among themselves. */
#ifndef REPORT_UNCERTAINTY_INTERNAL_H
#define REPORT_UNCERTAINTY_INTERNAL_H

#include <stdint.h>

#include <vector>

/* The sums of the blocks that hold cells, one after the other, in the
 * order of the blocks, and where each lies among the brows x bcols
 * blocks of the grid (its index, row by row). */
struct occupied_blocks {
    int n;
    int64_t count;
    int brows, bcols;
    std::vector<double> sums;
    std::vector<int64_t> index;
};

/* The two systems a block's sums hold: the fit's own, A x = b, and the
 * one whose matrix takes its right-hand rows from the other surface,
 * C x = b. */
enum design { OWN_DESIGN, PAIRED_DESIGN };

/* The sums of all blocks in total, the design's band settled so that its
 * matrix less the band has a solution; 0 when even the matrix has none. */
int total_of(const struct occupied_blocks *blocks, enum design d, std::vector<double> *total);

/* K = (M - band)^-1 M of the design's matrix M in total: what maps a
 * solution through M to one through the derivative of the fit. */
void band_map(int n, enum design d, const std::vector<double> &total, double *K);

/* How far the fit's own equations over each quarter of the blocks move
 * the transform beyond what their sampling explains (0 where they agree,
 * or where a quarter holds too few blocks to tell), per unknown; scale
 * as the bootstrap's variances take it. */
void map_variation(const struct occupied_blocks *blocks, double scale, double *variation);

/* The variance of each of the n unknowns over the replicates that were
 * solved (solutions: n values a replicate). */
void variance_of(int n, const std::vector<double> &solutions, const std::vector<char> &solved,
                 double *variance);

/* The square of half the spread between the 15.9th and the 84.1st
 * percentiles of each unknown over the replicates that were solved. */
void robust_variance_of(int n, const std::vector<double> &solutions,
                        const std::vector<char> &solved, double *variance);

#endif
