/*
 *  Sums of the sampler that R would otherwise form through Matrix-class
 *  dispatch or a dense copy of a sparse matrix.  Not kernels: each gives,
 *  to the last bit, the double its R counterpart gives (tests compare them
 *  with identical()), so replacing one by the other leaves every draw as
 *  it was.  Nothing is allocated, nothing is kept between calls, and no
 *  random numbers are drawn.
 */
#include <climits>
#include <cstddef>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "call_checks.h"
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

/*  The .Call entry points of the three routines: each checks its vectors'
 *  types and lengths against the size, the compressed columns' pointers and
 *  row indices against the columns and rows they index, and then calls its
 *  routine on the vectors where R holds them.
 */

/* The compressed columns (col_start, row, value) of an n x n matrix, whole
   or upper triangular: pointers from 0 never decreasing to the number of
   entries, one row and one value per entry, every row within 0..n-1.  n. */
static int compressed_columns(SEXP col_start, SEXP row, SEXP value, SEXP size)
{
    const int n = call_checks::need_count(size, "size", 0);
    call_checks::need_type(row, INTSXP, "row");
    call_checks::need_type(value, REALSXP, "value");
    call_checks::need_pointers(col_start, n, XLENGTH(row), "col_start", "`row`");
    call_checks::need_length(value, XLENGTH(row), "value", "one per entry of `row`");
    call_checks::need_range(INTEGER(row), XLENGTH(row), 0, n - 1, "row",
                            "0-based rows of the matrix");
    return n;
}

/*  sparse_quad_form_call(col_start, row, value, size, u): list(row_sums,
 *  quad, quad_long) of sparse_quad_form_().
 */
SEXP sparse_quad_form_call(SEXP col_start, SEXP row, SEXP value, SEXP size, SEXP u)
{
    const int n = compressed_columns(col_start, row, value, size);
    call_checks::need_type(u, REALSXP, "u");
    call_checks::need_length(u, n, "u", "one per row of the matrix");
    const char *fields[] = {"row_sums", "quad", "quad_long", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, fields));
    SEXP row_sums = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 0, row_sums);
    double quad = 0.0, quad_long = 0.0;
    sparse_quad_form_(INTEGER(col_start), INTEGER(row), REAL(value), &n, REAL(u),
                      REAL(row_sums), &quad, &quad_long);
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(quad));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(quad_long));
    UNPROTECT(1);
    return out;
}

/*  level_sums_call(index, v, levels): out of level_sums_(), v one value per
 *  entry of index; an index outside 1..levels (NA included) adds nothing.
 */
SEXP level_sums_call(SEXP index, SEXP v, SEXP levels)
{
    call_checks::need_type(index, INTSXP, "index");
    call_checks::need_type(v, REALSXP, "v");
    if (XLENGTH(index) > INT_MAX) Rf_error("`index` must have at most %d entries", INT_MAX);
    const int n = LENGTH(index);
    call_checks::need_length(v, n, "v", "one per entry of `index`");
    const int nl = call_checks::need_count(levels, "levels", 0);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, nl));
    level_sums_(INTEGER(index), REAL(v), &n, REAL(out), &nl);
    UNPROTECT(1);
    return out;
}

/*  upper_solve_call(col_start, row, value, size, b): R^-1 b by
 *  upper_solve_() into a copy of b, R upper triangular with its diagonal
 *  the last entry of every column.
 */
SEXP upper_solve_call(SEXP col_start, SEXP row, SEXP value, SEXP size, SEXP b)
{
    const int n = compressed_columns(col_start, row, value, size);
    const int *cp = INTEGER(col_start), *ri = INTEGER(row);
    for (int k = 0; k < n; ++k) {
        const int last = cp[k + 1] - 1;
        if (last < cp[k] || ri[last] != k) {
            Rf_error("`row` must end column %d at its diagonal entry (row %d, 0-based), got %s",
                     k + 1, k, last < cp[k] ? "an empty column" : "another row last");
        }
        for (int e = cp[k]; e < last; ++e) {
            if (ri[e] >= ri[e + 1]) {
                Rf_error("`row` must increase within each column of an upper triangle; got row "
                         "%d after %d in column %d", ri[e + 1], ri[e], k + 1);
            }
        }
    }
    call_checks::need_type(b, REALSXP, "b");
    call_checks::need_length(b, n, "b", "one per row of the matrix");
    SEXP out = PROTECT(Rf_duplicate(b));
    upper_solve_(cp, ri, REAL(value), &n, REAL(out));
    UNPROTECT(1);
    return out;
}

} /* extern "C" */
