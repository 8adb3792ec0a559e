/* The systems of the bootstrap: the fit's own, symmetric, by Cholesky's
 * factorisation, and the one through the other surface's predictors, in
 * general not symmetric, by elimination with pivoting. */
#include "uncertainty.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "gis.h"
#include "report.h"

/* ---- solving a block system ---- */

/* Cholesky factorisation of the symmetric A of the sums (its upper
 * triangle is read) and the solution of A x = b. A pivot that is not
 * positive, or tiny beside its diagonal element, makes the system singular:
 * 0. */
int solve_block_system(int n, const double *sums, double *x)
{
    double L[FIT_MAX_UNKNOWNS * FIT_MAX_UNKNOWNS];
    const double *A = sums, *b = sums + n * n;
    for (int j = 0; j < n; j++) {
        double d = A[j * n + j];
        for (int k = 0; k < j; k++)
            d -= L[j * n + k] * L[j * n + k];
        if (!(d > 1e-12 * fabs(A[j * n + j])) || !(d > 0.0))
            return 0;
        L[j * n + j] = sqrt(d);
        for (int i = j + 1; i < n; i++) {
            double s = A[j * n + i];
            for (int k = 0; k < j; k++)
                s -= L[i * n + k] * L[j * n + k];
            L[i * n + j] = s / L[j * n + j];
        }
    }
    double y[FIT_MAX_UNKNOWNS];
    for (int i = 0; i < n; i++) {
        double s = b[i];
        for (int k = 0; k < i; k++)
            s -= L[i * n + k] * y[k];
        y[i] = s / L[i * n + i];
    }
    for (int i = n - 1; i >= 0; i--) {
        double s = y[i];
        for (int k = i + 1; k < n; k++)
            s -= L[k * n + i] * x[k];
        x[i] = s / L[i * n + i];
    }
    return 1;
}

/* Gaussian elimination with partial pivoting. A pivot tiny beside the
 * largest element of M makes the system singular: 0. */
int solve_general_system(int n, const double *M, const double *b, double *x)
{
    double m[FIT_MAX_UNKNOWNS * FIT_MAX_UNKNOWNS], y[FIT_MAX_UNKNOWNS];
    double largest = 0.0;
    for (int k = 0; k < n * n; k++) {
        m[k] = M[k];
        largest = std::max(largest, fabs(M[k]));
    }
    for (int i = 0; i < n; i++)
        y[i] = b[i];
    for (int j = 0; j < n; j++) {
        int pivot = j;
        for (int i = j + 1; i < n; i++)
            if (fabs(m[i * n + j]) > fabs(m[pivot * n + j]))
                pivot = i;
        if (!(fabs(m[pivot * n + j]) > 1e-12 * largest))
            return 0;
        if (pivot != j) {
            for (int k = 0; k < n; k++)
                std::swap(m[j * n + k], m[pivot * n + k]);
            std::swap(y[j], y[pivot]);
        }
        for (int i = j + 1; i < n; i++) {
            const double f = m[i * n + j] / m[j * n + j];
            for (int k = j; k < n; k++)
                m[i * n + k] -= f * m[j * n + k];
            y[i] -= f * y[j];
        }
    }
    for (int i = n - 1; i >= 0; i--) {
        double t = y[i];
        for (int k = i + 1; k < n; k++)
            t -= m[i * n + k] * x[k];
        x[i] = t / m[i * n + i];
    }
    return 1;
}
