/*
 *  Sums of the sampler that R would otherwise form through Matrix-class
 *  dispatch or a dense copy of a sparse matrix.  Not kernels: each gives,
 *  to the last bit, the double its R counterpart gives (tests compare them
 *  with identical()), so replacing one by the other leaves every draw as
 *  it was.  Nothing is allocated, nothing is kept between calls, and no
 *  random numbers are drawn.
 */
#include <cstddef>
#define R_NO_REMAP
#include <R.h>

#include "rounding.h"

extern "C" {

/*  sparse_quad_form_(col_start, row, value, n, u, row_sums, quad, quad_long):
 *  for a symmetric n x n matrix A stored whole (both triangles) in
 *  compressed columns (0-based col_start of length n + 1, 0-based row
 *  indices increasing within each column, values), the products
 *    row_sums[r] = sum_c A(r, c) u[c]
 *  summed over the stored entries of column r (which are those of row r)
 *  in increasing c from 0, one separately rounded product at a time: the
 *  row sums of the dense product, whose missing entries add zeros only.
 *  Then
 *    quad       = sum_r row_sums[r] u[r]   (double, increasing r), the
 *                 quadratic form of the variance kernel part_;
 *    quad_long  = the same sum accumulated in long double and rounded to
 *                 double at the end, each product rounded to double first:
 *                 R's sum(u * (A %*% u)).
 */
void sparse_quad_form_(const int *col_start, const int *row, const double *value,
                       const int *n, const double *u, double *row_sums,
                       double *quad, double *quad_long)
{
    const int size = *n;
    double q = 0.0;
    long double ql = 0.0;
    for (int r = 0; r < size; ++r) {
        double t = 0.0;
        for (int k = col_start[r]; k < col_start[r + 1]; ++k)
            t += rounded_product(value[k], u[row[k]]);
        row_sums[r] = t;
        q += rounded_product(t, u[r]);
        ql += (long double) rounded_product(u[r], t);
    }
    *quad = q;
    *quad_long = (double) ql;
}

/*  level_sums_(index, v, n, out, levels): out[l - 1] = sum of v[i] over the
 *  observations i with index[i] == l, added in increasing i from 0, for l in
 *  1..levels; observations with index[i] < 1 (no level) add nothing.  The
 *  sums of crossprod() of the observations' 0/1 level indicator with v.
 */
void level_sums_(const int *index, const double *v, const int *n, double *out,
                 const int *levels)
{
    const int nl = *levels;
    for (int l = 0; l < nl; ++l) out[l] = 0.0;
    const int nobs = *n;
    for (int i = 0; i < nobs; ++i) {
        const int l = index[i];
        if (l >= 1 && l <= nl) out[l - 1] += v[i];
    }
}

/*  upper_solve_(col_start, row, value, n, b): b <- R^-1 b in place for an
 *  upper triangular n x n matrix R stored in compressed columns (0-based
 *  col_start of length n + 1, row indices increasing within each column,
 *  the diagonal entry last in its column and never 0).  Column by column
 *  from the last: b[k] /= R(k, k), then b[i] -= b[k] R(i, k) over the
 *  stored entries above the diagonal, skipping a column whose b[k] is 0:
 *  the operations of the reference BLAS's triangular solve on the dense R
 *  (R's backsolve()), whose zero entries subtract zeros only.
 */
void upper_solve_(const int *col_start, const int *row, const double *value,
                  const int *n, double *b)
{
    for (int k = *n - 1; k >= 0; --k) {
        if (b[k] == 0.0) continue;
        const int last = col_start[k + 1] - 1;
        b[k] /= value[last];
        const double bk = b[k];
        for (int e = col_start[k]; e < last; ++e)
            b[row[e]] -= rounded_product(bk, value[e]);
    }
}

} /* extern "C" */
