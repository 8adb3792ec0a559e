/* Dense Gaussian elimination with partial pivoting for the small normal
 * equations of one ICP iteration. */
#include <math.h>

#include "icp_internal.h"

/* First row of largest magnitude in column k, the diagonal winning ties. */
static int pivot_row(int n, const double *A, int k, double *magnitude)
{
    int p = k;
    double m = fabs(A[k * n + k]);
    for (int i = k + 1; i < n; i++) {
        if (fabs(A[i * n + k]) > m) {
            m = fabs(A[i * n + k]);
            p = i;
        }
    }
    *magnitude = m;
    return p;
}

static void swap_rows(int n, double *A, double *b, int k, int p)
{
    for (int j = k; j < n; j++) {
        const double t = A[k * n + j];
        A[k * n + j] = A[p * n + j];
        A[p * n + j] = t;
    }
    const double t = b[k];
    b[k] = b[p];
    b[p] = t;
}

static void eliminate_below(int n, double *A, double *b, int k)
{
    for (int i = k + 1; i < n; i++) {
        const double f = A[i * n + k] / A[k * n + k];
        A[i * n + k] = 0.0;
        for (int j = k + 1; j < n; j++)
            A[i * n + j] = A[i * n + j] - A[k * n + j] * f;
        b[i] = b[i] - b[k] * f;
    }
}

static void back_substitute(int n, const double *A, const double *b, double *x)
{
    for (int i = n - 1; i >= 0; i--) {
        double s = b[i];
        for (int j = i + 1; j < n; j++)
            s = s - A[i * n + j] * x[j];
        x[i] = s / A[i * n + i];
    }
}

/* 0 when solved, -1 when a pivot column has nothing of magnitude 1e-18 or
 * more at or below the diagonal, or its pivot is NaN (x is then left as the
 * caller filled it). */
int solve_linear_system(int n, double *A, double *b, double *x)
{
    for (int k = 0; k < n; k++) {
        double m;
        const int p = pivot_row(n, A, k, &m);
        if (!(m >= 1e-18))
            return -1;
        if (p != k)
            swap_rows(n, A, b, k, p);
        eliminate_below(n, A, b, k);
    }
    back_substitute(n, A, b, x);
    return 0;
}
