/* The spread of the bootstrap's replicates: their variance, and a robust
 * spread for replicates whose ratios have heavy tails. */
#include <algorithm>
#include <vector>

#include "uncertainty.h"
#include "uncertainty_internal.h"

/* The variance of each unknown over the replicates that were solved. */
void variance_of(int n, const std::vector<double> &solutions,
                 const std::vector<char> &solved, double *variance)
{
    int good = 0;
    double mean[FIT_MAX_UNKNOWNS] = {0}, m2[FIT_MAX_UNKNOWNS] = {0};
    for (size_t rep = 0; rep < solved.size(); rep++) {
        if (!solved[rep])
            continue;
        good++;
        for (int i = 0; i < n; i++) {
            const double dev = solutions[rep * n + i] - mean[i];
            mean[i] += dev / good;
            m2[i] += dev * (solutions[rep * n + i] - mean[i]);
        }
    }
    for (int i = 0; i < n; i++)
        variance[i] = m2[i] / (good - 1);
}

/* The square of half the spread between the 15.9th and the 84.1st
 * percentiles of each unknown over the replicates that were solved: the
 * variance for normal replicates, and a spread that a few replicates
 * solved on blocks whose predictors hardly vary cannot blow up. */
void robust_variance_of(int n, const std::vector<double> &solutions,
                        const std::vector<char> &solved, double *variance)
{
    std::vector<double> values;
    for (int i = 0; i < n; i++) {
        values.clear();
        for (size_t rep = 0; rep < solved.size(); rep++)
            if (solved[rep])
                values.push_back(solutions[rep * n + i]);
        std::sort(values.begin(), values.end());
        const double last = (double)(values.size() - 1);
        const auto at = [&](double share) {
            const double f = share * last;
            const size_t k = (size_t)f;
            const double t = f - (double)k;
            return k + 1 < values.size() ? values[k] + t * (values[k + 1] - values[k]) : values[k];
        };
        const double half = 0.5 * (at(0.841344746068543) - at(0.158655253931457));
        variance[i] = half * half;
    }
}
