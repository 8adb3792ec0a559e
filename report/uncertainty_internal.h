/* What the files of the bootstrap share among themselves. */
#ifndef REPORT_UNCERTAINTY_INTERNAL_H
#define REPORT_UNCERTAINTY_INTERNAL_H

#include <vector>

/* The variance of each of the n unknowns over the replicates that were
 * solved (solutions: n values a replicate). */
void variance_of(int n, const std::vector<double> &solutions, const std::vector<char> &solved,
                 double *variance);

/* The square of half the spread between the 15.9th and the 84.1st
 * percentiles of each unknown over the replicates that were solved. */
void robust_variance_of(int n, const std::vector<double> &solutions,
                        const std::vector<char> &solved, double *variance);

#endif
