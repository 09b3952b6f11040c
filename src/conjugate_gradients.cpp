/*
 *  Preconditioned conjugate gradients on a sparse symmetric positive
 *  definite matrix, for the location move's draws of large systems
 *  (animal models of national pedigrees), whose Cholesky factor would fill
 *  in far beyond the matrix itself.
 *
 *  The matrix is its upper triangle in compressed columns (0-based
 *  pointers and row indices, row indices increasing within a column, the
 *  diagonal stored), as the Matrix package keeps a dsCMatrix.  The
 *  preconditioner is the diagonal (Jacobi).  Every sum starts at 0 and adds
 *  one separately rounded product at a time, in the order the loops below
 *  run, so that a plain-R transcription gives the same doubles.
 */
#include <cmath>
#include <cstddef>
#define R_NO_REMAP
#include <R.h>

#include "quillomarex.h"
#include "rounding.h"

namespace {

/* out = C v, with C given by its upper triangle. */
void symmetric_upper_product(int k, const int *colptr, const int *rowind,
                             const double *values, const double *v, double *out)
{
    for (int j = 0; j < k; ++j) out[j] = 0.0;
    for (int j = 0; j < k; ++j) {
        for (int e = colptr[j]; e < colptr[j + 1]; ++e) {
            const int i = rowind[e];
            out[i] += rounded_product(values[e], v[j]);
            if (i != j) out[j] += rounded_product(values[e], v[i]);
        }
    }
}

double dot(int k, const double *a, const double *b)
{
    double s = 0.0;
    for (int i = 0; i < k; ++i) s += rounded_product(a[i], b[i]);
    return s;
}

}  // namespace

extern "C" {

/*  conjugate_gradients_(k, colptr, rowind, values, diagonal, b, x,
 *                       tolerance, max_iterations, work, iterations,
 *                       residual)
 *
 *  Solves C x = b from the start x (overwritten by the solution) until
 *  |b - C x|^2 <= tolerance^2 |b|^2, max_iterations steps, or a step that
 *  rounding has left without a descent (p'Cp or r'z not positive).  `work` holds
 *  4k doubles (residual, preconditioned residual, direction, product).
 *  On return `iterations` is the number of steps taken and `residual` the
 *  relative residual |b - C x| / |b| of the recursion.
 */
void conjugate_gradients_(const int *k, const int *colptr, const int *rowind,
                          const double *values, const double *diagonal,
                          const double *b, double *x, const double *tolerance,
                          const int *max_iterations, double *work,
                          int *iterations, double *residual)
{
    const int n = *k;
    double *r = work;
    double *z = work + n;
    double *p = work + 2 * static_cast<std::size_t>(n);
    double *q = work + 3 * static_cast<std::size_t>(n);

    const double bb = dot(n, b, b);
    const double goal = rounded_product(rounded_product(*tolerance, *tolerance), bb);
    symmetric_upper_product(n, colptr, rowind, values, x, q);
    for (int i = 0; i < n; ++i) r[i] = b[i] - q[i];
    double rr = dot(n, r, r);
    int step = 0;
    if (rr > goal) {
        for (int i = 0; i < n; ++i) z[i] = r[i] / diagonal[i];
        for (int i = 0; i < n; ++i) p[i] = z[i];
        double rz = dot(n, r, z);
        while (step < *max_iterations) {
            ++step;
            symmetric_upper_product(n, colptr, rowind, values, p, q);
            /* a direction of no curvature (the residual lost to rounding
               below what the tolerance asks) ends the solve */
            const double pq = dot(n, p, q);
            if (!(pq > 0.0) || !(rz > 0.0)) break;
            const double alpha = rz / pq;
            for (int i = 0; i < n; ++i) x[i] += rounded_product(alpha, p[i]);
            for (int i = 0; i < n; ++i) r[i] -= rounded_product(alpha, q[i]);
            rr = dot(n, r, r);
            if (rr <= goal) break;
            for (int i = 0; i < n; ++i) z[i] = r[i] / diagonal[i];
            const double rz_next = dot(n, r, z);
            const double beta = rz_next / rz;
            rz = rz_next;
            for (int i = 0; i < n; ++i) p[i] = z[i] + rounded_product(beta, p[i]);
        }
    }
    *iterations = step;
    *residual = bb > 0.0 ? std::sqrt(rr / bb) : 0.0;
}

}  // extern "C"
